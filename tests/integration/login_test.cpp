/*
 * Drives the login, logout and session-status handlers in process against a fake mail server, and
 * checks the answer, the cookie, the upstream traffic, the audit trail and the attempt window
 * together. The `Login` fixture builds a gateway from an environment map; a request goes through
 * `login`, and the resulting cookie is fed back through `cookie_from` to `authenticate`. Time
 * comes from a manual clock shared with each gateway, so expiry and rate limits are tested without
 * waiting. Audit checks depend on a marker record, so `mark_audit` has to run before the action
 * whose records `audit_since_mark` will return.
 */
#include "tenant/login.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/audit.hpp"
#include "core/clock.hpp"
#include "core/http/upstream_client.hpp"
#include "support/fake_env.hpp"
#include "support/fake_mail_server.hpp"
#include "support/gateway_from_env.hpp"
#include "support/manual_clock.hpp"
#include "support/run_task.hpp"
#include "tenant/gateway.hpp"
#include "tenant/logout.hpp"
#include "tenant/session_status.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::FakeMailServer;
using keldmarch_test::run_task;
using km::tenant::Gateway;
using namespace std::chrono_literals;

namespace {

// Several causes share this body: a bad address, a foreign domain, an unacceptable password, an
// upstream refusal and an unusable session resource. Comparing each with the same constant keeps
// the answer from telling a client which one applied.
const std::string denied =
    R"({"error":"Sign-in failed. Check this workspace, address, and mailbox password."})";
const std::string lab_denied = "auth.lab_login/denied/invalid lab mailbox credentials";

std::string basic(const std::string& user, const std::string& password) {
    const std::string plain = user + ":" + password;
    std::string out(4 * ((plain.size() + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a terminating NUL after the encoded text. It lands on the
    // string's own terminator, so the buffer needs no extra byte and the size stays correct.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
    return "Basic " + out;
}

// The audit records written after the last call of `mark_audit`.
void mark_audit() {
    // The marker goes through the same log as real records, so its position separates old from
    // new. No real record may produce the line "test.mark/-/-".
    km::tenant::audit_event("test.mark", "-", "-");
}
std::vector<std::string> audit_since_mark() {
    std::vector<std::string> out;
    for (const auto& e : km::tenant::recent_audit_events()) {
        const std::string line = std::string(e.at("event").as_string()) + "/" +
                                 std::string(e.at("outcome").as_string()) + "/" +
                                 std::string(e.at("detail").as_string());
        // Each marker discards what was gathered before it, so only records after the last one
        // survive, including when earlier tests in the process left markers of their own.
        if (line == "test.mark/-/-") {
            out.clear();
        } else {
            out.push_back(line);
        }
    }
    return out;
}

// Sets target and path to the same value, so the path passed in should carry no query. The JSON
// content type is added to the caller's headers; a test that wants another type must replace it
// afterwards.
km::Request post(std::string path, std::string body, km::Headers headers = {}) {
    km::Request r;
    r.method = "POST";
    r.target = r.path = std::move(path);
    headers.add("Content-Type", "application/json");
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

std::string login_body(const std::string& email, const std::string& password) {
    return km::write_json(km::JsonObject{{"email", email}, {"password", password}});
}

class Login : public testing::Test {
  protected:
    void SetUp() override {
        // The server starts before the gateway is made, because `make` takes its session URL from
        // the server by default.
        server.start();
        // The mixed-case domain is deliberate input: the sign-in test expects the session's
        // allowed list to hold the lower-case "*@example.test".
        g = make({{"MAIL_ORG_DOMAIN", "Example.TEST"}});
        testing::internal::CaptureStderr();  // the audit lines
        mark_audit();
    }
    // Closes the capture opened in SetUp. GoogleTest allows one stderr capture at a time and needs
    // one open here, so a test that ends the capture early must start another.
    void TearDown() override { testing::internal::GetCapturedStderr(); }

    // A configuration error is recorded as a test failure and gives a null pointer. An ASSERT
    // cannot be used in a function that returns a value, so tests that replace `g` assert it
    // themselves before going on.
    std::shared_ptr<Gateway> make(km::testing_support::EnvVars vars,
                                  std::optional<std::string> jmap = std::nullopt) {
        auto got = km::testing_support::gateway_from_env(
            client, boost::urls::url(jmap.value_or(server.session_url())), "127.0.0.1:8081",
            {"*@example.test"}, {}, km::testing_support::fake_env(std::move(vars)), clock);
        EXPECT_TRUE(got) << got.error().joined();
        return got ? *got : nullptr;
    }

    // Takes the request by reference so that the caller can look at it afterwards; the overload
    // below uses this to check that the body, which holds the password, was emptied.
    km::Answer login(km::Request& r) { return run_task(km::tenant::login(*g, r)); }
    km::Answer login(const std::string& email, const std::string& password,
                     km::Headers headers = {}) {
        auto r = post("/api/login", login_body(email, password), std::move(headers));
        auto answer = login(r);
        EXPECT_TRUE(r.body.empty()) << "request body left behind";
        return answer;
    }

    // The Cookie header a browser sends back after that Set-Cookie.
    km::Headers cookie_from(const km::Answer& a) {
        // Keeps only the name=value part, since a browser does not send attributes such as Path or
        // Max-Age back. Without a Set-Cookie header the result is a Cookie header with an empty
        // value.
        const std::string set = std::string(a.headers.first("set-cookie").value_or(""));
        km::Headers h;
        h.add("Cookie", set.substr(0, set.find(';')));
        return h;
    }

    std::size_t window_size() {
        return g->login_attempts.with([](auto& q) { return q.size(); });
    }

    // The fake outlives the client, so pooled connections are closed first.
    FakeMailServer server;
    // Every gateway from `make` shares this clock, so advancing it moves time for the current `g`
    // at once.
    std::shared_ptr<km::ManualClock> clock = std::make_shared<km::ManualClock>();
    std::shared_ptr<km::UpstreamClient> client = *km::UpstreamClient::create({});
    std::shared_ptr<Gateway> g;
};

}  // namespace

TEST_F(Login, SignsInWithTheTrimmedLowerCaseAddressAndTheExactPassword) {
    const auto a = login("  User@Example.TEST\t", " pw with blanks ");
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.body, R"({"signedIn":true})");
    EXPECT_EQ(a.headers.count("set-cookie"), 1u);
    const std::string set = std::string(*a.headers.first("set-cookie"));
    const std::string prefix = g->cookie_name + "=";
    ASSERT_TRUE(set.starts_with(prefix)) << set;
    // The id is cut at 32 characters, and the full comparison below then proves its length: a
    // longer id would leave extra characters before "; HttpOnly".
    const std::string id = set.substr(prefix.size(), 32);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(set, prefix + id + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=1200");

    // One request upstream: the session resource, as the normalized address.
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, "/jmap/session");
    EXPECT_EQ(sent[0].header("Authorization"), basic("user@example.test", " pw with blanks "));
    EXPECT_EQ(audit_since_mark(),
              std::vector<std::string>{"auth.session_issue/ok/delegated session created"});

    // The cookie now signs the browser in, with a token of its own.
    const auto cookie = cookie_from(a);
    auto session = g->authenticate(cookie);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->app->login_address, "user@example.test");
    EXPECT_EQ(session->app->credential.secret_text(), " pw with blanks ");
    EXPECT_EQ(session->app->allowed_to, std::vector<std::string>{"*@example.test"});
    EXPECT_EQ(session->remaining_secs, 1200u);
    EXPECT_NE(session->csrf_token, g->gateway_csrf);
    EXPECT_TRUE(g->valid_csrf(cookie, session->csrf_token));
    EXPECT_FALSE(g->valid_csrf(cookie, g->gateway_csrf));

    km::Request status;
    status.method = "GET";
    status.path = "/api/session";
    // The status handler is called directly, so the test puts the authenticated session into the
    // request itself.
    status.auth = std::make_shared<const km::tenant::AuthenticatedSession>(*session);
    const auto s = run_task(km::tenant::session_status(*g, status));
    EXPECT_EQ(s.status, 200u);
    EXPECT_EQ(s.body, R"({"authenticated":true,"csrf":")" + session->csrf_token +
                          R"(","email":"user@example.test","expiresInSecs":1200})");
}

// Each 1000 s step is shorter than the 1200 s a fresh session has left, so regular use keeps it
// alive. After 28 steps and 799 s the age is 28,799 s, and the remaining time is 1 s rather than
// 1200: the eight-hour limit caps what use can renew.
TEST_F(Login, SessionEndsEightHoursAfterSignInHoweverOftenItIsUsed) {
    const auto cookie = cookie_from(login("user@example.test", "pw"));
    for (int i = 0; i < 28; ++i) {
        clock->advance(1000s);
        ASSERT_TRUE(g->authenticate(cookie)) << "after " << (i + 1) * 1000 << " s";
    }
    clock->advance(799s);
    auto last = g->authenticate(cookie);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->remaining_secs, 1u);
    clock->advance(1s);  // 28,800 s after sign-in
    EXPECT_FALSE(g->authenticate(cookie));
}

// The array is positional: address first, password second.
TEST_F(Login, ArrayFormIsReadLikeTheObject) {
    auto r = post("/api/login", R"(["user@example.test","pw"])");
    EXPECT_EQ(login(r).status, 200u);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), basic("user@example.test", "pw"));
}

// The longest password accepted; the refusal table holds its counterpart of 1025 bytes.
TEST_F(Login, PasswordOf1024BytesReachesTheMailServer) {
    const std::string password(1024, 'p');
    EXPECT_EQ(login("user@example.test", password).status, 200u);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), basic("user@example.test", password));
}

struct Refusal {
    const char* name;
    std::string email;
    std::string password;
};

// Well-formed requests whose credentials are refused locally. Unlike the malformed bodies further
// down, they use up an attempt and leave an audit record.
class CredentialRefusal : public Login, public testing::WithParamInterface<Refusal> {};

TEST_P(CredentialRefusal, Gets401WithoutContactingTheMailServer) {
    const auto a = login(GetParam().email, GetParam().password);
    EXPECT_EQ(a.status, 401u);
    EXPECT_EQ(a.body, denied);
    EXPECT_FALSE(a.headers.first("set-cookie"));
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(audit_since_mark(), std::vector<std::string>{lab_denied});
    EXPECT_EQ(window_size(), 1u);  // counted all the same
}

// The domain must match exactly: "mail.example.test" and "test" are refused, and "badexample.test"
// would pass a plain comparison of endings. Rows with a bad address carry a usable password and
// the other way round, so each row has one reason to fail.
INSTANTIATE_TEST_SUITE_P(Table, CredentialRefusal,
                         testing::Values(Refusal{"NotAnAddress", "user.example.test", "pw"},
                                         Refusal{"DoubledDot", "user..x@example.test", "pw"},
                                         Refusal{"OtherDomain", "user@other.test", "pw"},
                                         Refusal{"Subdomain", "user@mail.example.test", "pw"},
                                         Refusal{"ParentDomain", "user@test", "pw"},
                                         Refusal{"DomainAsSuffix", "user@badexample.test", "pw"},
                                         Refusal{"EmptyPassword", "user@example.test", ""},
                                         Refusal{"PasswordOf1025Bytes", "user@example.test",
                                                 std::string(1025, 'p')}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Login, MailServerRefusalGetsTheSame401) {
    server.set_session_status(401);
    setenv("MAIL_DEBUG", "1", 1);  // the cause stays unprinted all the same
    // Ends the capture from SetUp and opens a new one, so that `printed` holds only what this
    // sign-in writes.
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    const auto a = login("user@example.test", "wrong");
    // The environment belongs to the whole process, so the variable is removed before later tests
    // can see it.
    unsetenv("MAIL_DEBUG");
    const std::string printed = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();  // for TearDown
    EXPECT_EQ(printed.find("JMAP"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("401"), std::string::npos) << printed;
    EXPECT_EQ(a.status, 401u);
    EXPECT_EQ(a.body, denied);
    EXPECT_FALSE(a.headers.first("set-cookie"));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(audit_since_mark(), std::vector<std::string>{lab_denied});
    EXPECT_EQ(g->active_session_count(), 0u);
}

TEST_F(Login, InvalidSessionResourceGetsTheSame401) {
    auto resource = server.default_session().as_object();
    // Here the mail server does not refuse the credentials, but its session resource lacks
    // `apiUrl`. The gateway must treat that as a failed sign-in too, without a distinct answer.
    resource.erase("apiUrl");
    server.set_session(resource);
    const auto a = login("user@example.test", "pw");
    EXPECT_EQ(a.status, 401u);
    EXPECT_EQ(a.body, denied);
    EXPECT_EQ(audit_since_mark(), std::vector<std::string>{lab_denied});
}

TEST_F(Login, TwentyFirstAttemptInAMinuteIsRefusedEvenWithTheRightPassword) {
    // The clock stands still during the loop, so all 20 attempts carry the same time. The foreign
    // domain keeps them away from the mail server, which lets the request count below stay at 0.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(login("user@other.test", "pw").status, 401u);
    clock->advance(59s);
    // Drops the 20 denial records, leaving just the rate-limit record to compare.
    mark_audit();
    const auto a = login("user@example.test", "pw");
    EXPECT_EQ(a.status, 429u);
    EXPECT_EQ(a.body, R"({"error":"Too many sign-in attempts. Try again in a minute."})");
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(audit_since_mark(),
              std::vector<std::string>{"auth.rate_limit/blocked/exceeded 20 sign-in attempts/min"});
    EXPECT_EQ(window_size(), 20u);  // the refused attempt is not counted

    // At exactly 60 s the old attempts no longer count, so the limit covers ages below a minute:
    // 59 s blocks, 60 s does not.
    clock->advance(1s);  // the first 20 are a minute old
    EXPECT_EQ(login("user@example.test", "pw").status, 200u);
}

TEST_F(Login, ProductionModeRefusesWithoutCounting) {
    // Replaces the gateway from SetUp with one whose session URL lies on the configured public
    // mail host instead of the fake server.
    g = make({{"MAIL_PUBLIC_ORIGIN", "https://webmail.example.test"},
              {"MAIL_OAUTH_ISSUER", "https://mail.example.test/"},
              {"MAIL_OAUTH_CLIENT_ID", "webmail"},
              {"MAIL_ORG_DOMAIN", "example.test"}},
             "https://mail.example.test/jmap/session");
    ASSERT_TRUE(g);
    const auto a = login("user@example.test", "pw");
    EXPECT_EQ(a.status, 404u);
    EXPECT_EQ(a.body, "{\"error\":\"Use your organization\u2019s sign-in.\"}");
    EXPECT_EQ(window_size(), 0u);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(audit_since_mark().empty());
}

TEST_F(Login, FixedLabModeRefusesWithoutCounting) {
    // The port in the name keeps test processes running at the same time from sharing a file.
    const auto file = std::filesystem::temp_directory_path() /
                      ("keldmarch-login-test-" + std::to_string(server.port()));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before `make` is given its path.
    std::ofstream(file) << "pilot-password";
    g = make({{"MAIL_FIXED_PILOT", "1"},
              {"MAIL_EMAIL", "pilot@example.test"},
              {"MAIL_PASSWORD_FILE", file.string()},
              {"MAIL_SESSION_MINUTES", "30"}});
    std::filesystem::remove(file);
    ASSERT_TRUE(g);
    const auto a = login("user@example.test", "pw");
    EXPECT_EQ(a.status, 404u);
    EXPECT_EQ(a.body, R"({"error":"Sign-in is unavailable."})");
    EXPECT_EQ(window_size(), 0u);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(audit_since_mark().empty());

    // Its session status: the fixed mailbox, the gateway token, the timeout.
    km::Request status;
    status.method = "GET";
    status.path = "/api/session";
    // In this mode empty headers already authenticate, so no sign-in or cookie comes first. The 30
    // configured minutes appear below as 30 * 60 = 1800 s.
    status.auth = std::make_shared<const km::tenant::AuthenticatedSession>(*g->authenticate({}));
    const auto s = run_task(km::tenant::session_status(*g, status));
    EXPECT_EQ(s.status, 200u);
    EXPECT_EQ(s.body, R"({"authenticated":true,"csrf":")" + g->gateway_csrf +
                          R"(","email":"pilot@example.test","expiresInSecs":1800})");
}

TEST_F(Login, SessionStatusWithoutASessionIs401) {
    km::Request status;
    status.method = "GET";
    status.path = "/api/session";
    // `auth` was left unset, which is how the handler sees a request without a session.
    const auto s = run_task(km::tenant::session_status(*g, status));
    EXPECT_EQ(s.status, 401u);
    EXPECT_EQ(s.body, R"({"error":"Sign in to your organization."})");
}

struct Malformed {
    const char* name;
    std::string body;
    unsigned status;
    bool json_type = true;
};

// Requests rejected for their form, before the credentials are looked at. They get a plain-text
// answer instead of the JSON error, and must not use up sign-in attempts.
class FrameworkRejection : public Login, public testing::WithParamInterface<Malformed> {};

TEST_P(FrameworkRejection, IsNeitherCountedNorAudited) {
    auto r = post("/api/login", GetParam().body);
    // Replaces the JSON type that `post` added.
    if (!GetParam().json_type) r.headers.set("Content-Type", "text/plain");
    const auto a = login(r);
    EXPECT_EQ(a.status, GetParam().status);
    EXPECT_EQ(a.headers.first("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(window_size(), 0u);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(audit_since_mark().empty());
}

// A repeated key is rejected rather than settled by taking the first or last value. The last row
// has a valid body, so its 415 can come only from the content type.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameworkRejection,
    testing::Values(
        Malformed{"RepeatedPassword",
                  R"({"email":"user@example.test","password":"a","password":"b"})", 400},
        Malformed{"NumberPassword", R"({"email":"user@example.test","password":5})", 400},
        Malformed{"NullEmail", R"({"email":null,"password":"pw"})", 400},
        Malformed{"MissingPassword", R"({"email":"user@example.test"})", 400},
        Malformed{"ThreeElements", R"(["user@example.test","pw","x"])", 400},
        Malformed{"NotJson", R"({"email":)", 400},
        Malformed{"NoJsonContentType", login_body("user@example.test", "pw"), 415, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Login, SigningInAgainReplacesTheBrowsersSession) {
    const auto first = cookie_from(login("user@example.test", "pw"));
    // The first cookie goes along with the second sign-in; that is how the gateway knows which
    // session to replace. A count of 1 shows the old one was removed, not merely left unused.
    const auto second = cookie_from(login("user@example.test", "pw", first));
    EXPECT_FALSE(g->authenticate(first));
    EXPECT_TRUE(g->authenticate(second));
    EXPECT_EQ(g->active_session_count(), 1u);
}

TEST_F(Login, SignOutAnswersTheSameWithOrWithoutASession) {
    const auto cookie = cookie_from(login("user@example.test", "pw"));
    // Name and Path equal those of the issued cookie, since a browser replaces a cookie only when
    // these match; Max-Age=0 then deletes it.
    const std::string clearing = g->cookie_name + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";
    const std::string answer = R"({"csrf":")" + g->gateway_csrf + R"(","signedOut":true})";

    struct Case {
        km::Headers headers;
        std::vector<std::string> audit;
    };
    // The order matters: the first case destroys the session, so the second sends a cookie that no
    // longer names one, and the third sends none. Only the first leaves an audit record.
    for (const auto& [headers, audit] : {Case{cookie, {"auth.logout/ok/local session destroyed"}},
                                         Case{cookie, {}},  // already gone
                                         Case{{}, {}}}) {
        // A new marker per round keeps the first case's record out of the later comparisons.
        mark_audit();
        auto r = post("/api/logout", "", headers);
        const auto a = run_task(km::tenant::logout(*g, r));
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.body, answer);
        EXPECT_EQ(a.headers.all("set-cookie"), std::vector<std::string_view>{clearing});
        EXPECT_EQ(audit_since_mark(), audit);
    }
    EXPECT_FALSE(g->authenticate(cookie));
    EXPECT_EQ(g->active_session_count(), 0u);
}
