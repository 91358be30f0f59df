// POST /api/folders, /api/folders/update and /api/folders/delete in the
// assembled gateway against the fake mail server's store: the refusals in
// their order, the Mailbox/set requests, the ancestry check, and the move of
// a folder's messages to the Trash in passes of 100.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/answers.hpp"
#include "support/store_gateway.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::backend_error;
using keldmarch_test::Fault;
using keldmarch_test::parse;
using keldmarch_test::roles_call;
using keldmarch_test::seeded;
using km::Json;
using km::JsonArray;
using km::JsonObject;
using Calls = std::vector<std::string>;

namespace {

// Posts folder requests to the gateway and checks three things: the HTTP answer, the exact JMAP
// calls that reached the fake mail server, and what the store holds afterwards. The Folders
// fixture seeds a small tree, and tests that need many messages or no Trash seed full_folder()
// instead. The call sequences show how far a request got: none for invalid input, the mailbox list
// alone for a refusal that depends on the folders, and a Mailbox/set at the end when the work was
// done. The helpers update_call, destroy_call, query_call and move_call build the expected
// requests, so a change to a request's form is made there.
JsonObject folder(std::string id, std::string name, Json parent = nullptr) {
    return JsonObject{{"id", std::move(id)}, {"name", std::move(name)}, {"parentId", parent}};
}

// Projects (P-1) with the subfolder Reports (P-2), Travel (T-1) under the
// Inbox, the messages m1 in Projects and m2 in Projects and the Inbox.
Json contents() {
    // The tree has one folder with a child and messages, one empty child, and one empty folder
    // under a system folder. The delete and move rules below each find their case in it.
    return seeded(JsonArray{folder("P-1", "Projects"), folder("P-2", "Reports", "P-1"),
                            folder("T-1", "Travel", "mb-inbox")},
                  parse(R"([{"id": "m1", "mailboxIds": {"P-1": true}},
                            {"id": "m2", "mailboxIds": {"P-1": true, "mb-inbox": true}}])")
                      .as_array());
}

// The folder Full (F-1) holding `n` messages (e0, e1, ...), the first also in
// the Inbox; `trash` false leaves out the Trash and its role.
Json full_folder(int n, bool trash = true) {
    JsonArray messages;
    for (int i = 0; i < n; ++i) {
        JsonObject boxes{{"F-1", true}};
        // e0 alone has a second mailbox, which lets the tests see whether a move takes a message
        // out of its other folders too.
        if (i == 0) boxes["mb-inbox"] = true;
        messages.push_back(JsonObject{{"id", "e" + std::to_string(i)}, {"mailboxIds", boxes}});
    }
    Json all = seeded(JsonArray{folder("F-1", "Full")}, std::move(messages));
    // Seeding without a Trash means taking it out of the standard mailboxes that seeded() adds.
    if (!trash) {
        auto& boxes = all.as_object()["mailboxes"].as_array();
        // Collected in a new array and then moved over the old one, so nothing is erased while the
        // loop runs over it.
        JsonArray kept;
        for (auto& box : boxes)
            if (box.at("id") != "mb-trash") kept.push_back(box);
        boxes = std::move(kept);
    }
    return all;
}

// Builds on StoreGateway for the gateway, the mail server and the store, and adds the folder tree.
class Folders : public keldmarch_test::StoreGateway {
  protected:
    void SetUp() override {
        // The base must be set up first, because the seed below goes into the store it prepares.
        StoreGateway::SetUp();
        store.seed(contents());
    }
};

// --- create --------------------------------------------------------------------------

TEST_F(Folders, CreateRefusalsSendNothing) {
    const std::string refused = R"({"error":"Enter a valid folder name."})";
    // The name limit is 128 bytes after trimming, not characters: 127 letters and an "é" are 128
    // characters but 129 bytes, and are refused. A parent id may have 512 bytes. Control
    // characters are refused inside both values, U+0085 and U+009F included, while a name of
    // nothing but blanks trims to an empty one.
    for (const std::string& body : std::vector<std::string>{
             R"({"name":""})",
             R"({"name":" \t\u0085 "})",
             std::string(R"({"name":")") + std::string(129, 'n') + R"("})",
             std::string(R"({"name":" )") + std::string(127, 'n') + R"(\u00e9 "})",
             R"({"name":"a\tb"})",
             R"({"name":"a\u0085b"})",
             R"({"name":"a\u0000b"})",
             std::string(R"({"name":"Ok","parent_id":")") + std::string(513, 'p') + R"("})",
             R"({"name":"Ok","parent_id":"P\t1"})",
             R"({"name":"Ok","parent_id":"P\u009f1"})",
         }) {
        const auto answer = post("/api/folders", body);
        EXPECT_EQ(answer.status, 400) << body.substr(0, 60);
        EXPECT_EQ(answer.body, refused) << body.substr(0, 60);
        // Checked after each body, so a request that slipped out is tied to the input that caused
        // it.
        EXPECT_EQ(mail.request_count(), 0u);
    }
    // These bodies have the wrong form rather than a bad value: no name, a wrong type, a member
    // given twice, too many array elements, or no object at all. They get a plain-text 400, not
    // the JSON error above.
    for (const std::string& body : std::vector<std::string>{
             R"({"parent_id":"P-1"})", R"({"name":5})", R"({"name":"A","parent_id":7})",
             R"({"name":"A","name":"B"})", R"(["A","P-1","extra"])", R"("A")"}) {
        const auto answer = post("/api/folders", body);
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << body;
    }
    EXPECT_EQ(mail.request_count(), 0u);
}

// A missing, null, empty or blank parent means the top level, and then no mailbox list is needed.
TEST_F(Folders, CreateAtTheTopLevelReadsNoMailboxList) {
    // A 128-byte name after trimming is accepted, blanks at its ends removed.
    const std::string name(128, 'n');
    for (const std::string& parent : std::vector<std::string>{
             "", R"(,"parent_id":null)", R"(,"parent_id":"")", R"(,"parent_id":" \t")"}) {
        // Seeded anew for each round, because the same name is created each time and a sibling
        // with that name would be refused.
        store.seed(contents());
        const auto answer =
            post("/api/folders", R"({"name":"\t)" + name + R"(\u0085")" + parent + "}");
        ASSERT_EQ(answer.status, 200) << parent << answer.body;
        // The id is given out by the store, so it is taken from the answer and then used to build
        // the expected text.
        const std::string id(answer.json().at("id").as_string());
        EXPECT_EQ(answer.body,
                  R"({"id":")" + id + R"(","name":")" + name + R"(","parentId":null})");
        // A single call, without the mailbox list before it. The parentId is left out of the
        // request, although the answer to the browser states it as null.
        EXPECT_EQ(api_calls(), Calls{R"([["Mailbox/set",{"accountId":"acc1","create":{"folder":)"
                                     R"({"name":")" +
                                     name + R"("}}},"set"]])"});
        EXPECT_EQ(mailbox(id), R"({"name":")" + name + R"(","parentId":null,"role":null})");
    }
    // The array form, in the order of the body's members.
    const auto array_form = post("/api/folders", R"(["Letters"])");
    EXPECT_EQ(array_form.status, 200) << array_form.body;
}

// With a parent the gateway reads the mailbox list first and sends the id it found there, not the
// text it received.
TEST_F(Folders, CreateUnderAParentSendsItsMailboxId) {
    struct Case {
        std::string parent;  // as sent
        std::string id;      // the mailbox meant
    };
    // A parent named by its role is resolved to the mailbox's id; a system
    // folder may be a parent.
    for (const auto& c : std::vector<Case>{
             {" P-1 ", "P-1"}, {"inbox", "mb-inbox"}, {"mb-trash", "mb-trash"}, {"T-1", "T-1"}}) {
        store.seed(contents());
        const auto answer =
            post("/api/folders", R"({"name":" Plans ","parent_id":")" + c.parent + R"("})");
        ASSERT_EQ(answer.status, 200) << c.parent << " " << answer.body;
        const std::string id(answer.json().at("id").as_string());
        EXPECT_EQ(answer.body,
                  R"({"id":")" + id + R"(","name":"Plans","parentId":")" + c.id + R"("})");
        // The list comes before the creation, and " P-1 " goes out trimmed.
        EXPECT_EQ(api_calls(),
                  (Calls{roles_call, R"([["Mailbox/set",{"accountId":"acc1","create":{"folder":)"
                                     R"({"name":"Plans","parentId":")" +
                                         c.id + R"("}}},"set"]])"}));
        EXPECT_EQ(mailbox(id), R"({"name":"Plans","parentId":")" + c.id + R"(","role":null})");
    }
}

// Problems that show up only with the mail server's help are answered 502, with the same body for
// each cause.
TEST_F(Folders, CreateFailuresAre502) {
    // A parent that is no listed mailbox and no role of one: no creation is sent.
    for (const std::string& parent :
         std::vector<std::string>{"nowhere", "INBOX", "p-1", std::string(512, 'p')}) {
        const auto answer = post("/api/folders", R"({"name":"A","parent_id":")" + parent + R"("})");
        EXPECT_EQ(answer.status, 502) << parent;
        EXPECT_EQ(answer.body, backend_error);
        EXPECT_EQ(api_calls(), Calls{roles_call}) << parent;
    }
    // The mail server refuses the name (a sibling has it), or the whole call.
    const std::string create_reports =
        R"([["Mailbox/set",{"accountId":"acc1","create":{"folder":{"name":"Reports",)"
        R"("parentId":"P-1"}}},"set"]])";
    // Reports already exists under P-1. The gateway sends the creation all the same and leaves it
    // to the mail server to refuse the name.
    auto answer = post("/api/folders", R"({"name":"Reports","parent_id":"P-1"})");
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(api_calls(), (Calls{roles_call, create_reports}));
    store.refuse_call("Mailbox/set", 1);
    answer = post("/api/folders", R"({"name":"Reports","parent_id":"P-1"})");
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, backend_error);
}

// --- update ----------------------------------------------------------------------------

std::string update_call(const std::string& id, const std::string& patch) {
    return R"([["Mailbox/set",{"accountId":"acc1","update":{")" + id + R"(":)" + patch +
           R"(}},"upd"]])";
}

// The same limits as for a creation, with one message for the name, the id and the parent.
TEST_F(Folders, UpdateRefusalsSendNothing) {
    const std::string refused = R"({"error":"Enter a valid folder name and parent folder."})";
    // The parent is trimmed before it is compared with the folder, so " P-1\t" counts as P-1
    // itself. That case is caught here, without the mailbox list.
    for (const std::string& body : std::vector<std::string>{
             R"({"id":"","name":"A"})",
             std::string(R"({"id":")") + std::string(513, 'i') + R"(","name":"A"})",
             R"({"id":"P\t1","name":"A"})",
             R"({"id":"P-1","name":" "})",
             std::string(R"({"id":"P-1","name":")") + std::string(129, 'n') + R"("})",
             R"({"id":"P-1","name":"a\u0085b"})",
             std::string(R"({"id":"P-1","name":"A","parent_id":")") + std::string(513, 'p') +
                 R"("})",
             R"({"id":"P-1","name":"A","parent_id":"x\ny"})",
             // A parent equal to the folder, after trimming.
             R"({"id":"P-1","name":"A","parent_id":"P-1"})",
             R"({"id":"P-1","name":"A","parent_id":" P-1\t"})",
         }) {
        const auto answer = post("/api/folders/update", body);
        EXPECT_EQ(answer.status, 400) << body.substr(0, 60);
        EXPECT_EQ(answer.body, refused) << body.substr(0, 60);
        EXPECT_EQ(mail.request_count(), 0u);
    }
    // A missing name is a malformed body, not a request to keep the old name.
    EXPECT_EQ(post("/api/folders/update", R"({"id":"P-1"})").status, 400);
    EXPECT_EQ(mail.request_count(), 0u);
}

// Refusals that need the folder list: one read is sent and no change follows.
TEST_F(Folders, UpdateRefusalsAfterTheMailboxList) {
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    // P-2 lies under P-1, so moving P-1 into it would cut both off from the tree. Unlike a
    // creation, an update does not resolve a role name, and "inbox" is treated as an unknown
    // parent.
    const std::vector<Case> cases = {
        {R"({"id":"nowhere","name":"A"})", 404, R"({"error":"Folder not found."})"},
        // The id is taken as received: blanks make another id.
        {R"({"id":" P-1","name":"A"})", 404, R"({"error":"Folder not found."})"},
        {R"({"id":"mb-inbox","name":"Inbox"})", 403,
         R"({"error":"System folders cannot be renamed or moved."})"},
        {R"({"id":"mb-trash","name":"Bin","parent_id":"P-1"})", 403,
         R"({"error":"System folders cannot be renamed or moved."})"},
        {R"({"id":"P-1","name":"A","parent_id":"P-2"})", 400,
         R"({"error":"Cannot move a folder inside itself."})"},
        // A parent that is not listed, a role name included.
        {R"({"id":"P-1","name":"A","parent_id":"nowhere"})", 502, backend_error},
        {R"({"id":"P-1","name":"A","parent_id":"inbox"})", 502, backend_error},
    };
    for (const auto& c : cases) {
        const auto answer = post("/api/folders/update", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.body, c.answer) << c.body;
        // The list and nothing else, so the refusal comes from the gateway and not from the mail
        // server.
        EXPECT_EQ(api_calls(), Calls{roles_call}) << c.body;
    }
    EXPECT_EQ(mailbox("P-1"), R"({"name":"Projects","parentId":null,"role":null})");
}

// An update states the name and the parent together, so leaving out the parent is a move to the
// top level and not a request to stay.
TEST_F(Folders, UpdateRenamesAndMoves) {
    // Under a system folder, trimmed.
    auto answer = post("/api/folders/update",
                       R"({"id":"P-2","name":"  Annual reports ","parent_id":" mb-inbox "})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body,
              R"({"id":"P-2","name":"Annual reports","parentId":"mb-inbox","updated":true})");
    EXPECT_EQ(api_calls(),
              (Calls{roles_call,
                     update_call("P-2", R"({"name":"Annual reports","parentId":"mb-inbox"})")}));
    EXPECT_EQ(mailbox("P-2"), R"({"name":"Annual reports","parentId":"mb-inbox","role":null})");

    // Without a parent the folder goes to the top level.
    for (const std::string& parent :
         std::vector<std::string>{"", R"(,"parent_id":null)", R"(,"parent_id":"  ")"}) {
        // Puts Travel back under the Inbox; without this the later rounds would have nothing to
        // move.
        store.seed(contents());
        answer = post("/api/folders/update", R"({"id":"T-1","name":"Travel")" + parent + "}");
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body, R"({"id":"T-1","name":"Travel","parentId":null,"updated":true})");
        // The null is sent outright. A patch changes just the properties it names, so without it
        // Travel would stay under the Inbox.
        EXPECT_EQ(api_calls(),
                  (Calls{roles_call, update_call("T-1", R"({"name":"Travel","parentId":null})")}));
        EXPECT_EQ(mailbox("T-1"), R"({"name":"Travel","parentId":null,"role":null})");
    }

    // The mail server refuses: a sibling at the top level already has the name.
    answer = post("/api/folders/update", R"({"id":"T-1","name":"Projects"})");
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, backend_error);
    EXPECT_EQ(api_calls(),
              (Calls{roles_call, update_call("T-1", R"({"name":"Projects","parentId":null})")}));
}

// The ancestry check looks up the new parent and 32 of its ancestors.
TEST_F(Folders, UpdateAncestryLimit) {
    // Builds the folder F and beside it a chain of n folders, c1 at the top and each next one
    // inside the one before.
    const auto chain = [](int n) {
        JsonArray boxes{folder("F", "Moved")};
        for (int i = 1; i <= n; ++i)
            boxes.push_back(folder("c" + std::to_string(i), "Level " + std::to_string(i),
                                   i == 1 ? Json(nullptr) : Json("c" + std::to_string(i - 1))));
        return seeded(std::move(boxes), {});
    };
    store.seed(chain(34));
    // From c33 the walk sees c33 and its 32 ancestors c32 to c1, which just reaches the top, so
    // the move is allowed.
    auto answer = post("/api/folders/update", R"({"id":"F","name":"Moved","parent_id":"c33"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(mailbox("F"), R"({"name":"Moved","parentId":"c33","role":null})");

    store.seed(chain(34));
    // One level deeper the 32 ancestors end at c2, before the top is reached. F is not in the
    // chain, but a walk that cannot be finished counts as a loop.
    answer = post("/api/folders/update", R"({"id":"F","name":"Moved","parent_id":"c34"})");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"error":"Cannot move a folder inside itself."})");
    EXPECT_EQ(api_calls(), Calls{roles_call});

    // A cycle among other folders is refused the same way.
    store.seed(
        seeded(JsonArray{folder("F", "Moved"), folder("x", "X", "y"), folder("y", "Y", "x")}, {}));
    answer = post("/api/folders/update", R"({"id":"F","name":"Moved","parent_id":"x"})");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"error":"Cannot move a folder inside itself."})");
}

// --- delete ----------------------------------------------------------------------------

std::string destroy_call(const std::string& id) {
    return R"([["Mailbox/set",{"accountId":"acc1","destroy":[")" + id +
           R"("],"onDestroyRemoveEmails":false},"del"]])";
}

// No position is sent: messages already moved have left the folder, so each query starts again at
// the first of those remaining.
std::string query_call(const std::string& id) {
    return R"([["Email/query",{"accountId":"acc1","filter":{"inMailbox":")" + id +
           R"("},"limit":100},"eq"]])";
}

// The Email/set of one pass: messages e<first> to e<first + n - 1> to the Trash.
std::string move_call(int first, int n, const std::string& trash = "mb-trash") {
    // The mailboxIds are replaced as a whole, which takes a message out of its other folders as
    // well.
    JsonObject update;
    for (int i = first; i < first + n; ++i)
        update["e" + std::to_string(i)] = JsonObject{{"mailboxIds", JsonObject{{trash, true}}}};
    return km::write_json(JsonArray{JsonArray{
        "Email/set", JsonObject{{"accountId", "acc1"}, {"update", std::move(update)}}, "eu"}});
}

// The checks run from the input to the folder list to the messages, and the first that fails
// decides the answer.
TEST_F(Folders, DeleteRefusalsInTheirOrder) {
    // The id is not trimmed: a tab at its end makes it invalid.
    for (const std::string& body : std::vector<std::string>{
             R"({"id":""})", std::string(R"({"id":")") + std::string(513, 'i') + R"("})",
             R"({"id":"P-1\t"})", R"({"id":"\u0080"})"}) {
        const auto answer = post("/api/folders/delete", body);
        EXPECT_EQ(answer.status, 400) << body.substr(0, 40);
        EXPECT_EQ(answer.body, R"({"error":"Invalid folder ID."})");
        EXPECT_EQ(mail.request_count(), 0u);
    }
    // evacuate_to_trash may be left out but must be a boolean when given; null does not count as
    // left out.
    for (const std::string& body :
         std::vector<std::string>{R"({"id":"P-2","evacuate_to_trash":null})",
                                  R"({"id":"P-2","evacuate_to_trash":"yes"})", R"({})"}) {
        EXPECT_EQ(post("/api/folders/delete", body).status, 400) << body;
        EXPECT_EQ(mail.request_count(), 0u);
    }

    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    // Several entries break more than one rule at once, which is how the order shows.
    const std::vector<Case> cases = {
        {R"({"id":"nowhere"})", 404, R"({"error":"Folder not found."})"},
        {R"({"id":"p-1"})", 404, R"({"error":"Folder not found."})"},
        // The Inbox has a subfolder and messages: being a system folder comes first.
        {R"({"id":"mb-inbox","evacuate_to_trash":true})", 403,
         R"({"error":"System folders cannot be deleted."})"},
        {R"({"id":"mb-archive"})", 403, R"({"error":"System folders cannot be deleted."})"},
        // Projects has a subfolder and messages: the subfolder comes first.
        {R"({"id":"P-1"})", 400,
         R"({"error":"Delete or move subfolders before deleting this folder."})"},
        {R"({"id":"P-1","evacuate_to_trash":true})", 400,
         R"({"error":"Delete or move subfolders before deleting this folder."})"},
    };
    for (const auto& c : cases) {
        const auto answer = post("/api/folders/delete", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.body, c.answer) << c.body;
        EXPECT_EQ(api_calls(), Calls{roles_call}) << c.body;
    }

    // Messages and no evacuation asked for.
    store.seed(full_folder(3));
    // In the array form the second element may be missing, and the flag is then false.
    for (const std::string& body : std::vector<std::string>{
             R"({"id":"F-1"})", R"({"id":"F-1","evacuate_to_trash":false})", R"(["F-1"])"}) {
        const auto answer = post("/api/folders/delete", body);
        EXPECT_EQ(answer.status, 409) << body;
        EXPECT_EQ(answer.body,
                  R"({"error":"Folder contains messages. Move messages to Trash or empty the )"
                  R"(folder first."})");
        EXPECT_EQ(api_calls(), Calls{roles_call});
    }
    // The three refusals moved nothing.
    EXPECT_EQ(count_in("F-1"), 3u);
}

// An empty folder is destroyed straight after the list, even when an evacuation was asked for.
TEST_F(Folders, DeleteAnEmptyFolder) {
    // Without a Trash on the account: an empty folder looks none up, creates none.
    store.seed(full_folder(0, false));
    const auto answer = post("/api/folders/delete", R"({"id":"F-1","evacuate_to_trash":true})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"deleted":true,"id":"F-1"})");
    EXPECT_EQ(api_calls(), (Calls{roles_call, destroy_call("F-1")}));
    EXPECT_EQ(mailbox("F-1"), "gone");
    // mb1 is the id the store gives to the first mailbox it creates, so its absence shows that no
    // Trash was made.
    EXPECT_EQ(mailbox("mb1"), "gone");

    // A count of 0 that is wrong: the mail server refuses to destroy a mailbox with messages.
    store.seed(contents());
    // Runs after the gateway has read the list and before the destroy is served, so m1 arrives in
    // a folder the gateway believes to be empty.
    store.before_call("Mailbox/set", 1, [&] {
        store.email_set(
            parse(R"({"accountId":"acc1","update":{"m1":{"mailboxIds":{"T-1":true}}}})"), "other");
    });
    const auto stale = post("/api/folders/delete", R"({"id":"T-1"})");
    // A refusal because of messages is a conflict the user can resolve, so it is a 409 and not the
    // 502 of other mail server refusals.
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.body, R"({"error":"Folder could not be deleted because it is not empty."})");
    EXPECT_EQ(api_calls(), (Calls{roles_call, destroy_call("T-1")}));
    // m1 is still in the folder it was moved to.
    EXPECT_EQ(message("m1"), R"({"keywords":{},"mailboxIds":{"T-1":true}})");
}

// 250 messages: passes of 100, 100 and 50, a fourth query that finds none,
// then the destroy. A message that was also in the Inbox is in the Trash alone.
TEST_F(Folders, DeleteMovesTheMessagesToTheTrashInPasses) {
    store.seed(full_folder(250));
    const auto answer = post("/api/folders/delete", R"({"id":"F-1","evacuate_to_trash":true})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"deleted":true,"id":"F-1"})");
    // The third pass brings 50 messages, fewer than a full 100, and the gateway still asks once
    // more; the empty result is what ends the loop.
    EXPECT_EQ(api_calls(), (Calls{roles_call, query_call("F-1"), move_call(0, 100),
                                  query_call("F-1"), move_call(100, 100), query_call("F-1"),
                                  move_call(200, 50), query_call("F-1"), destroy_call("F-1")}));
    EXPECT_EQ(mailbox("F-1"), "gone");
    EXPECT_EQ(count_in("mb-trash"), 250u);
    // e0 was also in the Inbox, and the move took it out of there.
    EXPECT_EQ(message("e0"), R"({"keywords":{},"mailboxIds":{"mb-trash":true}})");
}

// One request moves at most five passes of 100 messages, and the destroy is sent whether or not
// messages are left.
TEST_F(Folders, DeleteMovesAtMost500Messages) {
    // Exactly 500: five full passes, no sixth query, deleted.
    store.seed(full_folder(500));
    auto answer = post("/api/folders/delete", R"({"id":"F-1","evacuate_to_trash":true})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Built once and used for both sizes, since the calls are the same for 500 and 501 messages.
    Calls expected{roles_call};
    for (int pass = 0; pass < 5; ++pass) {
        expected.push_back(query_call("F-1"));
        expected.push_back(move_call(pass * 100, 100));
    }
    expected.push_back(destroy_call("F-1"));
    EXPECT_EQ(api_calls(), expected);
    EXPECT_EQ(count_in("mb-trash"), 500u);

    // 501: 500 go to the Trash, one stays, and the mail server refuses the destroy.
    store.seed(full_folder(501));
    answer = post("/api/folders/delete", R"({"id":"F-1","evacuate_to_trash":true})");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, R"({"error":"Folder could not be deleted because it is not empty."})");
    // Same calls as before: the gateway does not look whether anything is left but learns it from
    // the refused destroy.
    EXPECT_EQ(api_calls(), expected);
    // The 500 moved messages stay in the Trash, so repeating the request would find just the one
    // left.
    EXPECT_EQ(count_in("mb-trash"), 500u);
    EXPECT_EQ(count_in("F-1"), 1u);
    EXPECT_EQ(mailbox("F-1"), R"({"name":"Full","parentId":null,"role":null})");
}

// With messages to move and no Trash on the account, the gateway creates one with the role "trash"
// before the first pass.
TEST_F(Folders, DeleteCreatesAMissingTrash) {
    store.seed(full_folder(2, false));
    const auto answer = post("/api/folders/delete", R"({"id":"F-1","evacuate_to_trash":true})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto calls = api_calls();
    // List, create, list again, query, move, a query that finds none, and destroy. An ASSERT,
    // because the lines below index into the calls.
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[1], R"([["Mailbox/set",{"accountId":"acc1","create":{"rolebox":)"
                        R"({"name":"Trash","role":"trash"}}},"create_role"]])");
    EXPECT_EQ(calls[2], roles_call);
    // The store chose the id of the new Trash, so it is read from the move request. e1 is used
    // because it began in F-1 alone.
    const auto trash = parse(calls[4]).at(0).at(1).at("update").at("e1").at("mailboxIds");
    const std::string trash_id(trash.as_object().begin()->key());
    EXPECT_EQ(calls[4], move_call(0, 2, trash_id));
    EXPECT_EQ(mailbox(trash_id), R"({"name":"Trash","parentId":null,"role":"trash"})");
    EXPECT_EQ(count_in(trash_id), 2u);
    EXPECT_EQ(calls[6], destroy_call("F-1"));
}

// A failure part-way stops the delete: what earlier passes moved is in the
// Trash, the rest is still in the folder, and the folder stands.
TEST_F(Folders, DeleteStopsAtAFailedPassAndLosesNothing) {
    struct Case {
        const char* what;
        // Run after the common seed, so a case may put other contents in its place, as the last
        // one does.
        std::function<void()> script;
        std::size_t in_trash;
    };
    // The expected counts follow from the passes of 100: a failure at the second move leaves 100
    // in the Trash, one at the third query leaves 200. For the cut, the action runs before the
    // second query and sets a fault on the path; that query is still served, and the move after it
    // loses its connection. In the last case the creation of the Trash is refused before anything
    // moves.
    const std::vector<Case> cases = {
        {"second move refused", [&] { store.refuse_changes("Email/set", 2); }, 100},
        {"third query answered with an error", [&] { store.refuse_call("Email/query", 3); }, 200},
        {"connection cut at the second move",
         [&] {
             store.before_call("Email/query", 2,
                               [&] { mail.fault("/jmap/api", Fault{Fault::Kind::Cut}); });
         },
         100},
        {"Trash lookup refused",
         [&] {
             store.seed(full_folder(250, false));
             store.refuse_changes("Mailbox/set", 1);
         },
         0},
    };
    for (const auto& c : cases) {
        store.seed(full_folder(250));
        c.script();
        const auto answer = post("/api/folders/delete", R"({"id":"F-1","evacuate_to_trash":true})");
        // Removes what is left of the script, so it cannot reach the next case, and then installs
        // the store's handlers again.
        mail.clear_scripts();
        store.install(mail);
        EXPECT_EQ(answer.status, 502) << c.what;
        EXPECT_EQ(answer.body, backend_error) << c.what;
        const auto calls = api_calls();
        // The destroy must not be sent after a failure, or it could act on a folder that was only
        // partly emptied.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), destroy_call("F-1")), 0) << c.what;
        EXPECT_EQ(mailbox("F-1"), R"({"name":"Full","parentId":null,"role":null})") << c.what;
        // Each of the 250 messages is in one of the two places. In the last case there is no
        // Trash, and the folder holds them all.
        EXPECT_EQ(count_in("F-1") + count_in("mb-trash"), 250u) << c.what;
        EXPECT_EQ(count_in("mb-trash"), c.in_trash) << c.what;
    }
}

// Without a Trash role, a top-level folder named "Trash" stands for the
// Trash; it cannot be emptied into itself, and its messages keep their other
// mailboxes.
TEST_F(Folders, DeleteOfTheFolderThatStandsForTheTrash) {
    Json all = full_folder(3, false);
    // The added folder stands after the system ones, so the last mailbox is F-1, here renamed.
    all.as_object()["mailboxes"].as_array().back().as_object()["name"] = "Trash";
    store.seed(all);
    const auto answer = post("/api/folders/delete", R"({"id":"F-1","evacuate_to_trash":true})");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, R"({"error":"Folder could not be deleted because it is not empty."})");
    // The gateway finds this out from the list alone: it sends no query, no move and no destroy.
    EXPECT_EQ(api_calls(), Calls{roles_call});
    // A move would have replaced the mailboxes of e0 and taken it out of the Inbox.
    EXPECT_EQ(message("e0"), R"({"keywords":{},"mailboxIds":{"F-1":true,"mb-inbox":true}})");
}

TEST_F(Folders, DeleteFailuresAre502) {
    // An empty folder goes straight to the destroy, so that the scripted error meets it and not a
    // move.
    store.seed(full_folder(0));
    store.refuse_call("Mailbox/set", 1);
    auto answer = post("/api/folders/delete", R"({"id":"F-1"})");
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, backend_error);
    EXPECT_EQ(api_calls(), (Calls{roles_call, destroy_call("F-1")}));

    // The count begins when the script is set: the request above already read the list once, and 1
    // still means the next reading.
    store.refuse_call("Mailbox/get", 1);
    answer = post("/api/folders/delete", R"({"id":"F-1"})");
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(api_calls(), Calls{roles_call});
    EXPECT_EQ(mailbox("F-1"), R"({"name":"Full","parentId":null,"role":null})");
}

}  // namespace
