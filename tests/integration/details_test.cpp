/*
 * Calls the message details handler directly against a scripted JMAP server and compares its
 * answers, and often the exact requests it sends. The handler fetches the session, then the
 * message's headers in a call with id "eg", and, if the message has a usable threadId, the thread
 * in a second request with the calls "tg" and "teg". The fixture's script() sets the replies by
 * call id, get() runs the handler, and bodies() lists what was sent. A failure in the first
 * request gives 502, while a failure in the thread request just leaves the thread empty. Bad ids
 * and signed-out requests are turned away before the mail server is contacted.
 */
#include "mail/details.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/answers.hpp"
#include "support/fake_env.hpp"
#include "support/fake_mail_server.hpp"
#include "support/gateway_from_env.hpp"
#include "support/run_task.hpp"
#include "support/signed_in.hpp"
#include "tenant/gateway.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::backend_error;
using keldmarch_test::FakeMailServer;
using keldmarch_test::RawAnswer;
using keldmarch_test::run_task;
using km::Json;
using km::JsonArray;
using km::JsonObject;
using namespace std::chrono_literals;

namespace {

// Compared as text, so the order of the names counts. Properties ending in ":all" come back as
// lists, Return-Path without it as a single value, and the plain "headers" list feeds the fallback
// when these are empty.
const std::string headers_properties =
    R"(["id","threadId","messageId","inReplyTo","references","headers",)"
    R"("header:Authentication-Results:asText:all","header:ARC-Authentication-Results:asText:all",)"
    R"("header:Received-SPF:asText:all","header:DKIM-Signature:asText:all",)"
    R"("header:Return-Path:asText","header:Received:asText:all"])";

// The id is pasted in without JSON escaping, so it must hold no quotes, backslashes or control
// characters.
std::string headers_request(const std::string& id) {
    return R"({"methodCalls":[["Email/get",{"accountId":"acc1","ids":[")" + id +
           R"("],"properties":)" + headers_properties +
           R"(},"eg"]],"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]})";
}

// Both calls travel in one request: "#ids" tells the server to take the ids from the result of
// "tg", so the thread's members need no extra round trip. The thread id T1 is fixed, so this fits
// just the tests that use it.
const std::string thread_request =
    R"({"methodCalls":[["Thread/get",{"accountId":"acc1","ids":["T1"]},"tg"],)"
    R"(["Email/get",{"#ids":{"name":"Thread/get","path":"/list/*/emailIds","resultOf":"tg"},)"
    R"("accountId":"acc1","fetchAllBodyValues":true,"maxBodyValueBytes":32768,)"
    R"("properties":["id","threadId","mailboxIds","from","to","cc","bcc","subject",)"
    R"("receivedAt","preview","messageId","inReplyTo","references","textBody","htmlBody",)"
    R"("bodyValues","keywords","hasAttachment","attachments"]},"teg"]],)"
    R"("using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]})";

// What a message without any usable header yields: empty lists, a zero count, an empty return path
// and "none" for each verdict, rather than missing keys.
const std::string empty_security =
    R"({"arcAuthenticationResults":[],"authenticationResults":[],"dkimSignaturesCount":0,)"
    R"("receivedHops":[],"receivedSpf":[],"returnPath":"",)"
    R"("verdicts":{"dkim":"none","dmarc":"none","spf":"none"}})";

// Holds one gateway and one signed-in account, both pointing at the same fake mail server. No HTTP
// server stands in front, so the tests see the handler's own answer.
class Details : public testing::Test {
  protected:
    void SetUp() override {
        server.start();
        auto client = km::UpstreamClient::create({2000ms, std::nullopt});
        ASSERT_TRUE(client);
        auto built = km::testing_support::gateway_from_env(
            *client, boost::urls::url(server.session_url()), "127.0.0.1:0", {"*@example.test"}, {},
            km::testing_support::fake_env({{"MAIL_ORG_DOMAIN", "example.test"}}));
        ASSERT_TRUE(built) << built.error().joined();
        gateway = *built;
        // The account is built by hand and attached to requests by get(), so no sign-in traffic
        // adds to the request counts the tests check.
        app = std::make_shared<const km::App>(
            km::App{km::Credential::password(km::SecretString("pw")),
                    boost::urls::url(server.session_url()),
                    "user@example.test",
                    {},
                    *client,
                    {}});
    }

    // GET /api/mail/details with that raw query string, signed in.
    km::Answer get(std::optional<std::string> query) {
        km::Request request;
        request.method = "GET";
        request.path = "/api/mail/details";
        // The target must be built before the query is moved away on the next line. A missing
        // query gives no question mark, whereas an empty one would still give "?".
        request.target = request.path + (query ? "?" + *query : "");
        request.query = std::move(query);
        request.auth = keldmarch_test::signed_in(app);
        return run_task(km::mail_details(*gateway, request));
    }

    // The "eg" call answers `list`; the "teg" call answers `thread` (an
    // Email/get list), or the given method responses.
    void script(JsonArray list, std::function<JsonArray(const std::string& id)> thread = nullptr) {
        // Both requests use the method Email/get, so the call id is what tells them apart. The
        // list and the function are copied into the handler because it runs after script() has
        // returned.
        server.on_method_responses("Email/get", [list, thread](const Json&, const std::string& id) {
            if (id == "eg")
                return JsonArray{JsonArray{"Email/get", JsonObject{{"list", list}}, id}};
            // Without a thread function the "teg" call gets no method response at all.
            return thread ? thread(id) : JsonArray{};
        });
    }

    FakeMailServer server;
    std::shared_ptr<km::tenant::Gateway> gateway;
    std::shared_ptr<const km::App> app;
};

// Gives each request as method, path and body with spaces between. A GET has no body, so its entry
// ends in a space, as in "GET /jmap/session ".
std::vector<std::string> bodies(const FakeMailServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path + " " + r.body);
    return out;
}

// The verdicts come from the first Authentication-Results header: it says spf=pass, dkim=pass and
// dmarc=fail, and the second, which says the opposite on all three, changes nothing. The ARC
// softfail is listed but not used either. Outer spaces are trimmed, and the three DKIM signatures
// are reported just as a count.
TEST_F(Details, SecurityHeadersWithoutThread) {
    script({JsonObject{
        {"id", "M1"},
        {"threadId", ""},
        {"header:Authentication-Results:asText:all",
         JsonArray{"  mx.example; spf=pass smtp.mailfrom=a@b.test; dkim=pass; dmarc=fail ",
                   "relay.example; spf=fail; dkim=fail; dmarc=pass"}},
        {"header:ARC-Authentication-Results:asText:all",
         JsonArray{"i=1; mx.example; spf=softfail"}},
        {"header:Received-SPF:asText:all", JsonArray{"pass (mx.example: a@b.test)"}},
        {"header:DKIM-Signature:asText:all", JsonArray{"v=1; a=1", "v=1; a=2", "v=1; a=3"}},
        {"header:Return-Path:asText", "<a@b.test>"},
        {"header:Received:asText:all", JsonArray{"from c by d", "from a by b"}},
    }});
    // The extra parameter is ignored; it neither causes a refusal nor shows up in the request
    // sent.
    const auto answer = get("id=M1&other=x");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers.first("Content-Type"), "application/json");
    EXPECT_EQ(
        answer.body,
        R"({"id":"M1","security":{"arcAuthenticationResults":["i=1; mx.example; spf=softfail"],)"
        R"("authenticationResults":["mx.example; spf=pass smtp.mailfrom=a@b.test; dkim=pass; )"
        R"(dmarc=fail","relay.example; spf=fail; dkim=fail; dmarc=pass"],)"
        R"("dkimSignaturesCount":3,"receivedHops":["from c by d","from a by b"],)"
        R"j("receivedSpf":["pass (mx.example: a@b.test)"],"returnPath":"<a@b.test>",)j"
        R"("verdicts":{"dkim":"pass","dmarc":"fail","spf":"pass"}},"thread":[],"threadId":""})");
    // The session and one request: an empty threadId fetches no thread.
    EXPECT_EQ(bodies(server),
              (std::vector<std::string>{"GET /jmap/session ",
                                        "POST /jmap/api " + headers_request("M1")}));
}

// An entry that is blank or not a text is dropped, so the list of " " and 7 counts as empty and
// the raw headers are consulted. There names match without regard to case but in full:
// "received-spf" is taken and "Received-SPF2" is not. Raw values are trimmed and filtered in the
// same way, so the two Received entries leave receivedHops empty. The spf verdict stays "none"
// although receivedSpf holds "neutral", as that header does not feed the verdicts.
TEST_F(Details, MissingHeadersFallBackToRawHeaders) {
    script({JsonObject{
        {"id", "M2"},
        {"header:Authentication-Results:asText:all", JsonArray{" ", 7}},
        {"header:ARC-Authentication-Results:asText:all", nullptr},
        {"header:Received-SPF:asText:all", JsonArray{}},
        {"header:Return-Path:asText", "  "},
        {"headers", JsonArray{JsonObject{{"name", "received-spf"}, {"value", " neutral "}},
                              JsonObject{{"name", "ARC-Authentication-Results"},
                                         {"value", "i=1; arc.example; dkim=fail"}},
                              JsonObject{{"name", "Return-Path"}, {"value", " <r@x.test>"}},
                              JsonObject{{"name", "Received"}, {"value", "  "}},
                              JsonObject{{"name", "Received"}, {"value", 5}},
                              JsonObject{{"name", "Received-SPF2"}, {"value", "x"}}}},
    }});
    const auto answer = get("id=M2");
    EXPECT_EQ(answer.status, 200u);
    // Verdicts from ARC when Authentication-Results yields nothing; no threadId: null.
    EXPECT_EQ(
        answer.body,
        R"({"id":"M2","security":{"arcAuthenticationResults":["i=1; arc.example; dkim=fail"],)"
        R"("authenticationResults":[],"dkimSignaturesCount":0,"receivedHops":[],)"
        R"("receivedSpf":["neutral"],"returnPath":"<r@x.test>",)"
        R"("verdicts":{"dkim":"fail","dmarc":"none","spf":"none"}},"thread":[],"threadId":null})");
    // One request for the session and one for the message: a missing threadId starts no thread
    // request.
    EXPECT_EQ(server.request_count(), 2u);
}

// Values of the wrong type do not fail the request. The number 42 is passed through as threadId
// but fetches no thread, and a "headers" value that is not a list counts as no headers.
TEST_F(Details, NoHeadersAtAll) {
    script({JsonObject{{"id", "M3"}, {"threadId", 42}, {"headers", "not a list"}}});
    const auto answer = get("id=M3");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body,
              R"({"id":"M3","security":)" + empty_security + R"(,"thread":[],"threadId":42})");
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(Details, ThreadInReceivedOrderEachMemberOnceAndSanitized) {
    // A null time leaves receivedAt out altogether, which is a different case from the message X,
    // whose time is present but a number.
    const auto email = [](const char* id, Json received_at) {
        JsonObject e{{"id", id}, {"threadId", "T1"}, {"subject", id}};
        if (!received_at.is_null()) e["receivedAt"] = received_at;
        return e;
    };
    // The body is HTML with no text part, so the handler has to convert it. The part is tied to
    // its content by partId "1", the key in bodyValues.
    JsonObject html = email("H", "2024-01-01T00:00:00Z");
    html["htmlBody"] = JsonArray{JsonObject{{"partId", "1"}, {"type", "text/html"}}};
    html["textBody"] = JsonArray{};
    html["bodyValues"] = JsonObject{{"1", JsonObject{{"value", "<p>Hello</p>"}}}};
    script({JsonObject{{"id", "M1"}, {"threadId", "T1"}}}, [&](const std::string& id) {
        return JsonArray{JsonArray{
            "Email/get",
            JsonObject{
                {"list", JsonArray{email("B", "2024-02-01T00:00:00Z"), email("A1", "2024-01-01"),
                                   html, email("N", nullptr), email("A2", "2024-01-01"),
                                   email("B", "2024-02-01T00:00:00Z"), email("X", 17)}}},
            id}};
    });
    // Cyrus names a thread once per id asked for; here twice.
    server.on_method("Thread/get", [](const Json&, const std::string&) {
        // With T1 listed twice, the back reference yields its ids twice, which is why the scripted
        // list holds B two times. The answer must show it once.
        const JsonObject t{{"id", "T1"}, {"emailIds", JsonArray{"A1", "B"}}};
        return JsonObject{{"list", JsonArray{t, t}}};
    });
    const auto answer = get("id=M1");
    ASSERT_EQ(answer.status, 200u);
    auto parsed = km::parse_json(answer.body);
    ASSERT_TRUE(parsed);
    std::vector<std::string> order;
    for (const auto& e : parsed->at("thread").as_array())
        order.emplace_back(e.at("id").as_string());
    // No receivedAt (or not a text) first, equal keys in the server's order,
    // a text before any longer text that it begins.
    EXPECT_EQ(order, (std::vector<std::string>{"N", "X", "A1", "A2", "H", "B"}));
    // Index 4 is H: N and X have no usable time, A1 and A2 share "2024-01-01", and H's longer text
    // begins with that same date, so it follows them.
    const auto& converted = parsed->at("thread").as_array()[4].as_object();
    // The raw HTML must not reach the client; the flag checked next tells it that the text was
    // made from HTML.
    EXPECT_FALSE(converted.contains("htmlBody"));
    EXPECT_EQ(converted.at("htmlConverted"), true);
    EXPECT_EQ(parsed->at("threadId"), "T1");
    const auto sent = bodies(server);
    // The repeated thread entry causes no further request: there are the session, the message and
    // one combined thread request.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], "POST /jmap/api " + headers_request("M1"));
    EXPECT_EQ(sent[2], "POST /jmap/api " + thread_request);
}

// One way for the thread request to go wrong, with the name that becomes the end of the test's
// name.
struct ThreadFailure {
    const char* name;
    std::function<JsonArray(const std::string& id)> teg;  // nullptr: HTTP 500 for the thread
};

// Takes the fixture's gateway and scripts and adds the failure as a parameter, so each case runs
// the same checks on a fresh server.
class FailingThread : public Details, public testing::WithParamInterface<ThreadFailure> {};

// The headers have already been read when the thread fails, so the answer stays 200 with the
// security part and the threadId intact, and just the list is empty.
TEST_P(FailingThread, LeavesTheThreadEmpty) {
    const JsonArray message{JsonObject{
        {"id", "M1"},
        {"threadId", "T1"},
        {"header:Received-SPF:asText:all", JsonArray{"pass"}},
    }};
    if (GetParam().teg) {
        script(message, GetParam().teg);
    } else {
        // A method handler can shape method responses but not the HTTP status, so this case
        // answers the whole path. Both requests go to the same path, and the text "Thread/get" in
        // the body marks the one that has to fail.
        server.answer("/jmap/api", [message](const keldmarch_test::RecordedRequest& r) {
            if (r.body.find("Thread/get") != std::string::npos)
                return RawAnswer{500, R"({"type":"serverFail"})", "application/json", {}};
            return RawAnswer{
                200,
                km::write_json(JsonObject{
                    {"methodResponses",
                     JsonArray{JsonArray{"Email/get", JsonObject{{"list", message}}, "eg"}}},
                    {"sessionState", "s1"}}),
                "application/json",
                {}};
        });
    }
    const auto answer = get("id=M1");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(
        answer.body,
        R"({"id":"M1","security":{"arcAuthenticationResults":[],"authenticationResults":[],)"
        R"("dkimSignaturesCount":0,"receivedHops":[],"receivedSpf":["pass"],"returnPath":"",)"
        R"("verdicts":{"dkim":"none","dmarc":"none","spf":"none"}},"thread":[],"threadId":"T1"})");
    // Session, message and the failed thread request: the failure is not retried, whichever form
    // it takes.
    EXPECT_EQ(server.request_count(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingThread,
    testing::Values(
        // Thread/get has no handler: the fake answers it with an error, and
        // the dependent Email/get fails its reference.
        ThreadFailure{"ReferenceError",
                      [](const std::string& id) {
                          return JsonArray{JsonArray{
                              "error", JsonObject{{"type", "invalidResultReference"}}, id}};
                      }},
        ThreadFailure{"TegMissing", [](const std::string&) { return JsonArray{}; }},
        ThreadFailure{"ListNotArray",
                      [](const std::string& id) {
                          // The method response is well formed, but its list is a text, so the
                          // handler must check the type before it reads members from it.
                          return JsonArray{JsonArray{"Email/get", JsonObject{{"list", "x"}}, id}};
                      }},
        ThreadFailure{"HttpStatus", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The id is checked after percent decoding: %C2%85 is the control character U+0085 in UTF-8, %09
// is a tab and %7F is DELETE. The 513 letters are one more than the longest id allowed, and an
// empty id is refused as well.
TEST_F(Details, IdentifierChecksSendNothing) {
    const std::string refused = R"({"error":"Invalid message ID."})";
    for (const std::string& query : std::vector<std::string>{
             "id=", "id=" + std::string(513, 'a'), "id=a%C2%85b", "id=a%09b", "id=a%7Fb"}) {
        const auto answer = get(query);
        EXPECT_EQ(answer.status, 400u) << query;
        EXPECT_EQ(answer.body, refused) << query;
    }
    // No id, or id twice: the query reader's own plain-text refusal.
    for (std::optional<std::string> query :
         {std::optional<std::string>(), std::optional<std::string>("id=a&id=b"),
          std::optional<std::string>("ID=a")}) {
        // "ID=a" belongs to this group because parameter names are compared with their case, so it
        // counts as having no id.
        const auto answer = get(query);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.headers.first("Content-Type"), "text/plain; charset=utf-8");
    }
    // Covers both loops: a refused id does not even fetch the session.
    EXPECT_EQ(server.request_count(), 0u);
}

// At 512 characters the id is exactly at the limit, so it is sent on. The script's empty list then
// means that the server knows no such message, which gives 404 and not a mail server failure.
TEST_F(Details, LongestIdPassesAndUnknownIdIsNotFound) {
    script({});
    const std::string id(512, 'a');
    const auto answer = get("id=" + id);
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, R"({"error":"Message not found."})");
    // The last request carries the id in full, so it was not cut short on the way, and no thread
    // request followed it.
    EXPECT_EQ(server.requests().back().body, headers_request(id));
}

// Failures in the message request end in 502, in contrast to those in the thread request, because
// without the message there is nothing to show.
TEST_F(Details, UnusableAnswersAreMailServerFailures) {
    // The reply has no "list" key. That is an unusable answer, unlike an empty list, which would
    // mean that the message was not found.
    server.on_method("Email/get", [](const Json&, const std::string&) {
        return JsonObject{{"notList", JsonArray{}}};
    });
    auto answer = get("id=M1");
    EXPECT_EQ(answer.status, 502u);
    EXPECT_EQ(answer.body, backend_error);

    server.clear_scripts();  // Email/get now answers unknownMethod
    answer = get("id=M1");
    EXPECT_EQ(answer.status, 502u);

    server.set_session_status(500);
    answer = get("id=M1");
    EXPECT_EQ(answer.status, 502u);
}

// The request has a valid id but no auth, so the missing sign-in alone decides the answer. The
// zero count shows that it is decided before the session is fetched.
TEST_F(Details, SignedOutRequestTouchesNothing) {
    km::Request request;
    request.query = "id=M1";
    const auto answer = run_task(km::mail_details(*gateway, request));
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(answer.body, R"({"error":"Sign in to your organization."})");
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
