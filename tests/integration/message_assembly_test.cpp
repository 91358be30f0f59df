// The steps that turn a checked compose request into a JMAP Email, against
// the fake mail server: what each one sends, and what it makes of the answers.
#include "mail/message_assembly.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/jmap/app.hpp"
#include "core/mailbox.hpp"
#include "mail/sender_identity.hpp"
#include "mail/standard_mailbox.hpp"
#include "support/fake_mail_server.hpp"
#include "support/run_task.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::FakeMailServer;
using keldmarch_test::RawAnswer;
using keldmarch_test::RecordedRequest;
using keldmarch_test::run_task;
using km::Json;
using km::JsonArray;
using km::JsonObject;
using namespace std::chrono_literals;

namespace {

const std::string mail_using =
    R"("using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]})";
const std::string submission_using =
    R"("using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail","urn:ietf:params:jmap:submission"]})";

JsonObject mailbox(std::string id, std::string name, Json role, Json parent = nullptr) {
    return JsonObject{{"id", std::move(id)},
                      {"name", std::move(name)},
                      {"parentId", std::move(parent)},
                      {"role", std::move(role)}};
}

// A Session::roles answer holding `list`.
Json roles_answer(Json list) {
    return JsonObject{
        {"methodResponses",
         JsonArray{JsonArray{"Mailbox/get", JsonObject{{"list", std::move(list)}}, "m"}}}};
}

class Assembly : public testing::Test {
  protected:
    void SetUp() override {
        server.start();
        app = make_app(km::Credential::password(km::SecretString("pw")));
        auto s = run_task(app->session());
        ASSERT_TRUE(s) << s.error().joined();
        session.emplace(std::move(*s));
        session->app = app.get();
        server.clear_requests();
    }

    std::shared_ptr<km::App> make_app(km::Credential credential,
                                      std::chrono::milliseconds timeout = 5000ms) {
        return std::make_shared<km::App>(
            km::App{std::move(credential),
                    boost::urls::url(server.session_url()),
                    "user@example.test",
                    {},
                    *km::UpstreamClient::create({timeout, std::nullopt}),
                    {}});
    }

    // The bodies of the API requests sent since the last clear.
    std::vector<std::string> api_bodies() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.path == "/jmap/api") out.push_back(r.body);
        return out;
    }

    std::vector<RecordedRequest> uploads() const {
        std::vector<RecordedRequest> out;
        for (const auto& r : server.requests())
            if (r.path.starts_with("/jmap/upload/")) out.push_back(r);
        return out;
    }

    km::Result<std::string> ensure(Json& mailboxes, std::string_view role) {
        return run_task(km::ensure_standard_role(*session, mailboxes, role));
    }

    FakeMailServer server;
    std::shared_ptr<km::App> app;
    std::optional<km::Session> session;
};

// --- ensure_standard_role --------------------------------------------------------

TEST_F(Assembly, StandardRoleFoundUnderAnyNameSendsNothing) {
    Json mailboxes =
        roles_answer(JsonArray{mailbox("in", "Inbox", "inbox"), mailbox("s1", "Sent Items", "sent"),
                               mailbox("s2", "Sent", "sent")});
    EXPECT_EQ(ensure(mailboxes, "sent").value(), "s1");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Assembly, MissingStandardRoleIsCreatedAndTheListFetchedAgain) {
    server.on_method("Mailbox/set", [](const Json&, const std::string&) {
        return Json(
            JsonObject{{"created", JsonObject{{"rolebox", JsonObject{{"id", "new-junk"}}}}}});
    });
    Json mailboxes = roles_answer(JsonArray{mailbox("in", "Inbox", "inbox"),
                                            mailbox("j", "Junk", nullptr, "in")});  // not top level
    EXPECT_EQ(ensure(mailboxes, "junk").value(), "new-junk");
    const auto bodies = api_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0],
              R"({"methodCalls":[["Mailbox/set",{"accountId":"acc1","create":{"rolebox":)"
              R"({"name":"Junk","role":"junk"}}},"create_role"]],)" +
                  mail_using);
    EXPECT_EQ(bodies[1],
              R"({"methodCalls":[["Mailbox/get",{"accountId":"acc1","properties":["id","name",)"
              R"("parentId","role","sortOrder","unreadEmails","totalEmails"]},"m"]],)" +
                  mail_using);
    // The request's list is the fresh one (the fake lists its six standard mailboxes).
    EXPECT_EQ(km::role_opt(mailboxes, "trash"), "mb-trash");
}

TEST_F(Assembly, EveryStandardRoleHasItsEnglishName) {
    std::vector<std::string> names;
    server.on_method("Mailbox/set", [&](const Json& args, const std::string&) {
        names.emplace_back(args.at("create").at("rolebox").at("name").as_string());
        return Json(JsonObject{{"created", JsonObject{{"rolebox", JsonObject{{"id", "x"}}}}}});
    });
    for (const char* role : {"sent", "junk", "drafts", "trash", "archive"}) {
        Json empty = roles_answer(JsonArray{});
        EXPECT_TRUE(ensure(empty, role)) << role;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Sent", "Junk", "Drafts", "Trash", "Archive"}));
}

TEST_F(Assembly, StandardRoleRefusals) {
    struct Case {
        const char* what;
        Json mailboxes;
        std::string role;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"inbox is never created", roles_answer(JsonArray{}), "inbox",
         "mailbox role inbox is unavailable"},
        {"unknown role", roles_answer(JsonArray{}), "spam", "mailbox role spam is unavailable"},
        {"role compared exactly", roles_answer(JsonArray{}), "Sent",
         "mailbox role Sent is unavailable"},
        // A Mailbox/get that failed is a mail-server failure, never "none there".
        {"JMAP error answer",
         Json(JsonObject{{"methodResponses",
                          JsonArray{JsonArray{"error", JsonObject{{"type", "serverFail"}}, "m"}}}}),
         "drafts", "mail server rejected method Mailbox/get"},
        {"no answer under m", Json(JsonObject{{"methodResponses", JsonArray{}}}), "drafts",
         "method missing"},
        {"list not an array", roles_answer(JsonObject{}), "drafts", "no mailboxes"},
        {"role mailbox without a string id",
         roles_answer(JsonArray{JsonObject{{"id", 7}, {"role", "drafts"}}}), "drafts",
         "missing id"},
    };
    for (auto c : cases) {
        const auto got = ensure(c.mailboxes, c.role);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(), c.error) << c.what;
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// A folder that already carries the standard name at the top level, without
// the role, is taken as the standard mailbox: the mail server would refuse a
// second mailbox of that name beside it.
TEST_F(Assembly, FolderWithTheStandardNameButNoRoleIsTaken) {
    Json mailboxes =
        roles_answer(JsonArray{mailbox("in", "Inbox", "inbox"), mailbox("mine", "Drafts", nullptr),
                               JsonObject{{"id", "bare"}, {"name", "Trash"}}});
    EXPECT_EQ(ensure(mailboxes, "drafts").value(), "mine");
    EXPECT_EQ(ensure(mailboxes, "trash").value(), "bare");  // parentId and role absent
    EXPECT_EQ(server.request_count(), 0u);

    // Another letter case, or another role, is no such folder.
    server.on_method("Mailbox/set", [](const Json&, const std::string&) {
        return Json(JsonObject{{"created", JsonObject{{"rolebox", JsonObject{{"id", "new"}}}}}});
    });
    Json other =
        roles_answer(JsonArray{mailbox("a", "drafts", nullptr), mailbox("b", "Sent", "archive")});
    EXPECT_EQ(ensure(other, "drafts").value(), "new");
    Json other2 = roles_answer(JsonArray{mailbox("b", "Sent", "archive")});
    EXPECT_EQ(ensure(other2, "sent").value(), "new");
}

TEST_F(Assembly, RefusedCreationAndFailedRefetch) {
    struct Case {
        const char* what;
        Json set_answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"notCreated",
         JsonObject{
             {"notCreated", JsonObject{{"rolebox", JsonObject{{"type", "invalidProperties"}}}}}},
         "mail server could not provision the requested system folder"},
        {"id not a string", JsonObject{{"created", JsonObject{{"rolebox", JsonObject{{"id", 5}}}}}},
         "mail server could not provision the requested system folder"},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        server.on_method("Mailbox/set", [answer = c.set_answer](const Json&, const std::string&) {
            return answer;
        });
        Json mailboxes = roles_answer(JsonArray{});
        const auto got = ensure(mailboxes, "sent");
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(), c.error);
        EXPECT_EQ(api_bodies().size(), 1u) << "no Mailbox/get after a refusal";
    }

    // The mailbox is created, but the list cannot be fetched again.
    server.clear_requests();
    server.answer("/jmap/api", [](const RecordedRequest& r) {
        if (r.body.find("Mailbox/set") != std::string::npos)
            return RawAnswer{
                200,
                R"({"methodResponses":[["Mailbox/set",{"created":{"rolebox":{"id":"n"}}},"create_role"]]})",
                "application/json",
                {}};
        return RawAnswer{500, "{}", "application/json", {}};
    });
    Json mailboxes = roles_answer(JsonArray{});
    const auto got = ensure(mailboxes, "sent");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("500"), std::string::npos) << got.error().message();
    EXPECT_EQ(api_bodies().size(), 2u);
}

// --- resolve_sender_identity -----------------------------------------------------

TEST_F(Assembly, SenderIdentityRequestAndChoice) {
    JsonArray identities{
        JsonObject{{"id", "i-other"}, {"email", "other@example.test"}, {"name", "Other"}},
        JsonObject{{"id", "i-user"}, {"email", "User@Example.Test"}, {"name", "  Test User  "}},
        JsonObject{{"id", "i-user2"}, {"email", "user@example.test"}, {"name", "Second"}},
        JsonObject{{"id", "i-blank"}, {"email", "blank@example.test"}, {"name", "   "}},
        JsonObject{{"id", "i-none"}, {"email", "noname@example.test"}},
        JsonObject{{"id", 9}, {"email", "badid@example.test"}},
        JsonObject{{"id", "i-lab"}, {"email", "lab@elsewhere.test"}, {"name", 3}},
    };
    server.on_method("Identity/get", [&](const Json&, const std::string&) {
        return Json(JsonObject{{"list", identities}});
    });
    struct Case {
        std::string requested;
        std::optional<std::string> domain;
        std::string id;    // empty: refused with `error`
        std::string from;  // the From address as JSON
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "example.test", "i-user", R"({"email":"User@Example.Test","name":"Test User"})", ""},
        {"  other@EXAMPLE.test ", "Example.Test", "i-other",
         R"({"email":"other@example.test","name":"Other"})", ""},
        {"blank@example.test", "example.test", "i-blank", R"({"email":"blank@example.test"})", ""},
        {"noname@example.test", std::nullopt, "i-none", R"({"email":"noname@example.test"})", ""},
        {"lab@elsewhere.test", std::nullopt, "i-lab", R"({"email":"lab@elsewhere.test"})", ""},
        {"lab@elsewhere.test", "example.test", "", "",
         "sender identity outside organization domain"},
        {"user@sub.example.test", "example.test", "", "",
         "sender identity outside organization domain"},
        {"stranger@example.test", "example.test", "", "",
         "sender identity does not match an authorized mailbox identity"},
        {"badid@example.test", "example.test", "", "", "missing id"},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        const auto domain = c.domain ? std::optional<std::string_view>(*c.domain) : std::nullopt;
        const auto got = run_task(
            km::resolve_sender_identity(*session, "user@example.test", c.requested, domain));
        const auto bodies = api_bodies();
        ASSERT_EQ(bodies.size(), 1u) << c.requested;  // the domain test comes after the request
        EXPECT_EQ(bodies[0], R"({"methodCalls":[["Identity/get",{"accountId":"acc1"},"i"]],)" +
                                 submission_using);
        if (c.id.empty()) {
            ASSERT_FALSE(got) << c.requested;
            EXPECT_EQ(got.error().message(), c.error) << c.requested;
        } else {
            ASSERT_TRUE(got) << c.requested << ": " << got.error().joined();
            EXPECT_EQ(got->identity_id, c.id);
            EXPECT_EQ(km::write_json(got->from), c.from) << c.requested;
        }
    }
}

TEST_F(Assembly, SenderIdentityFailures) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {JsonObject{{"list", JsonObject{}}}, "missing identities"},
        {JsonObject{{"notList", JsonArray{}}}, "missing identities"},
        {JsonObject{{"list", JsonArray{}}},
         "sender identity does not match an authorized mailbox identity"},
    };
    for (const auto& [answer, error] : cases) {
        server.on_method("Identity/get",
                         [a = answer](const Json&, const std::string&) { return a; });
        const auto got =
            run_task(km::resolve_sender_identity(*session, "user@example.test", "", std::nullopt));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), error);
    }
    server.on_method_responses("Identity/get", [](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"error", JsonObject{{"type", "forbidden"}}, id}};
    });
    const auto got =
        run_task(km::resolve_sender_identity(*session, "user@example.test", "", std::nullopt));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "mail server rejected method Identity/get");
}

// --- verified_existing_blobs -----------------------------------------------------

TEST_F(Assembly, KeptBlobsNeedAListedSourceAndSendNothingOtherwise) {
    const std::vector<km::ExistingBlobRef> keep{{"B1", "a.txt", ""}};
    struct Case {
        std::string draft_id, forward_of;
        std::vector<km::ExistingBlobRef> keep;
    };
    for (const auto& c : std::vector<Case>{{"d1", "", {}},
                                           {"", "", keep},
                                           {"bad\nid", "", keep},
                                           {std::string(513, 'x'), "", keep}}) {
        const auto got =
            run_task(km::verified_existing_blobs(*session, c.draft_id, c.forward_of, c.keep));
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->empty());
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Assembly, KeptBlobsTakeTheirNamesAndTypesOrTheListedOnes) {
    server.on_method("Email/get", [](const Json&, const std::string&) {
        return Json(JsonObject{
            {"list",
             JsonArray{
                 JsonObject{{"id", "d1"},
                            {"attachments",
                             JsonArray{JsonObject{{"blobId", "B1"},
                                                  {"name", "listed.pdf"},
                                                  {"type", "application/pdf"}},
                                       JsonObject{{"blobId", "B2"}, {"name", " \t "}, {"type", 5}},
                                       JsonObject{{"blobId", 3}, {"name", "ignored"}},
                                       JsonObject{{"blobId", "DUP"},
                                                  {"name", "first.txt"},
                                                  {"type", "text/plain"}}}}},
                 JsonObject{{"id", "f1"}, {"attachments", "not a list"}},
                 JsonObject{{"id", "f2"},
                            {"attachments", JsonArray{JsonObject{{"blobId", "DUP"},
                                                                 {"name", "last.csv"},
                                                                 {"type", "text/csv"}}}}}}}});
    });
    const std::vector<km::ExistingBlobRef> keep{
        {"B1", "", ""},                   // the listed name and type
        {"B1", "mine.pdf", "bad type"},   // twice: two parts; unusable type
        {"B2", "  ", ""},                 // neither name usable: attachment.bin
        {"b1", "case.txt", ""},           // blob ids compared exactly: dropped
        {"NOPE", "x.txt", "text/plain"},  // not offered: dropped
        {"DUP", "", "image/png"},         // the last listing's name
    };
    const auto got = run_task(km::verified_existing_blobs(*session, "d1", "d1", keep));
    ASSERT_TRUE(got) << got.error().joined();
    EXPECT_EQ(
        km::write_json(*got),
        R"([{"blobId":"B1","disposition":"attachment","name":"listed.pdf","type":"application/pdf"},)"
        R"({"blobId":"B1","disposition":"attachment","name":"mine.pdf","type":"application/octet-stream"},)"
        R"({"blobId":"B2","disposition":"attachment","name":"attachment.bin","type":"application/octet-stream"},)"
        R"({"blobId":"DUP","disposition":"attachment","name":"last.csv","type":"image/png"}])");
    const auto bodies = api_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], R"({"methodCalls":[["Email/get",{"accountId":"acc1","ids":["d1","d1"],)"
                         R"("properties":["id","attachments"]},"src"]],)" +
                             mail_using);
}

TEST_F(Assembly, KeptBlobsLookupFailures) {
    const std::vector<km::ExistingBlobRef> keep{{"B1", "a.txt", ""}};
    // No list: no kept parts, no failure. The forwarded message alone is asked for.
    server.on_method("Email/get",
                     [](const Json&, const std::string&) { return Json(JsonObject{}); });
    auto got = run_task(km::verified_existing_blobs(*session, "", "f1", keep));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_NE(api_bodies().at(0).find(R"("ids":["f1"])"), std::string::npos);

    server.on_method_responses("Email/get", [](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"error", JsonObject{{"type", "serverFail"}}, id}};
    });
    got = run_task(km::verified_existing_blobs(*session, "d1", "", keep));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "mail server rejected method Email/get");
}

// --- upload_new_attachments --------------------------------------------------------

std::vector<km::Attachment> three_files() {
    return {{"one.png", "image/png", std::string("\x89PNG\r\n\x1A\n\0", 9)},
            {"two.txt", "text/plain", "second"},
            {"three.bin", "application/octet-stream", ""}};
}

TEST_F(Assembly, UploadsEachFileWithItsTypeAndTheUsersCredential) {
    const auto got = run_task(km::upload_new_attachments(*app, *session, three_files()));
    ASSERT_TRUE(got) << got.error().joined();
    EXPECT_EQ(
        km::write_json(*got),
        R"([{"blobId":"B1","disposition":"attachment","name":"one.png","type":"image/png"},)"
        R"({"blobId":"B2","disposition":"attachment","name":"two.txt","type":"text/plain"},)"
        R"({"blobId":"B3","disposition":"attachment","name":"three.bin","type":"application/octet-stream"}])");
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 3u);
    const auto files = three_files();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].method, "POST");
        EXPECT_EQ(sent[i].path, "/jmap/upload/acc1");
        EXPECT_EQ(sent[i].header("Content-Type"), files[i].media_type);
        EXPECT_EQ(sent[i].header("Authorization"), "Basic dXNlckBleGFtcGxlLnRlc3Q6cHc=");
        EXPECT_EQ(sent[i].body, files[i].bytes);
    }
    EXPECT_EQ(server.blob("acc1", "B1"), files[0].bytes);
    EXPECT_EQ(server.request_count(), 3u);  // uploads only

    const auto none = run_task(km::upload_new_attachments(*app, *session, {}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(Assembly, UploadWithBearerCredential) {
    auto bearer = make_app(km::Credential::bearer(km::SecretString("tok-123")));
    session->app = bearer.get();
    const auto got = run_task(km::upload_new_attachments(*bearer, *session, {three_files()[1]}));
    ASSERT_TRUE(got) << got.error().joined();
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(uploads()[0].header("Authorization"), "Bearer tok-123");
}

TEST_F(Assembly, FailedUploadStopsTheRest) {
    struct Case {
        const char* what;
        RawAnswer second;
        std::string error;  // a part of the message
    };
    const std::vector<Case> cases = {
        {"error status", RawAnswer{500, "{}", "application/json", {}}, "500"},
        {"not JSON", RawAnswer{201, "<html>", "text/html", {}}, "invalid JSON"},
        {"no blob id", RawAnswer{201, R"({"blobId":7,"size":6})", "application/json", {}},
         "attachment upload returned no blob id"},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        std::atomic<int> count{0};
        server.answer("/jmap/upload/acc1", [&](const RecordedRequest&) {
            if (++count == 2) return c.second;
            return RawAnswer{201,
                             R"({"blobId":"K)" + std::to_string(count.load()) + R"("})",
                             "application/json",
                             {}};
        });
        const auto got = run_task(km::upload_new_attachments(*app, *session, three_files()));
        ASSERT_FALSE(got) << c.what;
        EXPECT_NE(got.error().joined().find(c.error), std::string::npos) << got.error().joined();
        EXPECT_EQ(uploads().size(), 2u) << c.what << ": the third file is never sent";
        server.clear_scripts();
    }
}

TEST_F(Assembly, StalledUploadFailsAtTheClientsTimeLimit) {
    auto hasty = make_app(km::Credential::password(km::SecretString("pw")), 300ms);
    server.fault("/jmap/upload/acc1",
                 keldmarch_test::Fault{keldmarch_test::Fault::Kind::Stall, 3000ms});
    const auto started = std::chrono::steady_clock::now();
    const auto got = run_task(km::upload_new_attachments(*hasty, *session, three_files()));
    EXPECT_FALSE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_EQ(uploads().size(), 1u);
    server.clear_scripts();
}

// --- compose_email ---------------------------------------------------------------

TEST_F(Assembly, PlainMessage) {
    km::Draft draft;
    draft.subject = "  Hello  ";
    draft.text = " Body\n";
    km::RecipientLists lists{{"a@example.test", "b@example.test", "a@example.test"}, {}, {}};
    const auto email = km::compose_email("mb-drafts", JsonObject{{"email", "user@example.test"}},
                                         lists, draft, {}, {});
    EXPECT_EQ(
        km::write_json(email),
        R"({"bodyStructure":{"partId":"text","type":"text/plain"},)"
        R"("bodyValues":{"text":{"value":" Body\n"}},)"
        R"("from":[{"email":"user@example.test"}],)"
        R"("keywords":{"$draft":true,"$seen":true},"mailboxIds":{"mb-drafts":true},)"
        R"("subject":"  Hello  ",)"
        R"("to":[{"email":"a@example.test"},{"email":"b@example.test"},{"email":"a@example.test"}]})");

    const auto empty =
        km::compose_email("d", JsonObject{{"email", "u@x.test"}}, {}, km::Draft{}, {}, {});
    EXPECT_EQ(km::write_json(empty.at("to")), "[]");
    EXPECT_FALSE(empty.contains("cc"));
    EXPECT_FALSE(empty.contains("bcc"));
    EXPECT_FALSE(empty.contains("inReplyTo"));
    EXPECT_FALSE(empty.contains("references"));
}

// The whole road of a forwarded reply with kept and new attachments, in the
// order the callers run it, and the Email object that results.
TEST_F(Assembly, ReplyForwardingKeptBlobsWithNewFiles) {
    server.on_method("Email/get", [](const Json&, const std::string&) {
        return Json(JsonObject{
            {"list", JsonArray{JsonObject{
                         {"id", "fwd"},
                         {"attachments", JsonArray{JsonObject{{"blobId", "OLD"},
                                                              {"name", "minutes.pdf"},
                                                              {"type", "application/pdf"}}}}}}}});
    });
    Json mailboxes = run_task(session->roles()).value();
    const auto drafts = ensure(mailboxes, "drafts");
    ASSERT_TRUE(drafts);
    const auto sender = run_task(km::resolve_sender_identity(*session, "user@example.test", "",
                                                             std::string_view("example.test")));
    ASSERT_TRUE(sender) << sender.error().joined();

    km::Draft draft;
    draft.subject = "Fwd: minutes";
    draft.text = "See attached.";
    draft.reply = "orig.1@example.test";
    draft.forward_of = "fwd";
    draft.keep_blobs = {{"OLD", "", ""}};
    const auto kept = run_task(
        km::verified_existing_blobs(*session, draft.draft_id, draft.forward_of, draft.keep_blobs));
    ASSERT_TRUE(kept);
    std::vector<km::Attachment> files{{"a.png", "image/png", "PNG"}, {"b.txt", "text/plain", "B"}};
    const auto added = run_task(km::upload_new_attachments(*app, *session, std::move(files)));
    ASSERT_TRUE(added);

    km::RecipientLists lists{{"to@example.test"}, {"cc@example.test"}, {"bcc@example.test"}};
    const auto email = km::compose_email(*drafts, sender->from, lists, draft, *kept, *added);
    EXPECT_EQ(
        km::write_json(email),
        R"({"bcc":[{"email":"bcc@example.test"}],)"
        R"("bodyStructure":{"subParts":[{"partId":"text","type":"text/plain"},)"
        R"({"blobId":"OLD","disposition":"attachment","name":"minutes.pdf","type":"application/pdf"},)"
        R"({"blobId":"B1","disposition":"attachment","name":"a.png","type":"image/png"},)"
        R"({"blobId":"B2","disposition":"attachment","name":"b.txt","type":"text/plain"}],)"
        R"("type":"multipart/mixed"},)"
        R"("bodyValues":{"text":{"value":"See attached."}},)"
        R"("cc":[{"email":"cc@example.test"}],)"
        R"("from":[{"email":"user@example.test","name":"Test User"}],)"
        R"("inReplyTo":["orig.1@example.test"],)"
        R"("keywords":{"$draft":true,"$seen":true},"mailboxIds":{"mb-drafts":true},)"
        R"("references":["orig.1@example.test"],"subject":"Fwd: minutes",)"
        R"("to":[{"email":"to@example.test"}]})");

    // Mailbox/get, Identity/get, Email/get, two uploads: one after the other.
    std::vector<std::string> order;
    for (const auto& r : server.requests()) {
        if (r.path != "/jmap/api") {
            order.push_back("upload");
            continue;
        }
        const auto call = km::parse_json(r.body).value().at("methodCalls").at(0).at(0);
        order.emplace_back(call.as_string());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Mailbox/get", "Identity/get", "Email/get", "upload",
                                               "upload"}));
}

}  // namespace
