// POST /api/mail/action in the assembled gateway against the fake mail
// server's store: the refusals that send nothing, each action's Email/set,
// the standard mailboxes found or created, and permanent deletion under its
// checks and state guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/answers.hpp"
#include "support/store_gateway.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::backend_error;
using keldmarch_test::parse;
using keldmarch_test::roles_call;
using keldmarch_test::seeded;
using km::Json;
using km::JsonArray;
using km::JsonObject;
using Calls = std::vector<std::string>;

namespace {

// The Inbox holds m1 (unread), m2 (read, not junk) and m3 (also in Projects);
// the Trash t1 and t2; the Drafts d1 and d2 (drafts) and d3 (no draft); the
// Junk j1; the Archive a1.
JsonArray emails() {
    return parse(R"([
      {"id": "m1", "mailboxIds": {"mb-inbox": true}},
      {"id": "m2", "mailboxIds": {"mb-inbox": true}, "keywords": {"$seen": true, "$notjunk": true}},
      {"id": "m3", "mailboxIds": {"mb-inbox": true, "F-Projects": true}},
      {"id": "t1", "mailboxIds": {"mb-trash": true}, "keywords": {"$seen": true}},
      {"id": "t2", "mailboxIds": {"mb-trash": true}},
      {"id": "d1", "mailboxIds": {"mb-drafts": true}, "keywords": {"$draft": true}},
      {"id": "d2", "mailboxIds": {"mb-drafts": true}, "keywords": {"$draft": true, "$seen": true}},
      {"id": "d3", "mailboxIds": {"mb-drafts": true}},
      {"id": "j1", "mailboxIds": {"mb-junk": true}, "keywords": {"$junk": true}},
      {"id": "a1", "mailboxIds": {"mb-archive": true}}])")
        .as_array();
}

Json contents() {
    return seeded(JsonArray{JsonObject{{"id", "F-Projects"}, {"name", "Projects"}}}, emails());
}

// The contents without the mailboxes of these roles (and their messages).
Json contents_without(std::initializer_list<std::string_view> roles) {
    Json all = contents();
    auto& boxes = all.as_object()["mailboxes"].as_array();
    JsonArray kept;
    std::vector<std::string> dropped;
    for (auto& box : boxes) {
        const auto* role = box.as_object().if_contains("role");
        bool drop = false;
        for (auto r : roles) drop = drop || (role && role->is_string() && role->as_string() == r);
        if (drop)
            dropped.emplace_back(box.at("id").as_string());
        else
            kept.push_back(box);
    }
    boxes = std::move(kept);
    JsonArray messages;
    for (auto& e : all.at("emails").as_array()) {
        bool gone = false;
        for (const auto& id : dropped) gone = gone || e.at("mailboxIds").as_object().contains(id);
        if (!gone) messages.push_back(e);
    }
    all.as_object()["emails"] = std::move(messages);
    return all;
}

std::string update_call(std::initializer_list<std::string> ids, const std::string& patch) {
    std::string entries;
    for (const auto& id : ids)
        entries += (entries.empty() ? "" : ",") + ("\"" + id + "\":" + patch);
    return R"([["Email/set",{"accountId":"acc1","update":{)" + entries + R"(}},"set"]])";
}

const std::string inbox_only = R"("mailboxIds":{"mb-inbox":true})";

class MailAction : public keldmarch_test::StoreGateway {
  protected:
    void SetUp() override {
        StoreGateway::SetUp();
        store.seed(contents());
    }
    keldmarch_test::HttpAnswer act(const std::string& body) {
        return post("/api/mail/action", body);
    }
};

// Bad input of every kind, each refused before anything reaches the mail server.
TEST_F(MailAction, RefusalsSendNothing) {
    const std::string select = R"({"error":"Select up to 100 valid messages."})";
    const std::string unsupported = R"({"error":"Unsupported message action."})";
    const std::string destination = R"({"error":"Choose a valid destination folder."})";
    const auto ids = [](std::size_t n) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
        return out + "]";
    };
    const std::string id512(512, 'x'), id513(513, 'x');
    struct Case {
        std::string body;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {R"({"ids":[],"action":"read"})", select},
        {R"({"ids":)" + ids(101) + R"(,"action":"read"})", select},
        // 100 ids and a 512-byte id pass the first check: the action decides.
        {R"({"ids":)" + ids(100) + R"(,"action":"bogus"})", unsupported},
        {R"({"ids":[")" + id512 + R"("],"action":"bogus"})", unsupported},
        {R"({"ids":[")" + id513 + R"("],"action":"read"})", select},
        {R"({"ids":["m1",""],"action":"read"})", select},
        {R"({"ids":["m\t1"],"action":"read"})", select},
        {R"({"ids":["m\u00851"],"action":"read"})", select},
        {R"({"ids":["m\u007f"],"action":"read"})", select},
        // The ids are checked before the action.
        {R"({"ids":[],"action":"bogus"})", select},
        {R"({"ids":["m1"],"action":"Move","target":"mb-trash"})", unsupported},
        {R"({"ids":["m1"],"action":"READ"})", unsupported},
        {R"({"ids":["m1"],"action":"notjunk"})", unsupported},
        {R"({"ids":["m1"],"action":""})", unsupported},
        {R"({"ids":["m1"],"action":"move"})", destination},
        {R"({"ids":["m1"],"action":"move","target":""})", destination},
        {R"({"ids":["m1"],"action":"move","target":")" + id513 + R"("})", destination},
        {R"({"ids":["m1"],"action":"move","target":"mb\ntrash"})", destination},
    };
    for (const auto& c : cases) {
        const auto answer = act(c.body);
        EXPECT_EQ(answer.status, 400) << c.body.substr(0, 80);
        EXPECT_EQ(answer.body, c.answer) << c.body.substr(0, 80);
        EXPECT_EQ(mail.request_count(), 0u) << c.body.substr(0, 80);
    }

    // The framework's own rejections: not JSON, a member missing, of another
    // type or repeated, another content type.
    for (const std::string& body : std::vector<std::string>{
             R"({"ids":["m1"],)", R"({"action":"read"})", R"({"ids":["m1"]})",
             R"({"ids":"m1","action":"read"})", R"({"ids":[1],"action":"read"})",
             R"({"ids":["m1"],"action":"read","source":null})",
             R"({"ids":["m1"],"action":"read","action":"flag"})"}) {
        const auto answer = act(body);
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << body;
    }
    EXPECT_EQ(gateway
                  ->request("POST", "/api/mail/action", {{"Content-Type", "text/plain"}},
                            R"({"ids":["m1"],"action":"read"})")
                  .status,
              415);
    EXPECT_EQ(mail.request_count(), 0u);
    EXPECT_EQ(message("m1"), R"({"keywords":{},"mailboxIds":{"mb-inbox":true}})");
}

// The patch of every action but "destroy", with what the store holds afterwards.
TEST_F(MailAction, EachActionSendsItsPatch) {
    struct Case {
        std::string body;
        std::string call;
        std::vector<std::pair<std::string, std::string>> after;  // message -> state
    };
    const std::string m1_inbox = R"("mailboxIds":{"mb-inbox":true})";
    const std::vector<Case> cases = {
        {R"({"ids":["m1","m3"],"action":"read"})",
         update_call({"m1", "m3"}, R"({"keywords/$seen":true})"),
         {{"m1", R"({"keywords":{"$seen":true},)" + m1_inbox + "}"}}},
        {R"({"ids":["m2"],"action":"unread","source":"inbox"})",
         update_call({"m2"}, R"({"keywords/$seen":null})"),
         {{"m2", R"({"keywords":{"$notjunk":true},)" + m1_inbox + "}"}}},
        {R"({"ids":["m1"],"action":"flag","source":"mb-inbox"})",
         update_call({"m1"}, R"({"keywords/$flagged":true})"),
         {{"m1", R"({"keywords":{"$flagged":true},)" + m1_inbox + "}"}}},
        {R"({"ids":["m1"],"action":"unflag"})",
         update_call({"m1"}, R"({"keywords/$flagged":null})"),
         {{"m1", R"({"keywords":{},)" + m1_inbox + "}"}}},
        // A move replaces every mailbox of the message, the source included.
        {R"({"ids":["m1","m3"],"action":"move","target":"F-Projects"})",
         update_call({"m1", "m3"}, R"({"mailboxIds":{"F-Projects":true}})"),
         {{"m3", R"({"keywords":{},"mailboxIds":{"F-Projects":true}})"}}},
        {R"({"ids":["m3"],"action":"move","target":"archive"})",
         update_call({"m3"}, R"({"mailboxIds":{"mb-archive":true}})"),
         {{"m3", R"({"keywords":{},"mailboxIds":{"mb-archive":true}})"}}},
        {R"({"ids":["m1"],"action":"archive","target":"F-Projects"})",
         update_call({"m1"}, R"({"mailboxIds":{"mb-archive":true}})"),
         {{"m1", R"({"keywords":{},"mailboxIds":{"mb-archive":true}})"}}},
        {R"({"ids":["m1","m2"],"action":"trash"})",
         update_call({"m1", "m2"}, R"({"mailboxIds":{"mb-trash":true}})"),
         {{"m2", R"({"keywords":{"$notjunk":true,"$seen":true},"mailboxIds":{"mb-trash":true}})"}}},
        {R"({"ids":["m2"],"action":"junk"})",
         update_call({"m2"}, R"({"keywords/$junk":true,"keywords/$notjunk":null,)"
                             R"("mailboxIds":{"mb-junk":true}})"),
         {{"m2", R"({"keywords":{"$junk":true,"$seen":true},"mailboxIds":{"mb-junk":true}})"}}},
        {R"({"ids":["j1"],"action":"notJunk","source":"junk"})",
         update_call({"j1"}, R"({"keywords/$junk":null,"keywords/$notjunk":true,)"
                             R"("mailboxIds":{"mb-inbox":true}})"),
         {{"j1", R"({"keywords":{"$notjunk":true},)" + m1_inbox + "}"}}},
        {R"({"ids":["t1"],"action":"restore","source":"mb-trash"})",
         update_call({"t1"}, "{" + inbox_only + "}"),
         {{"t1", R"({"keywords":{"$seen":true},)" + m1_inbox + "}"}}},
    };
    for (const auto& c : cases) {
        store.seed(contents());
        const auto answer = act(c.body);
        EXPECT_EQ(answer.status, 200) << c.body << " " << answer.body;
        const auto n = parse(c.body).at("ids").as_array().size();
        EXPECT_EQ(answer.body, R"({"updated":)" + std::to_string(n) + "}") << c.body;
        EXPECT_EQ(api_calls(), (Calls{roles_call, c.call})) << c.body;
        for (const auto& [id, state] : c.after) EXPECT_EQ(message(id), state) << c.body;
    }
}

TEST_F(MailAction, DuplicatesAreSentOnceAndCounted) {
    const auto answer = act(R"({"ids":["m1","m2","m1","m1"],"action":"flag"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"updated":4})");
    EXPECT_EQ(api_calls(),
              (Calls{roles_call, update_call({"m1", "m2"}, R"({"keywords/$flagged":true})")}));
}

// Archive, Trash and Junk are created when the account has none; the Inbox never is.
TEST_F(MailAction, MissingStandardMailboxesAreCreated) {
    const std::string create_junk =
        R"([["Mailbox/set",{"accountId":"acc1","create":{"rolebox":{"name":"Junk","role":"junk"}}},)"
        R"("create_role"]])";
    store.seed(contents_without({"junk"}));
    const auto answer = act(R"({"ids":["m1"],"action":"junk"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"updated":1})");
    EXPECT_EQ(api_calls(),
              (Calls{roles_call, create_junk, roles_call,
                     update_call({"m1"}, R"({"keywords/$junk":true,"keywords/$notjunk":null,)"
                                         R"("mailboxIds":{"mb1":true}})")}));
    EXPECT_EQ(mailbox("mb1"), R"({"name":"Junk","parentId":null,"role":"junk"})");
    EXPECT_EQ(message("m1"), R"({"keywords":{"$junk":true},"mailboxIds":{"mb1":true}})");

    for (const auto& [action, role, name] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"archive", "archive", "Archive"}, {"trash", "trash", "Trash"}}) {
        store.seed(contents_without({role}));
        const auto moved = act(R"({"ids":["m1"],"action":")" + action + R"("})");
        ASSERT_EQ(moved.status, 200) << moved.body;
        const auto calls = api_calls();
        ASSERT_EQ(calls.size(), 4u) << action;
        EXPECT_NE(calls[1].find(R"("name":")" + name + R"(","role":")" + role + "\""),
                  std::string::npos)
            << calls[1];
        // The message is in the new mailbox alone.
        const auto boxes = parse(message("m1")).at("mailboxIds").as_object();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(mailbox(boxes.begin()->key()),
                  R"({"name":")" + name + R"(","parentId":null,"role":")" + role + "\"}")
            << action;
    }

    // No Inbox: restore and not-junk fail without creating one.
    store.seed(contents_without({"inbox"}));
    for (const char* action : {"restore", "notJunk"}) {
        const auto answer =
            act(R"({"ids":["t1"],"action":")" + std::string(action) + R"(","source":"trash"})");
        EXPECT_EQ(answer.status, 502) << action;
        EXPECT_EQ(answer.body, backend_error);
        EXPECT_EQ(api_calls(), Calls{roles_call}) << action;
    }
}

// A move onto the mailbox the messages are shown in changes nothing; junk
// and not-junk there still set and clear their keywords.
TEST_F(MailAction, ActionOntoItsOwnSource) {
    for (const std::string& body : std::vector<std::string>{
             R"({"ids":["t1"],"action":"move","source":"mb-trash","target":"trash"})",
             R"({"ids":["a1"],"action":"archive","source":"archive"})",
             R"({"ids":["t1"],"action":"trash","source":"trash"})",
             R"({"ids":["m1"],"action":"restore"})",
             R"({"ids":["m1"],"action":"move","source":"inbox","target":"mb-inbox"})",
         }) {
        const auto answer = act(body);
        EXPECT_EQ(answer.status, 200) << body;
        EXPECT_EQ(answer.body, R"({"updated":0})") << body;
        EXPECT_EQ(api_calls(), Calls{roles_call}) << body;
    }

    const auto junk = act(R"({"ids":["j1","j1"],"action":"junk","source":"junk"})");
    EXPECT_EQ(junk.body, R"({"updated":2})");
    EXPECT_EQ(api_calls(),
              (Calls{roles_call, update_call({"j1"}, R"({"keywords/$junk":true,)"
                                                     R"("keywords/$notjunk":null,)"
                                                     R"("mailboxIds":{"mb-junk":true}})")}));
    const auto not_junk = act(R"({"ids":["m1"],"action":"notJunk","source":"inbox"})");
    EXPECT_EQ(not_junk.body, R"({"updated":1})");
    EXPECT_EQ(message("m1"), R"({"keywords":{"$notjunk":true},"mailboxIds":{"mb-inbox":true}})");
}

TEST_F(MailAction, MailServerFailuresAre502) {
    struct Case {
        const char* what;
        std::string body;
        std::function<void()> script;
        Calls calls;
    };
    const std::string flag = update_call({"m1"}, R"({"keywords/$flagged":true})");
    const std::vector<Case> cases = {
        // The source is resolved for every action, though a keyword action does not need it.
        {"unknown source",
         R"({"ids":["m1"],"action":"flag","source":"nowhere"})",
         [] {},
         {roles_call}},
        {"unknown target",
         R"({"ids":["m1"],"action":"move","target":"nowhere"})",
         [] {},
         {roles_call}},
        {"mailbox list refused",
         R"({"ids":["m1"],"action":"flag"})",
         [&] { store.refuse_call("Mailbox/get", 1); },
         {roles_call}},
        {"update refused",
         R"({"ids":["m1"],"action":"flag"})",
         [&] { store.refuse_changes("Email/set", 1); },
         {roles_call, flag}},
        {"update answered with an error",
         R"({"ids":["m1"],"action":"flag"})",
         [&] { store.refuse_call("Email/set", 1); },
         {roles_call, flag}},
        {"a message that is gone",
         R"({"ids":["gone"],"action":"flag"})",
         [] {},
         {roles_call, update_call({"gone"}, R"({"keywords/$flagged":true})")}},
        {"standard mailbox not created",
         R"({"ids":["m1"],"action":"archive"})",
         [&] {
             store.seed(contents_without({"archive"}));
             store.refuse_changes("Mailbox/set", 1);
         },
         {roles_call, R"([["Mailbox/set",{"accountId":"acc1","create":{"rolebox":)"
                      R"({"name":"Archive","role":"archive"}}},"create_role"]])"}},
    };
    for (const auto& c : cases) {
        store.seed(contents());
        c.script();
        const auto answer = act(c.body);
        EXPECT_EQ(answer.status, 502) << c.what;
        EXPECT_EQ(answer.body, backend_error) << c.what;
        EXPECT_EQ(api_calls(), c.calls) << c.what;
    }
    EXPECT_EQ(message("m1"), R"({"keywords":{},"mailboxIds":{"mb-inbox":true}})");
}

// --- permanent deletion -----------------------------------------------------------

std::string check_call(const std::string& ids) {
    return R"([["Email/get",{"accountId":"acc1","ids":)" + ids +
           R"(,"properties":["id","mailboxIds","keywords"]},"destroy_check"]])";
}

std::string destroy_call(const std::string& ids, const std::string& state) {
    return R"([["Email/set",{"accountId":"acc1","destroy":)" + ids + R"(,"ifInState":")" + state +
           R"("},"destroy"]])";
}

TEST_F(MailAction, DestroyFromTrashOrDrafts) {
    const std::string state = store.email_state();
    auto answer = act(R"({"ids":["t1","t2"],"action":"destroy","source":"trash"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"destroyed":true,"updated":2})");
    EXPECT_EQ(api_calls(), (Calls{roles_call, check_call(R"(["t1","t2"])"),
                                  destroy_call(R"(["t1","t2"])", state)}));
    EXPECT_EQ(message("t1"), "gone");
    EXPECT_EQ(message("t2"), "gone");

    // From the Drafts every message must be a draft.
    const std::string later = store.email_state();
    answer = act(R"({"ids":["d2","d1"],"action":"destroy","source":"mb-drafts"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"destroyed":true,"updated":2})");
    EXPECT_EQ(api_calls(), (Calls{roles_call, check_call(R"(["d2","d1"])"),
                                  destroy_call(R"(["d2","d1"])", later)}));
    EXPECT_EQ(message("d1"), "gone");
}

TEST_F(MailAction, DestroyRefusalsDestroyNothing) {
    const std::string only =
        R"({"error":"Permanent deletion is only permitted from Trash or Drafts."})";
    const std::string restricted =
        R"({"error":"Permanent deletion is restricted to messages currently in Trash or Drafts."})";
    struct Case {
        const char* what;
        Json contents;
        std::string body;
        int status;
        std::string answer;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"from the Inbox",
         contents(),
         R"({"ids":["m1"],"action":"destroy"})",
         400,
         only,
         {roles_call}},
        {"from a folder",
         contents(),
         R"({"ids":["m3"],"action":"destroy","source":"F-Projects"})",
         400,
         only,
         {roles_call}},
        {"an account without Trash and Drafts",
         contents_without({"trash", "drafts"}),
         R"({"ids":["m1"],"action":"destroy"})",
         400,
         only,
         {roles_call}},
        {"a draft without $draft",
         contents(),
         R"({"ids":["d1","d3"],"action":"destroy","source":"drafts"})",
         403,
         restricted,
         {roles_call, check_call(R"(["d1","d3"])")}},
        {"a message not in the Drafts",
         contents(),
         R"({"ids":["d1","t1"],"action":"destroy","source":"drafts"})",
         403,
         restricted,
         {roles_call, check_call(R"(["d1","t1"])")}},
        {"a message not in the Trash",
         contents(),
         R"({"ids":["t1","m1"],"action":"destroy","source":"trash"})",
         403,
         restricted,
         {roles_call, check_call(R"(["t1","m1"])")}},
        {"a message that is gone",
         contents(),
         R"({"ids":["t1","gone"],"action":"destroy","source":"trash"})",
         403,
         restricted,
         {roles_call, check_call(R"(["t1","gone"])")}},
    };
    for (const auto& c : cases) {
        store.seed(c.contents);
        const auto before = store.contents();
        const auto answer = act(c.body);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.body, c.answer) << c.what;
        EXPECT_EQ(api_calls(), c.calls) << c.what;
        EXPECT_EQ(store.contents(), before) << c.what;
    }
}

// A change between the check and the destruction makes the mail server
// refuse it whole: a message moved away meanwhile is never destroyed.
TEST_F(MailAction, DestroyIsGuardedByTheCheckedState) {
    const std::string state = store.email_state();
    store.before_call("Email/set", 1, [&] {
        store.email_set(
            parse(R"({"accountId":"acc1","update":{"t2":{"mailboxIds":{"mb-inbox":true}}}})"),
            "other");
    });
    const auto answer = act(R"({"ids":["t1","t2"],"action":"destroy","source":"trash"})");
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, backend_error);
    EXPECT_EQ(api_calls(), (Calls{roles_call, check_call(R"(["t1","t2"])"),
                                  destroy_call(R"(["t1","t2"])", state)}));
    EXPECT_NE(message("t1"), "gone");
    EXPECT_EQ(message("t2"), R"({"keywords":{},"mailboxIds":{"mb-inbox":true}})");
}

TEST_F(MailAction, DestroyMailServerFailuresAre502) {
    const std::string trash_body = R"({"ids":["t1"],"action":"destroy","source":"trash"})";
    // The deletion check answered with these arguments.
    const auto check_answers = [&](Json arguments) {
        mail.on_method("Email/get",
                       [arguments](const Json&, const std::string&) { return arguments; });
    };
    struct Case {
        const char* what;
        std::function<void()> script;
        std::size_t calls;
    };
    const std::vector<Case> cases = {
        {"check refused", [&] { store.refuse_call("Email/get", 1); }, 2},
        {"check without a state",
         [&] {
             check_answers(JsonObject{{"list", JsonArray{}}});
         },
         2},
        {"check without a list",
         [&] {
             check_answers(JsonObject{{"state", "s"}, {"list", nullptr}});
         },
         2},
        {"destruction refused", [&] { store.refuse_changes("Email/set", 1); }, 3},
        {"destruction answered with an error", [&] { store.refuse_call("Email/set", 1); }, 3},
    };
    for (const auto& c : cases) {
        store.seed(contents());
        store.install(mail);
        c.script();
        const auto answer = act(trash_body);
        EXPECT_EQ(answer.status, 502) << c.what;
        EXPECT_EQ(answer.body, backend_error) << c.what;
        EXPECT_EQ(api_calls().size(), c.calls) << c.what;
        EXPECT_NE(message("t1"), "gone") << c.what;
    }
}

}  // namespace
