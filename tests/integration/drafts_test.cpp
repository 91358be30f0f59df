// Saving, replacing and discarding drafts against the fake mail store: what
// each request sends, what the store holds afterwards, and the audit records.
#include "mail/drafts.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <string>
#include <vector>

#include "mail/compose_routes.hpp"
#include "support/answers.hpp"
#include "support/compose_fixture.hpp"
#include "support/gateway_harness.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::backend_error;
using keldmarch_test::backend_record;
using keldmarch_test::ComposeFixture;
using keldmarch_test::FakeMailServer;
using keldmarch_test::Form;
using keldmarch_test::GatewayHarness;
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

// The sender is expected with its display name here. When the requested sender cannot be resolved,
// the stored "from" has only the address, so the two outcomes can be told apart.
const std::string user_from = R"([{"email":"user@example.test","name":"Test User"}])";

// Builds the exact text expected for the flag check that comes before a draft is destroyed. The
// call id tells the two users apart: "old" when a save looks at the version it replaces, "chk"
// when a discard looks at its target. The comparison is on text, so member order and spacing
// count, and the id is spliced in unescaped.
std::string read_flags(const std::string& id, const std::string& call_id) {
    return jmap_body(R"([["Email/get",{"accountId":"acc1","ids":[")" + id +
                     R"("],"properties":["id","mailboxIds","keywords"]},")" + call_id + R"("]])");
}

// Expected text of the request that destroys a replaced draft. "ifInState" makes the destruction
// conditional: JMAP refuses the whole Email/set when the account's mail state is no longer the one
// named. The call id "retire" is also what the scripts below use to single this request out.
std::string retire_of(const std::string& id, const std::string& state) {
    return jmap_body(R"([["Email/set",{"accountId":"acc1","destroy":[")" + id +
                     R"("],"ifInState":")" + state + R"("},"retire"]])");
}

// Throws on malformed JSON, so a typing mistake in a test's literal ends that test rather than
// passing as an empty value.
Json parse(const std::string& text) {
    return boost::json::parse(text);
}

using Drafts = ComposeFixture;

// --- saving -------------------------------------------------------------------

TEST_F(Drafts, FirstSaveStoresTheDraftAsWrittenAndRetiresNothing) {
    // "unknown" is a member the route does not use, and it must be ignored rather than refused.
    // Empty "to" and "text" are acceptable in a draft, but both have to be present in the JSON
    // form.
    const auto answer =
        post(km::save_draft, R"({"to":"","subject":"  Hi  ","text":"","unknown":1})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, R"({"id":"created-1","previousDraftRetained":false,"saved":true})");
    // The whole list is compared, so an extra request fails the test too. With no "draft_id" there
    // is neither a "src" read for attachments nor an "old" read for retiring: just the mailbox,
    // the identity and the creation.
    EXPECT_EQ(api_bodies(),
              (std::vector<std::string>{
                  mailbox_get_request, identity_get_request,
                  jmap_body(R"([["Email/set",{"accountId":"acc1","create":{"draft":{)"
                            R"("bodyStructure":{"partId":"text","type":"text/plain"},)"
                            R"("bodyValues":{"text":{"value":""}},"from":)" +
                            user_from +
                            R"(,"keywords":{"$draft":true,"$seen":true},)"
                            R"("mailboxIds":{"mb-drafts":true},"subject":"  Hi  ","to":[]}}},)"
                            R"("set"]])")}));
    const Json stored = email("created-1");
    // The spaces around the subject must survive, since trimming would change what the user wrote.
    EXPECT_EQ(stored.at("subject"), "  Hi  ");
    EXPECT_EQ(km::write_json(stored.at("mailboxIds")), R"({"mb-drafts":true})");
    EXPECT_EQ(km::write_json(stored.at("keywords")), R"({"$draft":true,"$seen":true})");
    EXPECT_TRUE(audit.since().empty());
}

TEST_F(Drafts, ReplacingRetiresThePreviousVersionAfterTheNewOneExists) {
    seed_previous();
    // Worked out before the save, because the save itself makes the change being counted. The
    // "old" read follows the creation, so the state it reports already includes the new draft; a
    // state taken earlier would make the server refuse the retirement.
    const std::string state = state_after(1);  // after the creation
    // The kept attachment is sent with a blank name, " ", which must not become its name: the one
    // from the previous draft, "old.pdf", is used in its place.
    const auto answer =
        post(km::save_draft, R"({"draft_id":"d1","to":"a@example.test, b@example.test",)"
                             R"("cc":"c@example.test","subject":"New","text":"new text",)"
                             R"("reply":"orig@example.test",)"
                             R"("keep_blobs":[{"blob_id":"b-old","name":" "}]})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, R"({"id":"created-1","previousDraftRetained":false,"saved":true})");
    const auto bodies = api_bodies();
    ASSERT_EQ(bodies.size(), 6u);
    // This read supplies what the request leaves out about the kept blob: its type, and its name
    // when the given one is blank. It has to precede the creation, which needs both.
    EXPECT_EQ(bodies[2], jmap_body(R"([["Email/get",{"accountId":"acc1","ids":["d1"],)"
                                   R"("properties":["id","attachments"]},"src"]])"));
    // One "reply" address fills both "inReplyTo" and "references". The comma-separated "to"
    // becomes two entries with the space after the comma removed. The attachment makes the body
    // multipart/mixed, where a draft without files is a single text/plain part.
    EXPECT_EQ(
        bodies[3],
        jmap_body(R"([["Email/set",{"accountId":"acc1","create":{"draft":{"bodyStructure":)"
                  R"({"subParts":[{"partId":"text","type":"text/plain"},{"blobId":"b-old",)"
                  R"("disposition":"attachment","name":"old.pdf","type":"application/pdf"}],)"
                  R"("type":"multipart/mixed"},"bodyValues":{"text":{"value":"new text"}},)"
                  R"("cc":[{"email":"c@example.test"}],"from":)" +
                  user_from +
                  R"(,"inReplyTo":["orig@example.test"],)"
                  R"("keywords":{"$draft":true,"$seen":true},"mailboxIds":{"mb-drafts":true},)"
                  R"("references":["orig@example.test"],"subject":"New",)"
                  R"("to":[{"email":"a@example.test"},{"email":"b@example.test"}]}}},"set"]])"));
    // The position matters as much as the text: index 4 comes after the creation at index 3, so
    // the previous version is not even examined for retirement until its replacement exists.
    EXPECT_EQ(bodies[4], read_flags("d1", "old"));
    EXPECT_EQ(bodies[5], retire_of("d1", state));

    // The store gives a null value for a message that is gone, which is how these tests recognise
    // a destroyed draft.
    EXPECT_TRUE(email("d1").is_null());
    EXPECT_EQ(ids_in("mb-drafts"), std::vector<std::string>{"created-1"});
    const Json created = email("created-1");
    const auto& attachments = created.at("attachments").as_array();
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].at("blobId"), "b-old");
    EXPECT_EQ(attachments[0].at("name"), "old.pdf");
    EXPECT_TRUE(audit.since().empty());
}

// Every doubt keeps the previous version: it stays beside the new one, the
// answer says so, and one "draft.cleanup" record is written.
TEST_F(Drafts, PreviousVersionIsKeptWhenItIsNoLongerADraftOrChangedMeanwhile) {
    const Json in_drafts = parse(R"({"mb-drafts":true})");
    // One way in which the previous version fails to qualify for destruction, or its destruction
    // fails. "keywords" and "mailboxes" describe the seeded d1. An empty "script" leaves the
    // store's own behaviour in place. "retire_sent" is false where the "old" read already settles
    // the matter.
    struct Case {
        std::string what;
        Json keywords;
        Json mailboxes;
        std::function<void()> script;  // more of the mail server's behaviour
        bool retire_sent;
    };
    // The first three rows show that retiring needs both conditions at once: "$draft" set to the
    // boolean true, and membership of the Drafts mailbox. The string "yes" does not count as true.
    // Discarding is looser and takes either condition alone.
    const std::vector<Case> cases{
        {"no $draft keyword", parse(R"({"$seen":true})"), in_drafts, nullptr, false},
        {"$draft outside Drafts", parse(R"({"$draft":true})"), parse(R"({"mb-inbox":true})"),
         nullptr, false},
        {"$draft not true", parse(R"({"$draft":"yes"})"), in_drafts, nullptr, false},
        {"the account changed between reading and retiring", parse(R"({"$draft":true})"), in_drafts,
         [&] {
             // The order inside this handler creates the race. The answer is built first and so
             // carries the old state; then another message is changed, which moves the account on.
             // The retirement that follows names a state that has passed, although d1 itself was
             // not touched.
             mail.on_method_responses("Email/get", [&](const Json& args, const std::string& id) {
                 auto out = store.email_get(args, id);
                 // Limited to the "old" call, so the change falls exactly between the reading and
                 // the retirement.
                 if (id == "old")
                     (void)store.email_set(
                         parse(R"({"accountId":"acc1","update":{"in1":{"keywords/$seen":true}}})"),
                         "elsewhere");
                 return out;
             });
         },
         true},
        {"the destruction refused", parse(R"({"$draft":true})"), in_drafts,
         [&] {
             // The creation is an Email/set as well, so it is passed on to the store and only the
             // "retire" call gets the refusal. Refusing both would test a failed save instead.
             mail.on_method_responses("Email/set", [&](const Json& args, const std::string& id) {
                 if (id != "retire") return store.email_set(args, id);
                 return JsonArray{JsonArray{
                     "Email/set",
                     JsonObject{{"destroyed", nullptr},
                                {"notDestroyed", JsonObject{{"d1", {{"type", "forbidden"}}}}}},
                     id}};
             });
         },
         true},
        {"the destruction not confirmed", parse(R"({"$draft":true})"), in_drafts,
         [&] {
             // Here the server reports no error, but d1 is missing from "destroyed". Silence is
             // not taken as success, so the draft counts as retained.
             mail.on_method_responses("Email/set", [&](const Json& args, const std::string& id) {
                 if (id != "retire") return store.email_set(args, id);
                 return JsonArray{
                     JsonArray{"Email/set", JsonObject{{"destroyed", JsonArray{}}}, id}};
             });
         },
         true},
        {"the reading failed", parse(R"({"$draft":true})"), in_drafts,
         [&] {
             // A failed read leaves the flags unknown, so no destruction is attempted. The save
             // still answers 200 because the new draft already exists.
             mail.on_method_responses("Email/get", [&](const Json& args, const std::string& id) {
                 if (id != "old") return store.email_get(args, id);
                 return JsonArray{JsonArray{"error", JsonObject{{"type", "serverFail"}}, id}};
             });
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Installed again for each case because the scripts take over Email/get or Email/set, and
        // one case's behaviour must not answer for the next. The case's own script therefore has
        // to come after this call.
        store.install(mail);
        seed_previous(
            JsonObject{{"id", "d1"}, {"mailboxIds", c.mailboxes}, {"keywords", c.keywords}});
        if (c.script) c.script();
        // Starts a fresh stretch of the audit trail, so the check below sees the one record of
        // this case and not those of earlier ones.
        audit.set();
        const auto answer =
            post(km::save_draft, R"({"draft_id":"d1","to":"","subject":"s","text":"t"})");
        ASSERT_EQ(answer.status, 200u) << answer.body;
        // The last id in Drafts is the new draft in each case. Usually d1 stands before it; in the
        // "$draft outside Drafts" case d1 is in the inbox and the new draft is there alone.
        EXPECT_EQ(answer.body, R"({"id":")" + ids_in("mb-drafts").back() +
                                   R"(","previousDraftRetained":true,"saved":true})");
        EXPECT_FALSE(email("d1").is_null());
        const auto bodies = api_bodies();
        // Four requests are the mailbox, the identity, the creation and the "old" read; the
        // retirement makes five. No "src" read appears because the request keeps no attachments.
        EXPECT_EQ(bodies.size(), c.retire_sent ? 5u : 4u);
        EXPECT_EQ(bodies.back().find("\"retire\"") != std::string::npos, c.retire_sent);
        EXPECT_EQ(audit.since(), std::vector<std::string>{retained_record});
    }
}

TEST_F(Drafts, ReplacingADraftThatIsGoneRetiresNothingAndSaysSo) {
    seed_previous();
    const auto answer =
        post(km::save_draft, R"({"draft_id":"gone","to":"","subject":"s","text":"t"})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    // "previousDraftRetained" is false although nothing was destroyed: it tells the user whether
    // an old copy remains, and here there is none.
    EXPECT_EQ(answer.body, R"({"id":"created-1","previousDraftRetained":false,"saved":true})");
    // The read being the last request proves that no retirement followed it.
    EXPECT_EQ(api_bodies().back(), read_flags("gone", "old"));
    // d1 is in the store but was not named by the request, so it must be left alone.
    EXPECT_FALSE(email("d1").is_null());
    EXPECT_TRUE(audit.since().empty());
}

// A draft stores what the user wrote: a sender that cannot be used for
// sending still saves, from the login address alone, without any record.
TEST_F(Drafts, SenderThatCannotBeResolvedSavesFromTheLoginAddress) {
    // One address lies outside the user's domain and the other inside it, and both must lead to
    // the same fallback.
    for (const std::string sender : {"boss@elsewhere.test", "nobody@example.test"}) {
        SCOPED_TRACE(sender);
        mail.clear_requests();
        const auto answer = post(km::save_draft, R"({"identity_email":")" + sender +
                                                     R"(","to":"","subject":"s","text":"t"})");
        ASSERT_EQ(answer.status, 200u) << answer.body;
        // The id is taken from the answer because each pass creates another draft, so "created-1"
        // would not fit the second one.
        const auto id = std::string(boost::json::parse(answer.body).at("id").as_string());
        EXPECT_EQ(km::write_json(email(id).at("from")), R"([{"email":"user@example.test"}])");
    }
    EXPECT_TRUE(audit.since().empty());
}

TEST_F(Drafts, FormWithKeptAndNewFiles) {
    seed_previous();
    // The form leaves out "to", which this route accepts, while the JSON route refuses a body
    // without "subject". The first file name carries a Windows path, the second file is empty, and
    // its type has a parameter; each of these is checked below.
    const Form form = Form()
                          .text("draft_id", "d1")
                          .text("subject", "With files")
                          .text("text", "see attached")
                          .text("keep_blobs", R"([{"blob_id":"b-old","name":"renamed.pdf"}])")
                          .file("C:\\Users\\me\\photo.png", "PNGDATA", "image/png")
                          .file("notes.txt", "", "text/plain; charset=utf-8");
    const auto answer = post_form(km::save_draft_attachments, form);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, R"({"id":"created-1","previousDraftRetained":false,"saved":true})");

    // The empty file is uploaded like the other one, and uploads follow the order of the form. A
    // type with a parameter, "text/plain; charset=utf-8", is sent as application/octet-stream,
    // while plain "image/png" passes unchanged.
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, "PNGDATA");
    EXPECT_EQ(sent[0].header("Content-Type"), "image/png");
    EXPECT_EQ(sent[1].body, "");
    EXPECT_EQ(sent[1].header("Content-Type"), "application/octet-stream");
    const Json stored = email("created-1");
    // The missing "to" field is stored as an empty list, the same as an empty string in JSON.
    EXPECT_EQ(km::write_json(stored.at("to")), "[]");
    std::vector<std::string> parts;
    for (const auto& a : stored.at("attachments").as_array())
        parts.push_back(std::string(a.at("blobId").as_string()) + " " +
                        std::string(a.at("name").as_string()) + " " +
                        std::string(a.at("type").as_string()));
    // Kept attachments come first, then the new files in form order. "renamed.pdf" replaces the
    // old name while the type still comes from the previous draft, and "C:\Users\me\photo.png" is
    // cut down to its last component.
    EXPECT_EQ(parts, (std::vector<std::string>{"b-old renamed.pdf application/pdf",
                                               "B1 photo.png image/png",
                                               "B2 notes.txt application/octet-stream"}));
    EXPECT_TRUE(email("d1").is_null());
}

// Nothing reaches the mail server before the request has passed its checks.
TEST_F(Drafts, RefusedRequestsSendNothing) {
    struct Case {
        std::string what;
        std::function<km::Answer()> request;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases{
        {"JSON without subject", [&] { return post(km::save_draft, R"({"to":"","text":"t"})"); },
         400, "Failed to deserialize the JSON body"},
        {"invalid field",
         [&] { return post(km::save_draft, R"({"to":"","subject":"a\nb","text":"t"})"); }, 400,
         R"({"error":"Draft contains invalid fields."})"},
        {"bad recipient",
         [&] { return post(km::save_draft, R"({"to":"x","subject":"s","text":"t"})"); }, 400,
         R"({"error":"Enter valid comma-separated email addresses (up to 50)."})"},
        {"form field of another name",
         [&] {
             // Field names are case-sensitive, so "Subject" is unsupported. A valid file comes
             // before it, and the zero request count at the end shows that the file was not
             // uploaded while the rest of the form was still being read.
             return post_form(km::save_draft_attachments,
                              Form().file("a.png", "x", "image/png").text("Subject", "s"));
         },
         400, R"({"error":"Message form contains an unsupported field."})"},
        {"no form", [&] { return post(km::save_draft_attachments, "{}"); }, 400,
         "Failed to read the multipart/form-data body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = c.request();
        EXPECT_EQ(answer.status, c.status);
        // Matched as a prefix, because the plain-text refusals may go on with details of the parse
        // error.
        EXPECT_TRUE(answer.body.starts_with(c.body)) << answer.body;
    }
    // Checked once after the loop, so it covers the five cases together; a request sent by one of
    // them fails the test.
    EXPECT_EQ(mail.request_count(), 0u);
    EXPECT_TRUE(audit.since().empty());
}

// A save that fails leaves the previous version as it was: it is retired only
// after the new one exists.
TEST_F(Drafts, FailedSaveLeavesThePreviousVersion) {
    // Declared outside the table because the upload script counts into it by reference and the
    // count is read again after the loop.
    int uploads_seen = 0;
    struct Case {
        std::string what;
        std::function<void()> script;
    };
    const std::vector<Case> cases{
        {"session refused", [&] { mail.set_session_status(500); }},
        {"kept-attachment lookup fails",
         [&] {
             // The first Email/get of a save with kept attachments is the "src" lookup, so the
             // failure comes before an upload or creation.
             mail.on_method_responses("Email/get", [](const Json&, const std::string& id) {
                 return JsonArray{JsonArray{"error", JsonObject{{"type", "serverFail"}}, id}};
             });
         }},
        {"second upload fails",
         [&] {
             // The first upload gets a blob id and the second a 500, so the save stops halfway
             // through its files. The count is checked at the end of the test: 2 means both files
             // were tried, and that this script did not go on answering in the case after it.
             uploads_seen = 0;
             mail.answer("/jmap/upload/acc1", [&](const RecordedRequest&) {
                 if (++uploads_seen == 2) return RawAnswer{500, "{}", "application/json", {}};
                 return RawAnswer{201, R"({"blobId":"up-1"})", "application/json", {}};
             });
         }},
        {"creation refused",
         [&] {
             // The request itself succeeds but the draft is listed under "notCreated". That must
             // count as a failed save, just like a transport error.
             mail.on_method_responses("Email/set", [](const Json&, const std::string& id) {
                 return JsonArray{JsonArray{
                     "Email/set",
                     JsonObject{{"created", nullptr},
                                {"notCreated", JsonObject{{"draft", {{"type", "overQuota"}}}}}},
                     id}};
             });
         }},
    };
    // One form serves all the cases, so it has to reach each failing step: a kept blob to cause
    // the lookup, and two files so that there is a second upload to fail.
    const Form form = Form()
                          .text("draft_id", "d1")
                          .text("subject", "s")
                          .text("keep_blobs", R"([{"blob_id":"b-old","name":"a.pdf"}])")
                          .file("one.bin", "1", "application/octet-stream")
                          .file("two.bin", "2", "application/octet-stream");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before the store is installed again, since the session status and the upload
        // answer are set separately from the method handlers and must not carry over to the next
        // case.
        mail.clear_scripts();
        store.install(mail);
        seed_previous();
        // A snapshot of the whole message, so the comparison after the save catches a changed
        // field as well as a missing draft.
        const Json before = email("d1");
        c.script();
        audit.set();
        const auto answer = post_form(km::save_draft_attachments, form);
        EXPECT_EQ(answer.status, 502u);
        EXPECT_EQ(answer.body, backend_error);
        EXPECT_EQ(email("d1"), before);
        EXPECT_EQ(ids_in("mb-drafts"), std::vector<std::string>{"d1"});
        // The "old" read opens the retirement, so its absence shows that the failed save never got
        // that far.
        for (const auto& body : api_bodies()) EXPECT_EQ(body.find("\"old\""), std::string::npos);
        EXPECT_EQ(audit.since(), std::vector<std::string>{backend_record});
    }
    // The upload that went through stays on the mail server, referenced by nothing.
    EXPECT_EQ(uploads_seen, 2);
}

// --- discarding -----------------------------------------------------------------

TEST_F(Drafts, DiscardTakesDraftsByKeywordOrMailbox) {
    // The four messages separate the two conditions: "kw" has only the keyword, "box" only the
    // mailbox, "plain" neither, and "false" has the keyword present but set to false, which must
    // not count.
    seed_emails(parse(R"([
        {"id":"kw","mailboxIds":{"mb-inbox":true},"keywords":{"$draft":true}},
        {"id":"box","mailboxIds":{"mb-drafts":true}},
        {"id":"plain","mailboxIds":{"mb-inbox":true},"keywords":{"$seen":true}},
        {"id":"false","mailboxIds":{"mb-inbox":true},"keywords":{"$draft":false}}])"));
    struct Case {
        std::string id;
        unsigned status;
        std::string body;
        bool destroyed;
    };
    const std::vector<Case> cases{
        {"kw", 200, R"({"deleted":true})", true},
        {"box", 200, R"({"deleted":true})", true},
        {"plain", 403, R"({"error":"Only draft messages can be discarded here."})", false},
        {"false", 403, R"({"error":"Only draft messages can be discarded here."})", false},
        {"unknown", 404, R"({"error":"Draft not found."})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        mail.clear_requests();
        const auto answer = post(km::delete_draft, R"({"id":")" + c.id + R"(","other":true})");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        // A discard needs the mailbox list to know which id is Drafts, and the flags of the
        // target. It does not look up an identity. For a refused or unknown id these two requests
        // are the complete list.
        std::vector<std::string> expected{mailbox_get_request, read_flags(c.id, "chk")};
        // Unlike the retirement after a save, this destruction carries no "ifInState": an
        // unrelated change in the account does not stop a discard the user asked for.
        if (c.destroyed)
            expected.push_back(jmap_body(R"([["Email/set",{"accountId":"acc1","destroy":[")" +
                                         c.id + R"("]},"del"]])"));
        EXPECT_EQ(api_bodies(), expected);
        // "unknown" was never in the store, so whether it is null afterwards says nothing about
        // the discard.
        if (c.status != 404u) {
            EXPECT_EQ(email(c.id).is_null(), c.destroyed);
        }
    }
    EXPECT_EQ(ids_in("mb-inbox"), (std::vector<std::string>{"plain", "false"}));
    EXPECT_TRUE(audit.since().empty());
}

TEST_F(Drafts, DiscardRefusesABadIdBeforeAnythingIsSent) {
    // The refused ids are an empty one, one of 513 characters and one containing a control
    // character. The literals are wrapped in std::string because a braced list in a range-for
    // needs elements of a single type.
    for (const std::string& body :
         {std::string(R"({"id":""})"), R"({"id":")" + std::string(513, 'x') + R"("})",
          std::string(R"({"id":"a\u0007b"})")}) {
        const auto answer = post(km::delete_draft, body);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.body, R"({"error":"Invalid draft ID."})");
    }
    EXPECT_EQ(post(km::delete_draft, R"({"ids":"x"})").status, 400u);  // the framework's
    EXPECT_EQ(mail.request_count(), 0u);
}

// Without a Drafts mailbox only the keyword counts, and none is created.
TEST_F(Drafts, DiscardWithoutADraftsMailboxCreatesNone) {
    // The second argument replaces the default mailboxes with an inbox alone, so no message can
    // qualify by its mailbox.
    seed_emails(parse(R"([{"id":"kw","mailboxIds":{"in":true},"keywords":{"$draft":true}},
                          {"id":"other","mailboxIds":{"in":true}}])"),
                parse(R"([{"id":"in","name":"Inbox","role":"inbox"}])"));
    EXPECT_EQ(post(km::delete_draft, R"({"id":"other"})").status, 403u);
    EXPECT_EQ(post(km::delete_draft, R"({"id":"kw"})").body, R"({"deleted":true})");
    // The lookup must not fall back to creating the missing mailbox: no Mailbox/set is sent, and
    // the store still holds one mailbox at the end.
    for (const auto& body : api_bodies()) EXPECT_EQ(body.find("Mailbox/set"), std::string::npos);
    EXPECT_EQ(store.contents().at("mailboxes").as_array().size(), 1u);
}

// A discard counts only when the mail server confirms it: an answer that does
// not list the id under "destroyed" is a failure, never "deleted".
TEST_F(Drafts, DiscardTheServerDidNotConfirmIsAFailure) {
    seed_previous();
    // Four answers that do not confirm d1: an explicit refusal, an empty list, a list naming
    // another message, and an object with neither member.
    const std::vector<JsonObject> answers{
        {{"destroyed", nullptr}, {"notDestroyed", JsonObject{{"d1", {{"type", "forbidden"}}}}}},
        {{"destroyed", JsonArray{}}, {"notDestroyed", nullptr}},
        {{"destroyed", JsonArray{"other"}}},
        {},
    };
    for (const auto& set_answer : answers) {
        SCOPED_TRACE(km::write_json(set_answer));
        // The handler answers without calling the store, so d1 is still there after each pass and
        // one seeding is enough for the loop.
        mail.on_method_responses("Email/set", [&](const Json&, const std::string& id) {
            return JsonArray{JsonArray{"Email/set", set_answer, id}};
        });
        audit.set();
        const auto answer = post(km::delete_draft, R"({"id":"d1"})");
        EXPECT_EQ(answer.status, 502u);
        EXPECT_EQ(answer.body, backend_error);
        EXPECT_EQ(audit.since(), std::vector<std::string>{backend_record});
    }
}

// --- the forms through the whole gateway ------------------------------------------

// A form that goes past the request-body limit fails the part being read at
// the cut with the form reader's own answer, on both form routes; a JSON body
// past it is still the framework's 413.
TEST(ComposeForms, FormPastTheBodyLimitFailsThePartInProgress) {
    FakeMailServer mail;
    mail.start();
    auto env = GatewayHarness::fixed_lab_env(mail);
    // The body limit is derived from the attachment total plus 1 MiB, so a total of 10 gives 10 +
    // 1,048,576 = 1,048,586 bytes.
    env["MAIL_MAX_ATTACHMENT_BYTES"] = "10";
    env["MAIL_MAX_TOTAL_ATTACHMENT_BYTES"] = "10";
    GatewayHarness gw(env);
    ASSERT_TRUE(gw.started()) << gw.error();
    // The content of this one part already equals the limit. The "to" part and the multipart
    // framing before it push its end past the cut, so the cut falls inside this part and decides
    // which error is given.
    const std::string past_limit(1'048'586, 'x');  // the limit: 10 + 1 MiB
    const std::vector<std::pair<std::string, std::string>> form_type{
        {"Content-Type", Form::content_type()}};
    // The two forms differ only in the kind of the last part: a file in progress gives the
    // attachment message, a text field the message-form one.
    const Form in_file = Form().text("to", "a@example.test").file("big.bin", past_limit, "x/y");
    const Form in_text = Form().text("to", "a@example.test").text("text", past_limit);
    for (const char* path : {"/api/drafts/attachments", "/api/send/attachments"}) {
        SCOPED_TRACE(path);
        auto file = gw.request("POST", path, form_type, in_file.body());
        EXPECT_EQ(file.status, 400);
        EXPECT_EQ(file.body, R"({"error":"Could not read an attachment."})");
        auto text = gw.request("POST", path, form_type, in_text.body());
        EXPECT_EQ(text.status, 400);
        EXPECT_EQ(text.body, R"({"error":"Could not read the message form."})");
        // The early refusal must still carry the gateway's security headers.
        EXPECT_TRUE(text.header("content-security-policy"));
    }
    // One byte past the limit. The body is only spaces, which is not valid JSON, so a 413 shows
    // that the size was judged before parsing.
    EXPECT_EQ(gw.post_json("/api/drafts", std::string(1'048'587, ' ')).status, 413);
    EXPECT_EQ(mail.request_count(), 0u);
}

// The five compose routes are behind the sign-in gate.
TEST(ComposeForms, RoutesNeedASignedInUser) {
    FakeMailServer mail;
    mail.start();
    // Uses lab_env, where a request without a sign-in is refused. The limit test above uses
    // fixed_lab_env because its requests have to get as far as the form reader.
    GatewayHarness gw(GatewayHarness::lab_env(mail));
    ASSERT_TRUE(gw.started()) << gw.error();
    for (const char* path : {"/api/drafts", "/api/drafts/attachments", "/api/drafts/delete",
                             "/api/send", "/api/send/attachments"}) {
        // The same JSON goes to the form routes as well, where it would otherwise be refused with
        // 400 for not being multipart. Getting 401 there shows that the gate answers before the
        // body is looked at.
        const auto answer = gw.post_json(path, R"({"id":"x","to":"","subject":"s","text":"t"})");
        EXPECT_EQ(answer.status, 401) << path;
        EXPECT_EQ(answer.body, R"({"error":"Sign in to your organization."})") << path;
    }
    EXPECT_EQ(mail.request_count(), 0u);
}

}  // namespace
