// GET /api/submissions against the fake mail server: the exact submission
// and Email/get requests, the rows newest first with their recipients and
// states, the query checks before anything is sent, and which failures are
// the 502, which an unsupported answer, and which only cost the subjects.
#include "diagnostics/submissions.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>

#include "core/text.hpp"
#include "support/answers.hpp"
#include "support/diagnostics_fixture.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::backend_error;
using keldmarch_test::DiagnosticsFixture;
using km::Json;
using km::JsonArray;
using km::JsonObject;

namespace {

// The refusals of the session or submission request tested below must leave exactly this one audit
// entry.
const std::string backend_audit = "jmap.upstream/error/JMAP call failed";
// The tail of a request body: its last brace closes the object that submission_request opens, so
// it can only stand at the end.
const std::string submission_using =
    R"("using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail","urn:ietf:params:jmap:submission"]})";
// Stands in for NOTE in the expected answer of the first test.
const std::string handoff_note =
    "Submitted or 250 Queued indicates server handoff; inspect per-recipient SMTP replies for "
    "deferred (4xx) or rejected (5xx) outcomes.";

// The whole submission request for this filter and limit.
std::string submission_request(const std::string& filter, int limit) {
    // The filter is pasted in as it is, so it must already be JSON, such as {} or
    // {"emailIds":["M1"]}. The tests compare the body as one string, so key order and spacing
    // count too. The "#ids" reference makes the get take its ids from the result of call "sq",
    // which lets one HTTP request carry both calls.
    return R"({"methodCalls":[["EmailSubmission/query",{"accountId":"acc1","filter":)" + filter +
           R"(,"limit":)" + std::to_string(limit) +
           R"(},"sq"],["EmailSubmission/get",{"#ids":{"name":"EmailSubmission/query","path":"/ids","resultOf":"sq"},"accountId":"acc1","properties":["id","identityId","emailId","threadId","envelope","sendAt","undoStatus","deliveryStatus"]},"sg"]],)" +
           submission_using;
}

// `text` written as the gateway writes JSON.
std::string normalized(std::string_view text) {
    // Parsing and writing again removes the layout of the literals, so an expected answer may be
    // spread over lines. The parse throws on malformed JSON, so placeholders must be replaced
    // first.
    return km::write_json(boost::json::parse(text));
}

// Sets up what the fake mail server answers per JMAP method. The handlers ignore their arguments,
// so a test decides freely which records come back, including malformed ones.
class Submissions : public DiagnosticsFixture {
  protected:
    // EmailSubmission/query and /get answer these records.
    void records(JsonArray list) {
        // The query names no ids while the get still returns records, so the rows in these tests
        // come from the get's list alone.
        mail.on_method("EmailSubmission/query", [](const Json&, const std::string&) {
            return JsonObject{{"ids", JsonArray{}}, {"queryState", "q1"}};
        });
        // The list is captured by value because the handler runs after records() has returned.
        mail.on_method("EmailSubmission/get", [list](const Json&, const std::string&) {
            return JsonObject{{"list", list}, {"notFound", JsonArray{}}, {"state", "s1"}};
        });
    }
    // Email/get answers this list.
    void messages(JsonArray list) {
        // The ids asked for are not looked at, so the answer can hold duplicates, leave out a
        // message or carry an id that is no string.
        mail.on_method("Email/get", [list](const Json&, const std::string&) {
            return JsonObject{{"list", list}, {"notFound", JsonArray{}}, {"state", "e1"}};
        });
    }
};

// Rows are sorted by sendAt before the subjects are looked up, which is why Email/get asks in row
// order. S3 (2 March) leads, S1 and S4 share a time and keep their list order, then S5. S2, the
// bare 7 and S6 have no string sendAt and follow last, in list order.
TEST_F(Submissions, RowsNewestFirstWithRecipientsFromStatusOrEnvelope) {
    // An object in deliveryStatus decides the recipients even when it is empty: S3 gets none
    // although its envelope names cy. S2 has no deliveryStatus, so its envelope counts: the
    // address 5 is dropped and dee appears once. The 7 still yields a row, filled with defaults.
    records(boost::json::parse(R"([
        {"id": "S1", "emailId": "M1", "sendAt": "2025-03-01T09:00:00Z", "undoStatus": "final",
         "envelope": {"mailFrom": {"email": "alias@example.test"}},
         "deliveryStatus": {
             "bob@example.net": {"delivered": "yes", "displayed": "no", "smtpReply": "250 OK"},
             "amy@example.net": {"delivered": "unknown",
                                 "smtpReply": "Code: 550 5.1.1 no such user"}}},
        {"id": "S2", "emailId": "M2",
         "envelope": {"rcptTo": [{"email": "cy@example.net"}, {"email": 5}, "dee@example.net",
                                 {"email": "dee@example.net"}]}},
        {"id": "S3", "emailId": "M1", "sendAt": "2025-03-02T10:00:00Z", "deliveryStatus": {},
         "envelope": {"rcptTo": [{"email": "cy@example.net"}]}},
        {"id": "S4", "emailId": 42, "sendAt": "2025-03-01T09:00:00Z",
         "deliveryStatus": {"eve@example.net": {"delivered": "queued",
                                                "smtpReply": "421 try later"}}},
        7,
        {"id": "S5", "emailId": "M3", "sendAt": "2025-02-01T08:00:00Z",
         "deliveryStatus": {"fay@example.net": {"delivered": "yes"},
                            "gus@example.net": "not an object"}},
        {"id": "S6", "emailId": "M4", "sendAt": 20250101,
         "deliveryStatus": {"hal@example.net": {"delivered": "yes", "smtpReply": "250 OK"}}}
    ])")
                .as_array());
    // M1 comes twice and the later entry gives the subject. Only the first element of a messageId
    // list is used; an empty list or a string gives null. M4 is left out on purpose, to tell an
    // unknown message from M2, which is known but has no subject.
    messages(boost::json::parse(R"([
        {"id": "M1", "subject": "Old"},
        {"id": "M1", "subject": "Quarterly report", "messageId": ["q1@example.test", "x"]},
        {"id": "M2", "messageId": []},
        {"id": "M3", "subject": "", "messageId": "not a list"},
        {"id": 9, "subject": "no string id"}
    ])")
                 .as_array());

    const auto answer = get(km::diagnostics::submissions, "");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto sent = api_bodies();
    // Stops the test here on a wrong count, since the lines below index into the list.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], submission_request("{}", 25));
    // The ids in the rows' order, duplicates kept; only string ids.
    EXPECT_EQ(
        sent[1],
        R"({"methodCalls":[["Email/get",{"accountId":"acc1","ids":["M1","M1","M3","M2","M4"],"properties":["id","subject","to","receivedAt","messageId"]},"eg"]],"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]})");

    // One recipient can set the overall state: S1 has a 250 and a 550 and is "failed", S5 has one
    // delivered and one without news and is "queued". No recipients at all gives "submitted".
    // Recipients come out by address, amy before bob, though S1 lists bob first. S6 keeps its
    // numeric sendAt in the answer even though it sorts as undated. An empty subject, as in S5,
    // stays empty and gets no substitute text.
    std::string expected = R"J({"note": "NOTE", "supported": true,
        "submissions": [
          {"emailId": "M1", "id": "S3", "mailFrom": "user@example.test",
           "messageId": "q1@example.test", "overall": "submitted", "recipients": [],
           "sendAt": "2025-03-02T10:00:00Z", "subject": "Quarterly report", "undoStatus": null},
          {"emailId": "M1", "id": "S1", "mailFrom": "alias@example.test",
           "messageId": "q1@example.test", "overall": "failed",
           "recipients": [
             {"delivered": "unknown", "displayed": "unknown", "email": "amy@example.net",
              "smtpReply": "Code: 550 5.1.1 no such user", "state": "failed"},
             {"delivered": "yes", "displayed": "no", "email": "bob@example.net",
              "smtpReply": "250 OK", "state": "delivered"}],
           "sendAt": "2025-03-01T09:00:00Z", "subject": "Quarterly report",
           "undoStatus": "final"},
          {"emailId": "", "id": "S4", "mailFrom": "user@example.test", "messageId": null,
           "overall": "deferred",
           "recipients": [{"delivered": "queued", "displayed": "unknown",
                           "email": "eve@example.net", "smtpReply": "421 try later",
                           "state": "deferred"}],
           "sendAt": "2025-03-01T09:00:00Z", "subject": "(Submitted message)",
           "undoStatus": null},
          {"emailId": "M3", "id": "S5", "mailFrom": "user@example.test", "messageId": null,
           "overall": "queued",
           "recipients": [
             {"delivered": "yes", "displayed": "unknown", "email": "fay@example.net",
              "smtpReply": "", "state": "delivered"},
             {UNKNOWN, "email": "gus@example.net", "smtpReply": "",
              "state": "queued"}],
           "sendAt": "2025-02-01T08:00:00Z", "subject": "", "undoStatus": null},
          {"emailId": "M2", "id": "S2", "mailFrom": "user@example.test", "messageId": null,
           "overall": "queued",
           "recipients": [
             {UNKNOWN, "email": "cy@example.net", "smtpReply": "",
              "state": "queued"},
             {UNKNOWN, "email": "dee@example.net", "smtpReply": "",
              "state": "queued"}],
           "sendAt": null, "subject": "(No subject)", "undoStatus": null},
          {"emailId": "", "id": null, "mailFrom": "user@example.test", "messageId": null,
           "overall": "submitted", "recipients": [], "sendAt": null,
           "subject": "(Submitted message)", "undoStatus": null},
          {"emailId": "M4", "id": "S6", "mailFrom": "user@example.test", "messageId": null,
           "overall": "delivered",
           "recipients": [{"delivered": "yes", "displayed": "unknown",
                           "email": "hal@example.net", "smtpReply": "250 OK",
                           "state": "delivered"}],
           "sendAt": 20250101, "subject": "(Submitted message)", "undoStatus": null}
        ]})J";
    // UNKNOWN stands for two whole members, not for a value, so the text only becomes JSON after
    // this step. The lower-case "unknown" values are left alone.
    expected = km::replace_all(km::replace_all(expected, "NOTE", handoff_note), "UNKNOWN",
                               R"("delivered":"unknown","displayed":"unknown")");
    EXPECT_EQ(answer.body, normalized(expected));
    // A rejected recipient is part of the history shown, not a failure of the gateway, so nothing
    // is audited.
    EXPECT_TRUE(audit_since_mark().empty());
}

TEST_F(Submissions, QueryDecidesTheFilterAndLimitOrRefusesBeforeAnythingIsSent) {
    // With no records there are no message ids to look up, so an accepted query leads to exactly
    // one API request.
    records({});
    const std::string id512(512, 'm');
    // An empty filter marks a refused query; this works because an accepted one sends at least {}.
    // An empty body on a refused case means that only the plain text content type is checked.
    struct Case {
        std::string query;
        std::string filter;  // sent, or empty when refused
        int limit = 0;
        unsigned status = 200;
        std::string body = {};
    };
    const std::string invalid = R"({"error":"Enter a valid message identifier."})";
    // A limit of 0 counts as not given and becomes 25, 1 to 50 pass through, and 1000 is cut to
    // 50. A negative, empty or repeated limit is refused. An identifier may have 512 characters
    // but not 513. It is sent untrimmed, so the spaces around M1 and the no-break space (%C2%A0)
    // stay, while the control characters U+0085 and tab are refused. Repeating a parameter only
    // matters for the two names the handler reads.
    const std::vector<Case> cases{
        {"", "{}", 25},
        {"limit=0", "{}", 25},
        {"limit=7", "{}", 7},
        {"limit=49", "{}", 49},
        {"limit=50", "{}", 50},
        {"limit=1000", "{}", 50},
        {"email_id=&limit=1", "{}", 1},
        {"email_id=" + id512, R"({"emailIds":[")" + id512 + R"("]})", 25},
        {"email_id=%C2%A0M1", "{\"emailIds\":[\"\u00a0M1\"]}", 25},
        {"email_id=%20M1%20&other=1&other=2", R"({"emailIds":[" M1 "]})", 25},
        {"email_id=" + id512 + "m", "", 0, 400, invalid},
        {"email_id=M%C2%851", "", 0, 400, invalid},
        {"email_id=M%091", "", 0, 400, invalid},
        {"limit=-1", "", 0, 400},
        {"limit=", "", 0, 400},
        {"limit=1&limit=2", "", 0, 400},
        {"email_id=a&email_id=b", "", 0, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Drops the requests of the previous case, so the counts below belong to this one.
        mail.clear_requests();
        const auto answer = get(km::diagnostics::submissions, c.query);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.filter.empty()) {
            // Zero includes the session request: the query is checked before the mail server is
            // contacted at all.
            EXPECT_EQ(mail.request_count(), 0u);
            if (!c.body.empty()) {
                EXPECT_EQ(answer.body, c.body);
            } else {
                // These refusals differ in form from the identifier's, which is a JSON error.
                EXPECT_EQ(answer.headers.first("content-type"), "text/plain; charset=utf-8");
            }
            continue;
        }
        const auto sent = api_bodies();
        ASSERT_EQ(sent.size(), 1u) << "no record, so no Email/get";
        EXPECT_EQ(sent[0], submission_request(c.filter, c.limit));
    }
}

TEST_F(Submissions, WithoutASubmissionAccountNothingIsAsked) {
    // Takes the capability away from the session, so the handler has to answer from the session
    // alone.
    withdraw("urn:ietf:params:jmap:submission");
    const auto answer = get(km::diagnostics::submissions, "email_id=M1");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(
        answer.body,
        R"({"note":"Mail server does not advertise JMAP EmailSubmission inspection for this session.","submissions":[],"supported":false})");
    // The session must be read to learn that the capability is missing, so one request is expected
    // and not zero. The assertion also guards the index below.
    ASSERT_EQ(mail.request_count(), 1u);
    EXPECT_EQ(mail.requests()[0].path, "/jmap/session");
}

// A method-level error is an ordinary 200 answer with "supported" false, unlike the transport and
// shape failures of the next test, which give the 502.
TEST_F(Submissions, AnErrorResponseAnywhereInTheRequestMeansRestricted) {
    const std::string restricted =
        R"({"note":"Submission history query is restricted or unavailable on this server.","submissions":[],"supported":false})";
    // The get still returns a good record, which shows that one error is enough to discard the
    // rows.
    records({JsonObject{{"id", "S1"}, {"emailId", "M1"}}});
    mail.on_method_responses("EmailSubmission/query", [](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"error", JsonObject{{"type", "forbidden"}}, id}};
    });
    auto answer = get(km::diagnostics::submissions, "");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, restricted);

    // Under another call id too, and with "sg" answered.
    mail.on_method_responses("EmailSubmission/query", [](const Json&, const std::string&) {
        return JsonArray{JsonArray{"error", JsonObject{}, "zz"}};
    });
    answer = get(km::diagnostics::submissions, "");
    EXPECT_EQ(answer.body, restricted);
    // Two queries were made in this test, so two bodies means one API request for each.
    EXPECT_EQ(api_bodies().size(), 2u) << "no Email/get after a restricted answer";
    EXPECT_TRUE(audit_since_mark().empty());
}

TEST_F(Submissions, FailuresOfTheSessionOrTheSubmissionRequestAreTheOne502) {
    // Moves the audit mark after checking, so the next call is held to exactly one new entry of
    // its own.
    auto expect_backend = [&](const km::Answer& answer) {
        EXPECT_EQ(answer.status, 502u);
        EXPECT_EQ(answer.body, backend_error);
        EXPECT_EQ(audit_since_mark(), std::vector<std::string>{backend_audit});
        mark_audit();
    };
    mail.set_session_status(500);
    expect_backend(get(km::diagnostics::submissions, ""));
    // The session has to work again, or the cases below would fail there and never reach the API
    // answers they are about.
    mail.set_session_status(200);

    mail.answer("/jmap/api", keldmarch_test::RawAnswer{503, "{}", "application/json", {}});
    expect_backend(get(km::diagnostics::submissions, ""));
    // The HTTP status is fine here, but methodResponses is an object where a list is needed.
    mail.answer("/jmap/api", keldmarch_test::RawAnswer{
                                 200, R"({"methodResponses":{}})", "application/json", {}});
    expect_backend(get(km::diagnostics::submissions, ""));
    // The fixed answers cover the whole API path; they must go before the per-method handlers can
    // be used.
    mail.clear_scripts();

    // "sg" missing, or answered under another name.
    records({});
    mail.on_method_responses("EmailSubmission/get",
                             [](const Json&, const std::string&) { return JsonArray{}; });
    expect_backend(get(km::diagnostics::submissions, ""));
    // The call id is right and only the name is wrong, so matching the id alone would wrongly
    // accept this answer.
    mail.on_method_responses("EmailSubmission/get", [](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"EmailSubmission/query", JsonObject{}, id}};
    });
    expect_backend(get(km::diagnostics::submissions, ""));

    // A "list" that is no list is an empty one.
    mail.on_method("EmailSubmission/get", [](const Json&, const std::string&) {
        return JsonObject{{"list", "none"}};
    });
    const auto answer = get(km::diagnostics::submissions, "");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(Json(boost::json::parse(answer.body)).at("submissions"), JsonArray{});
}

TEST_F(Submissions, AFailedSubjectLookupOnlyCostsTheSubjects) {
    // Three ways for the lookup to fail: a method error, a list of the wrong type, and an HTTP
    // 500.
    const std::vector<std::function<void()>> faults{
        [&] {
            mail.on_method_responses("Email/get", [](const Json&, const std::string& id) {
                return JsonArray{JsonArray{"error", JsonObject{{"type", "serverFail"}}, id}};
            });
        },
        [&] {
            mail.on_method("Email/get", [](const Json&, const std::string&) {
                return JsonObject{{"list", JsonObject{{"id", "M1"}}}};
            });
        },
        [&] {
            // This answer takes over the whole API path, so it must also serve the submission
            // request, with a canned record like that of the other faults. The quotes in the
            // search keep "EmailSubmission/get" from matching.
            mail.answer("/jmap/api", [&](const keldmarch_test::RecordedRequest& r) {
                if (r.body.find("\"Email/get\"") == std::string::npos) {
                    // Passed on: the submission request is answered as usual.
                    return keldmarch_test::RawAnswer{
                        200,
                        R"({"methodResponses":[["EmailSubmission/query",{"ids":[]},"sq"],)"
                        R"(["EmailSubmission/get",{"list":[{"id":"S1","emailId":"M1"}]},"sg"]]})",
                        "application/json",
                        {}};
                }
                return keldmarch_test::RawAnswer{500, "no", "application/json", {}};
            });
        },
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(i);
        // Clears what the previous fault left, then sets the good records before the new fault, so
        // only the subject lookup is broken.
        mail.clear_scripts();
        records({JsonObject{{"id", "S1"}, {"emailId", "M1"}}});
        faults[i]();
        mail.clear_requests();
        const auto answer = get(km::diagnostics::submissions, "");
        EXPECT_EQ(answer.status, 200u) << answer.body;
        const Json row = boost::json::parse(answer.body).at("submissions").at(0);
        // The same text as for a message that the lookup does not return, so the row itself
        // survives.
        EXPECT_EQ(row.at("subject"), "(Submitted message)");
        EXPECT_EQ(row.at("messageId"), nullptr);
        // The second body proves that the lookup was tried and failed, not skipped.
        EXPECT_EQ(api_bodies().size(), 2u);
        // In contrast to the 502 cases, a lost subject leaves no audit entry.
        EXPECT_TRUE(audit_since_mark().empty());
    }
}

}  // namespace
