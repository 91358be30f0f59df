// Sending against the fake mail store: the one create-and-submit request,
// where the message ends up, what each failure leaves behind, the audit
// records, and that a submission goes to the mail server at most once.
#include "mail/send.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "mail/compose_routes.hpp"
#include "support/answers.hpp"
#include "support/compose_fixture.hpp"
#include "support/dropping_server.hpp"
#include "support/fake_env.hpp"
#include "support/gateway_from_env.hpp"
#include "support/run_task.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::backend_error;
using keldmarch_test::backend_record;
using keldmarch_test::ComposeFixture;
using keldmarch_test::DroppingServer;
using keldmarch_test::FakeMailStore;
using keldmarch_test::Form;
using keldmarch_test::identity_get_request;
using keldmarch_test::jmap_body;
using keldmarch_test::mailbox_get_request;
using keldmarch_test::RawAnswer;
using keldmarch_test::RecordedRequest;
using keldmarch_test::retained_record;
using km::Json;
using km::JsonArray;
using km::JsonObject;

namespace {

// The one audit entry a successful send is expected to leave, written as event, outcome and detail
// joined by slashes. Tests compare the whole list since the last mark with it, so a second record
// fails them as well as a missing one.
const std::string submit_audit = "mail.submit/queued/JMAP EmailSubmission accepted";

// The create-and-submit request for `email` (sorted JSON text), into Sent `sent`.
std::string submit_body(const std::string& email, const std::string& sent = "mb-sent") {
    // "#draft" and "#submit" are JMAP creation references: the submission names the message by the
    // creation id of the call before it, so the order of the two calls matters. The success patch
    // removes the $draft keyword by setting it to null and replaces mailboxIds as a whole, which
    // takes the message out of Drafts. The result is compared as text, so key order and spacing
    // count.
    return jmap_body(R"([["Email/set",{"accountId":"acc1","create":{"draft":)" + email +
                         R"(}},"d"],["EmailSubmission/set",{"accountId":"acc1","create":{"submit":)"
                         R"({"emailId":"#draft","identityId":"id1"}},"onSuccessUpdateEmail":)"
                         R"({"#submit":{"keywords/$draft":null,"mailboxIds":{")" +
                         sent + R"(":true}}}},"q"]])",
                     true);
}

Json parse(const std::string& text) {
    // boost::json::parse throws on malformed text, so a typo in a test's literal ends that test
    // instead of turning into a null value.
    return boost::json::parse(text);
}

using Send = ComposeFixture;

// --- sending ------------------------------------------------------------------

TEST_F(Send, MessageWithoutFilesIsCreatedAndSubmittedInOneRequest) {
    // No draft id, identity or file is given, which makes this the shortest path through a send.
    // The bcc address is there to show that it reaches the stored message.
    const auto answer = post(km::send, R"({"to":"a@example.test","bcc":"b@example.test",)"
                                       R"("subject":"Hi","text":"Hello"})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    // The keys come sorted, and previousDraftRetained is false even when the request named no
    // draft to replace.
    EXPECT_EQ(answer.body, R"({"emailId":"created-1","previousDraftRetained":false,"queued":true,)"
                           R"("submissionId":"S1"})");
    // The whole list is compared, so an extra lookup fails the test too. With nothing to keep or
    // replace, no Email/get and no retiring Email/set may appear.
    EXPECT_EQ(api_bodies(),
              (std::vector<std::string>{
                  mailbox_get_request, identity_get_request,
                  submit_body(R"({"bcc":[{"email":"b@example.test"}],)"
                              R"("bodyStructure":{"partId":"text","type":"text/plain"},)"
                              R"("bodyValues":{"text":{"value":"Hello"}},)"
                              R"("from":[{"email":"user@example.test","name":"Test User"}],)"
                              R"("keywords":{"$draft":true,"$seen":true},)"
                              R"("mailboxIds":{"mb-drafts":true},"subject":"Hi",)"
                              R"("to":[{"email":"a@example.test"}]})")}));
    EXPECT_TRUE(uploads().empty());

    // In Sent only, read, and no longer a draft.
    const Json sent = email("created-1");
    // The message was created in mb-drafts with $draft and $seen. What is read here is the state
    // after the success patch has run in the store.
    EXPECT_EQ(km::write_json(sent.at("mailboxIds")), R"({"mb-sent":true})");
    EXPECT_EQ(km::write_json(sent.at("keywords")), R"({"$seen":true})");
    // The store has resolved "#draft" to created-1, so the submission points at the real message
    // id.
    EXPECT_EQ(km::write_json(store.submissions()),
              R"([{"emailId":"created-1","id":"S1","identityId":"id1","undoStatus":"final"}])");
    EXPECT_EQ(audit.since(), std::vector<std::string>{submit_audit});
}

TEST_F(Send, DraftWithKeptAndNewFilesIsSentAndRetired) {
    seed_previous();
    // Asked for before the send, because the retiring request is later expected to carry exactly
    // this state. The 2 matches the two changes a send makes to its message: the creation and the
    // success patch.
    const std::string state = state_after(2);
    // The form mixes one file kept from the old draft with two new uploads, and sets a reply id
    // that has to end up in both inReplyTo and references.
    const Form form = Form()
                          .text("draft_id", "d1")
                          .text("to", "a@example.test")
                          .text("subject", "Report")
                          .text("text", "attached")
                          .text("reply", "orig@example.test")
                          .text("keep_blobs", R"([{"blob_id":"b-old","name":"old.pdf"}])")
                          .file("one.png", "PNG1", "image/png")
                          .file("two.txt", "TWO", "text/plain");
    const auto answer = post_form(km::send_attachments, form);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, R"({"emailId":"created-1","previousDraftRetained":false,"queued":true,)"
                           R"("submissionId":"S1"})");
    const auto bodies = api_bodies();
    // The six requests are the mailbox and identity lookups, the lookup for the kept file,
    // create-and-submit, one more request, and the retirement. Uploads do not count here, as they
    // go to a separate URL. The indexes 3 and 5 below depend on this order.
    ASSERT_EQ(bodies.size(), 6u);
    // Attachments follow the text part with the kept file first, then the uploads in form order as
    // B1 and B2. The form gives no type for old.pdf, yet the request must carry one.
    EXPECT_EQ(
        bodies[3],
        submit_body(R"({"bodyStructure":{"subParts":[{"partId":"text","type":"text/plain"},)"
                    R"({"blobId":"b-old","disposition":"attachment","name":"old.pdf",)"
                    R"("type":"application/pdf"},{"blobId":"B1","disposition":"attachment",)"
                    R"("name":"one.png","type":"image/png"},{"blobId":"B2",)"
                    R"("disposition":"attachment","name":"two.txt","type":"text/plain"}],)"
                    R"("type":"multipart/mixed"},"bodyValues":{"text":{"value":"attached"}},)"
                    R"("from":[{"email":"user@example.test","name":"Test User"}],)"
                    R"("inReplyTo":["orig@example.test"],"keywords":{"$draft":true,"$seen":true},)"
                    R"("mailboxIds":{"mb-drafts":true},"references":["orig@example.test"],)"
                    R"("subject":"Report","to":[{"email":"a@example.test"}]})"));
    // The draft is retired after the send, under the state the send left.
    EXPECT_EQ(bodies[5], jmap_body(R"([["Email/set",{"accountId":"acc1","destroy":["d1"],)"
                                   R"("ifInState":")" +
                                   state + R"("},"retire"]])"));
    // The helper gives null for an id the store no longer holds, so this shows that d1 was really
    // destroyed and not just moved.
    EXPECT_TRUE(email("d1").is_null());
    EXPECT_TRUE(ids_in("mb-drafts").empty());
    EXPECT_EQ(ids_in("mb-sent"), std::vector<std::string>{"created-1"});
    const Json sent = email("created-1");
    EXPECT_EQ(sent.at("attachments").as_array().size(), 3u);
    // A record that the previous draft was retained would make this list longer, so the comparison
    // also shows that the retirement went through.
    EXPECT_EQ(audit.since(), std::vector<std::string>{submit_audit});
}

TEST_F(Send, SentMailboxIsCreatedBeforeTheMessageWhenMissing) {
    Json boxes = FakeMailStore::standard_contents().at("mailboxes");
    auto& list = boxes.as_array();
    // The standard mailboxes are kept apart from the one with the role "sent". The role decides,
    // so the name of the mailbox plays no part.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const Json& b) { return b.at("role") == "sent"; }),
               list.end());
    seed_emails(JsonArray{}, boxes);
    // The scripted answer must do two things: report the new id under the creation id "rolebox",
    // and put the mailbox into the store. With the answer alone, the second Mailbox/get would
    // still find no Sent mailbox.
    mail.on_method("Mailbox/set", [&](const Json& args, const std::string&) {
        Json contents = store.contents();
        // The change is made on a copy of the contents, so it takes effect only with the seed call
        // that follows.
        contents.as_object()["mailboxes"].as_array().push_back(
            JsonObject{{"id", "new-sent"}, {"name", "Sent"}, {"role", "sent"}});
        store.seed(contents);
        EXPECT_EQ(km::write_json(args), R"({"accountId":"acc1","create":{"rolebox":)"
                                        R"({"name":"Sent","role":"sent"}}})");
        return Json(
            JsonObject{{"created", JsonObject{{"rolebox", JsonObject{{"id", "new-sent"}}}}}});
    });
    const auto answer = post(km::send, R"({"to":"a@example.test","subject":"s","text":"t"})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto bodies = api_bodies();
    // Mailbox/get, Mailbox/set, Mailbox/get again, Identity/get, then create-and-submit. The
    // mailboxes are read a second time after the creation.
    ASSERT_EQ(bodies.size(), 5u);
    EXPECT_NE(bodies[1].find("Mailbox/set"), std::string::npos);
    EXPECT_EQ(bodies[2], mailbox_get_request);
    // The success patch must name the mailbox that was just created. The test stops at this
    // fragment because the full text is covered by the first test.
    EXPECT_NE(bodies[4].find(R"("mailboxIds":{"new-sent":true})"), std::string::npos);
    EXPECT_EQ(ids_in("new-sent"), std::vector<std::string>{"created-1"});
}

TEST_F(Send, ReplacedMessageThatIsNoLongerADraftStaysAndTheAnswerSaysSo) {
    // d1 is seeded in the inbox without $draft, as if it had stopped being a draft after the
    // browser opened it. Destroying it now would delete ordinary mail.
    seed_previous(parse(R"({"id":"d1","mailboxIds":{"mb-inbox":true},"keywords":{"$seen":true}})"));
    const auto answer =
        post(km::send, R"({"draft_id":"d1","to":"a@example.test","subject":"s","text":"t"})");
    // Keeping the old message does not turn the send into a failure: the new one has been
    // submitted, and an error could lead the user to send it again.
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(boost::json::parse(answer.body).at("previousDraftRetained"), true);
    EXPECT_FALSE(email("d1").is_null());
    // The comparison is ordered: the record of the retained message comes before the one of the
    // submission.
    EXPECT_EQ(audit.since(), (std::vector<std::string>{retained_record, submit_audit}));
}

// What the mail server says to the success patch is not read: the message
// was submitted.
TEST_F(Send, AnswerToTheSuccessPatchIsNotRead) {
    mail.on_method_responses("EmailSubmission/set", [&](const Json& args, const std::string& id) {
        // The store handles the call first, so the submission and its patch really take place.
        // Only the last response, the one to the implied Email/set, is then replaced by an error.
        auto out = store.email_submission_set(args, id);
        out.back() = JsonArray{"error", JsonObject{{"type", "serverFail"}}, id};
        return out;
    });
    const auto answer = post(km::send, R"({"to":"a@example.test","subject":"s","text":"t"})");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(audit.since(), std::vector<std::string>{submit_audit});
}

// --- refusals and failures ----------------------------------------------------------

TEST_F(Send, RefusedRequestsSendNothing) {
    struct Case {
        std::string body;
        unsigned status;
        std::string answer;
        std::vector<std::string> records;
    };
    // The first case has a permitted "to" and a foreign "bcc", so it shows that the policy covers
    // blind copies. A subject of two blanks counts as empty. The policy refusal is the one case
    // here that leaves an audit record.
    const std::vector<Case> cases{
        {R"({"to":"a@example.test","bcc":"x@other.test","subject":"s","text":"t"})",
         403,
         R"({"error":"This recipient is not permitted by your organization’s sending policy."})",
         {"mail.submit/blocked/recipient outside MAIL_ALLOWED_TO"}},
        {R"({"to":"a@example.test","subject":"  ","text":"t"})",
         400,
         R"({"error":"Enter a valid address, subject, and plain-text message."})",
         {}},
        {R"({"to":"","subject":"s","text":"t"})",
         400,
         R"({"error":"Enter up to 50 valid recipient addresses."})",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Moves the mark for audit.since(), so that each case sees its own records and not those
        // of the case before it.
        audit.set();
        const auto answer = post(km::send, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
        EXPECT_EQ(audit.since(), c.records);
    }
    // The form has neither subject nor text, and the answer names the subject alone, where the
    // JSON route has one message for address, subject and text.
    const auto form = post_form(km::send_attachments, Form().text("to", "a@example.test"));
    EXPECT_EQ(form.status, 400u);
    EXPECT_EQ(form.body, R"({"error":"Enter a subject."})");
    // Checked once after all refusals, this count also includes the session request, so the checks
    // must finish before the mail server is contacted at all.
    EXPECT_EQ(mail.request_count(), 0u);
}

// Every failure after the checks is the one 502, with no "mail.submit"
// record; the replaced draft is untouched; a message that was created but
// not submitted stays in Drafts as a draft.
TEST_F(Send, EachFailingStepLeavesTheDraftAndSubmitsNothing) {
    // api_calls shows how far a case got: 0 stops at the session, 2 after the mailbox and identity
    // lookups, 3 after the kept-file lookup, 4 at create-and-submit. A changed order of steps
    // shows up as a different number even when the answer is still the 502.
    struct Case {
        std::string what;
        std::string identity;          // identity_email of the request
        std::function<void()> script;  // the mail server's failure
        std::string cause;             // the debug cause chain, as far as it is ours
        bool created;                  // the new message exists afterwards (in Drafts)
        std::size_t api_calls;         // JMAP requests sent
    };
    // Builds a script that spoils a single call, picked by its method and call id. Other calls of
    // the same method still go to the store, so the steps before and after the chosen one behave
    // normally.
    const auto refuse = [&](std::string method, std::string call, Json answer) {
        // The three arguments are captured by value because the script runs long after refuse has
        // returned.
        return [this, method, call, answer] {
            mail.on_method_responses(
                method, [this, method, call, answer](const Json& args, const std::string& id) {
                    if (id != call)
                        return method == "Email/get" ? store.email_get(args, id)
                                                     : store.email_set(args, id);
                    // An array is taken as a complete response, such as ["error",{...},"src"]. An
                    // object is wrapped first, so refused_creation goes out as
                    // ["Email/set",{...},"d"].
                    return JsonArray{answer.is_array() ? answer : JsonArray{method, answer, id}};
                });
        };
    };
    const Json refused_creation =
        parse(R"({"created":null,"notCreated":{"draft":{"type":"invalidProperties"}}})");
    // The cases follow the order of the steps in a send. The two sender cases need no script,
    // since the identity in the form is enough to make them fail. In the last two cases Email/set
    // is left to the store, so the message exists before its submission fails.
    const std::vector<Case> cases{
        {"session", "", [&] { mail.set_session_status(503); }, "HTTP status server error", false,
         0},
        {"sender outside the organization", "boss@elsewhere.test", nullptr,
         "sender identity outside organization domain", false, 2},
        {"sender without an identity", "nobody@example.test", nullptr,
         "sender identity does not match an authorized mailbox identity", false, 2},
        {"kept-attachment lookup", "",
         refuse("Email/get", "src", JsonArray{"error", JsonObject{{"type", "serverFail"}}, "src"}),
         "mail server rejected method Email/get", false, 3},
        {"upload", "",
         [&] {
             // 507 is the HTTP status for insufficient storage. The count stays at 3 because the
             // upload is not a JMAP API request and create-and-submit is not reached.
             mail.answer("/jmap/upload/acc1", RawAnswer{507, "{}", "application/json", {}});
         },
         "HTTP status server error", false, 3},
        {"creation refused", "", refuse("Email/set", "d", refused_creation),
         "message creation rejected", false, 4},
        {"submission refused", "",
         [&] {
             mail.on_method_responses(
                 "EmailSubmission/set", [](const Json&, const std::string& id) {
                     // The answer holds no response to an Email/set patch, because a submission
                     // that was not created triggers none. The message therefore keeps $draft and
                     // stays in mb-drafts.
                     return JsonArray{JsonArray{
                         "EmailSubmission/set",
                         JsonObject{
                             {"notCreated", JsonObject{{"submit", {{"type", "forbiddenFrom"}}}}}},
                         id}};
                 });
         },
         "submission rejected", true, 4},
        {"submission answered with an error", "",
         [&] {
             mail.on_method_responses(
                 "EmailSubmission/set", [](const Json&, const std::string& id) {
                     // Here the method as a whole fails, where the case above refuses one creation
                     // inside a method that succeeded. Both must end in the same 502.
                     return JsonArray{JsonArray{"error", JsonObject{{"type", "forbidden"}}, id}};
                 });
         },
         "mail server rejected method EmailSubmission/set", true, 4},
    };
    const std::string keep = R"([{"blob_id":"b-old","name":"old.pdf"}])";
    // With MAIL_DEBUG at 1 the cause chain goes to standard error. It is the way to tell the cases
    // apart, as they share one answer and one audit record.
    setenv("MAIL_DEBUG", "1", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: clearing removes the failure of the case before, installing puts the
        // store's own answers back, and the new failure is scripted on top of them further down.
        mail.clear_scripts();
        store.install(mail);
        seed_previous();
        // A snapshot of the whole message, so that any change to the draft is noticed and not just
        // its removal.
        const Json before = email("d1");
        if (c.script) c.script();
        audit.set();
        // Googletest allows one capture of standard error at a time, so it is ended right after
        // the request and before any check could leave the loop.
        testing::internal::CaptureStderr();
        const auto answer = post_form(km::send_attachments, Form()
                                                                .text("draft_id", "d1")
                                                                .text("identity_email", c.identity)
                                                                .text("to", "a@example.test")
                                                                .text("subject", "s")
                                                                .text("text", "t")
                                                                .text("keep_blobs", keep)
                                                                .file("f.bin", "F", "x/y"));
        const std::string debug = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer.status, 502u);
        EXPECT_EQ(answer.body, backend_error);
        // The text is searched for as a fragment, because what follows the cause may come from a
        // library.
        EXPECT_NE(debug.find("JMAP error: " + c.cause), std::string::npos) << debug;
        EXPECT_EQ(audit.since(), std::vector<std::string>{backend_record});
        EXPECT_EQ(api_bodies().size(), c.api_calls);
        // Below 3 the send stopped at the session or the sender, and by then no file may have been
        // stored on the mail server.
        if (c.api_calls < 3) {
            EXPECT_TRUE(uploads().empty());
        }

        EXPECT_EQ(email("d1"), before);
        EXPECT_TRUE(store.submissions().empty());
        EXPECT_TRUE(ids_in("mb-sent").empty());
        const auto drafts = ids_in("mb-drafts");
        // d1 is still there in each case, so a created message makes two. The test stops here on a
        // wrong count because drafts.back() is read next.
        ASSERT_EQ(drafts.size(), c.created ? 2u : 1u);
        if (c.created) {
            // The new message is listed after d1. Its keywords are still those it was created
            // with, so the user finds it as a draft.
            const Json left = email(drafts.back());
            EXPECT_EQ(km::write_json(left.at("keywords")), R"({"$draft":true,"$seen":true})");
        }
    }
    // The variable belongs to the whole test process and would change what later tests write to
    // standard error.
    unsetenv("MAIL_DEBUG");
}

// --- at most once ---------------------------------------------------------------------

// A connection that the mail server drops after reading the submission is a
// mail-server failure: the gateway answers the 502 and never sends the
// submission a second time (a repeated EmailSubmission is a message
// delivered twice).
TEST(SendAtMostOnce, SubmissionOnADroppedConnectionIsNotRepeated) {
    // Returning nullopt makes the server drop the connection after it has read the request. At
    // that point the client cannot know whether the submission was carried out.
    DroppingServer server([](const DroppingServer& self,
                             const DroppingServer::Seen& r) -> std::optional<std::string> {
        if (r.body.find("EmailSubmission/set") != std::string::npos) return std::nullopt;
        return self.default_answer(r);
    });
    auto client = km::UpstreamClient::create({std::chrono::milliseconds(5000), std::nullopt});
    ASSERT_TRUE(client);
    auto gateway = km::testing_support::gateway_from_env(
        *client, boost::urls::url(server.session_url()), "127.0.0.1:0", {"*@example.test"}, {},
        km::testing_support::fake_env({{"MAIL_ORG_DOMAIN", "example.test"}}));
    ASSERT_TRUE(gateway) << gateway.error().joined();
    // The App is built by hand and send_draft is called directly, so nothing but the send and its
    // client can be the source of a repeated request.
    const km::App app{km::Credential::password(km::SecretString("pw")),
                      boost::urls::url(server.session_url()),
                      "user@example.test",
                      {"*@example.test"},
                      *client,
                      {}};
    km::Draft draft;
    draft.to = "a@example.test";
    draft.subject = "once";
    draft.text = "only once";
    const auto sent = keldmarch_test::run_task(km::send_draft(**gateway, app, draft, {}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().http_status, 502);
    // A request lost on a reused connection is one that HTTP clients often repeat by themselves.
    // The count is taken at the server, so a retry at any layer would show.
    EXPECT_EQ(server.count("EmailSubmission/set"), 1u);
    // The session, Mailbox/get, Identity/get and the submission went over one
    // connection, which the submission's drop ended.
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
