/*
 * Tests the layer that stands before the routes: it checks host, origin and CSRF token, demands a
 * signed-in session on gated paths, and adds security headers and a refreshed cookie to the
 * answer. A request built by the fixture goes through boundary with a stub as the handler, and
 * Seen records whether the stub ran and which session it was given. Each test gets a fresh gateway
 * on a manual clock, so session age moves only when a test advances it. The audit ring is the one
 * thing shared between the tests.
 */
#include "startup/boundary.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/audit.hpp"
#include "support/fake_env.hpp"
#include "support/gateway_from_env.hpp"
#include "support/manual_clock.hpp"

namespace km = keldmarch_mail;
using km::tenant::Gateway;
using namespace std::chrono_literals;

namespace {

// The policy as the tests expect it, kept apart from the served one so that a change there shows
// up as a failure.
constexpr std::string_view csp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

const char* const gated_paths[] = {
    "/api/session",
    "/api/mail",
    "/api/mail/details",
    "/api/drafts",
    "/api/drafts/attachments",
    "/api/drafts/delete",
    "/api/send",
    "/api/send/attachments",
    "/api/folders",
    "/api/folders/update",
    "/api/folders/delete",
    "/api/mail/action",
    "/api/directory",
    "/api/submissions",
    "/api/admin/diagnostics",
    "/api/admin/accounts",
    "/api/admin/accounts/update",
    "/api/admin/accounts/delete",
    "/api/admin/queue/action",
    "/api/admin/policy/directory",
};

// What the stub observed. calls staying 0 proves that a refused request did not reach the handler;
// auth is the session attached to the request at that moment.
struct Seen {
    int calls = 0;
    std::shared_ptr<const km::tenant::AuthenticatedSession> auth;
};

// A stand-in for the router: answers 200 with headers of its own.
std::function<km::Task<km::Answer>(km::Request&)> stub(Seen& seen, unsigned status = 200) {
    // The coroutine uses the captured reference and status after it has started, so both seen and
    // the function object must live until the task is finished. In pass they do, because the whole
    // run happens within one expression.
    return [&seen, status](km::Request& request) -> km::Task<km::Answer> {
        ++seen.calls;
        seen.auth = request.auth;
        km::Answer a = km::Answer::text(status, "handled");
        // This value must not survive: the boundary has to replace it with no-store. The cookie
        // below, in contrast, must be kept.
        a.headers.add("cache-control", "max-age=60");
        a.headers.add("set-cookie", "handler=1");
        co_return a;
    };
}

// Drives one task to its end on a loop of its own. run returns once no work is left, and by then
// the completion handler has stored either the answer or the exception. The exception is looked at
// first, because the handler fills out in both cases and the answer means nothing after a throw.
km::Answer run(km::Task<km::Answer> task) {
    boost::asio::io_context io;
    std::optional<km::Answer> out;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, km::Answer a) {
        error = e;
        out = std::move(a);
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

class Boundary : public testing::Test {
  protected:
    // The gateway holds the same clock object, so advancing it here ages the gateway's sessions.
    std::shared_ptr<km::ManualClock> clock = std::make_shared<km::ManualClock>();
    std::shared_ptr<Gateway> g;
    const std::string host = "127.0.0.1:8081";
    const std::string origin = "http://127.0.0.1:8081";

    void SetUp() override {
        auto got = km::testing_support::gateway_from_env(
            nullptr, boost::urls::url("https://mail.example.com/jmap"), host, {}, {},
            km::testing_support::fake_env({{"MAIL_ORG_DOMAIN", "example.com"}}), clock);
        ASSERT_TRUE(got);
        g = *got;
    }

    km::Request request(std::string method, std::string path,
                        std::vector<std::pair<std::string, std::string>> headers) {
        km::Request r;
        r.method = std::move(method);
        // Copied here and moved on the next line; the other order would leave path empty. Target
        // and path are therefore equal in these tests, without any query.
        r.path = path;
        r.target = std::move(path);
        for (auto& [k, v] : headers) r.headers.add(k, v);
        return r;
    }

    // Sends a request through the boundary while keeping the audit lines out of the test output.
    // It is meant for requests that end in an answer: an exception would skip the second call and
    // leave standard error captured.
    km::Answer pass(km::Request& r, Seen& seen, unsigned status = 200) {
        testing::internal::CaptureStderr();
        auto a = run(km::boundary(*g, r, stub(seen, status)));
        testing::internal::GetCapturedStderr();
        return a;
    }

    // Opens a session directly at the gateway, without a login request. The result is cut at the
    // first semicolon, since a browser sends back just name=value and not attributes such as
    // Max-Age.
    std::string sign_in() {
        testing::internal::CaptureStderr();
        auto cookie = g->issue({},
                               std::make_shared<const km::App>(
                                   km::App{km::Credential::password(km::SecretString("pw")),
                                           boost::urls::url("https://mail.example.com/jmap"),
                                           "user@example.com",
                                           {},
                                           nullptr,
                                           {}}),
                               28'800);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(cookie);
        return cookie->substr(0, cookie->find(';'));
    }
};

bool has_security_headers(const km::Answer& a) {
    // Comparing the full list, not just the first value, proves that the handler's max-age=60 is
    // gone and that no-store stands there exactly once.
    return a.headers.all("cache-control") == std::vector<std::string_view>{"no-store"} &&
           a.headers.first("x-content-type-options") == "nosniff" &&
           a.headers.first("referrer-policy") == "no-referrer" &&
           a.headers.first("content-security-policy") == csp;
}

}  // namespace

// Paths are compared as exact text, apart from the prefix "/api/attachments/". Case counts,
// percent escapes are not decoded, double slashes are not folded, and a trailing slash makes a
// different path: "/api/mail" is gated, "/api/mail/" is not. A new route that needs a session
// therefore has to be listed under precisely the path it is served at.
TEST(RequiresAuth, TheTwentyPathsAndEverythingBelowAttachments) {
    for (const char* path : gated_paths) EXPECT_TRUE(km::requires_auth(path)) << path;
    for (const char* path : {"/api/attachments/", "/api/attachments/e1/b1", "/api/attachments//"})
        EXPECT_TRUE(km::requires_auth(path)) << path;
    for (const char* path : {"/",
                             "/app.css",
                             "/app.js",
                             "/assets/keldmarch-mail-logo.png",
                             "/api/login",
                             "/api/logout",
                             "/api/oauth/start",
                             "/oauth/callback",
                             "/healthz",
                             "/readyz",
                             "/api/attachments",
                             "/api/attachment/x",
                             "/API/attachments/x",
                             "/api/mail/",
                             "/API/mail",
                             "/api/Mail",
                             "/api/%6dail",
                             "//api/mail",
                             "/api/mail?x",
                             "api/mail",
                             "/api/admin",
                             ""})
        EXPECT_FALSE(km::requires_auth(path)) << path;
    // Guards the copy in this test against an accidental edit, such as a blank lost where the
    // literals are joined.
    EXPECT_EQ(std::string_view(csp).size(), 152u);
}

TEST_F(Boundary, HostOriginAndCsrfMatrix) {
    // The token for visitors without a session. None of the requests in the table carries a
    // cookie, so this is the one they must present.
    const std::string token = g->gateway_csrf;
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        bool passes;
    };
    // The host must equal the configured text, port included, and the first Host field decides.
    // "/healthz" and "/readyz" skip the host check but not the others, so a POST there still needs
    // origin and token. Origin and token are demanded for the method "POST" in exactly this
    // spelling; "post" and "PUT" pass with the host alone. The wrong token is the right one
    // shifted by a character, so it has the right length and only its content differs.
    const std::vector<Case> cases = {
        {"GET with host", "GET", "/", {{"Host", host}}, true},
        {"GET without origin", "GET", "/api/login", {{"host", host}}, true},
        {"first host decides", "GET", "/", {{"Host", host}, {"Host", "evil"}}, true},
        {"no host", "GET", "/", {}, false},
        {"other port", "GET", "/", {{"Host", "127.0.0.1:8082"}}, false},
        {"host name for loopback", "GET", "/", {{"Host", "localhost:8081"}}, false},
        {"trailing dot", "GET", "/", {{"Host", "127.0.0.1.:8081"}}, false},
        {"host with byte outside ASCII", "GET", "/", {{"Host", host + "\x80"}}, false},
        {"second host does not help", "GET", "/", {{"Host", "evil"}, {"Host", host}}, false},
        {"healthz any host", "GET", "/healthz", {{"Host", "evil"}}, true},
        {"readyz no host", "GET", "/readyz", {}, true},
        {"healthz/ is checked", "GET", "/healthz/", {{"Host", "evil"}}, false},
        {"POST ok",
         "POST",
         "/api/login",
         {{"Host", host}, {"Origin", origin}, {"x-mail-csrf", token}},
         true},
        {"POST no origin", "POST", "/api/login", {{"Host", host}, {"x-mail-csrf", token}}, false},
        {"POST origin null",
         "POST",
         "/api/login",
         {{"Host", host}, {"Origin", "null"}, {"x-mail-csrf", token}},
         false},
        {"POST origin case",
         "POST",
         "/api/login",
         {{"Host", host}, {"Origin", "HTTP://127.0.0.1:8081"}, {"x-mail-csrf", token}},
         false},
        {"POST origin slash",
         "POST",
         "/api/login",
         {{"Host", host}, {"Origin", origin + "/"}, {"x-mail-csrf", token}},
         false},
        {"POST no token", "POST", "/api/login", {{"Host", host}, {"Origin", origin}}, false},
        {"POST wrong token",
         "POST",
         "/api/login",
         {{"Host", host}, {"Origin", origin}, {"x-mail-csrf", token.substr(1) + "0"}},
         false},
        {"POST token with tab",
         "POST",
         "/api/login",
         {{"Host", host}, {"Origin", origin}, {"x-mail-csrf", token + "\t"}},
         false},
        {"POST healthz skips host only",
         "POST",
         "/healthz",
         {{"Origin", origin}, {"x-mail-csrf", token}},
         true},
        {"POST healthz without origin", "POST", "/healthz", {{"x-mail-csrf", token}}, false},
        {"lower-case post is not POST", "post", "/api/login", {{"Host", host}}, true},
        {"PUT skips origin", "PUT", "/api/login", {{"Host", host}}, true},
    };
    for (const auto& c : cases) {
        auto r = request(c.method, c.path, c.headers);
        Seen seen;
        const auto before = km::tenant::recent_audit_events().size();
        auto a = pass(r, seen);
        const auto events = km::tenant::recent_audit_events();
        if (c.passes) {
            EXPECT_EQ(a.status, 200u) << c.what;
            EXPECT_EQ(seen.calls, 1) << c.what;
            EXPECT_TRUE(has_security_headers(a)) << c.what;
            EXPECT_EQ(a.headers.all("set-cookie"), std::vector<std::string_view>{"handler=1"});
        } else {
            EXPECT_EQ(a.status, 403u) << c.what;
            EXPECT_EQ(a.body,
                      R"({"error":"Use the local dashboard. Refresh and retry if needed."})");
            EXPECT_EQ(seen.calls, 0) << c.what;
            // A refusal at this stage returns before the security headers are added, unlike the
            // 401 of the sign-in gate, which carries them.
            EXPECT_EQ(a.headers.size(), 1u) << c.what;  // content-type only
            EXPECT_FALSE(a.headers.first("cache-control")) << c.what;
            ASSERT_FALSE(events.empty());
            // The ring stops growing at 100 events, so once it is full its size says nothing; the
            // last event is then checked by its content.
            EXPECT_TRUE(events.size() > before || before == 100) << c.what;
            EXPECT_EQ(events.back().at("event").as_string(), "http.boundary") << c.what;
            EXPECT_EQ(events.back().at("outcome").as_string(), "blocked");
            EXPECT_EQ(events.back().at("detail").as_string(), "host, origin, or CSRF mismatch");
        }
    }
}

TEST_F(Boundary, SignInGate) {
    // Not signed in: 401 with the security headers, no handler.
    for (const char* path : {"/api/mail", "/api/attachments/e/b", "/api/attachments/"}) {
        auto r = request("GET", path, {{"Host", host}});
        Seen seen;
        auto a = pass(r, seen);
        EXPECT_EQ(a.status, 401u) << path;
        EXPECT_EQ(a.body, R"({"error":"Sign in to your organization."})");
        EXPECT_EQ(seen.calls, 0);
        EXPECT_TRUE(has_security_headers(a)) << path;
    }
    // Not gated: reaches the routes (here: no such route), with nothing put in.
    auto r = request("GET", "/api/attachments", {{"Host", host}});
    // A session placed in the request beforehand must be cleared even on a path that is not gated;
    // otherwise the handler would see one that the boundary did not establish.
    r.auth = std::make_shared<const km::tenant::AuthenticatedSession>();
    Seen seen;
    auto a = pass(r, seen, 404);
    EXPECT_EQ(a.status, 404u);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_FALSE(seen.auth);
    EXPECT_TRUE(has_security_headers(a));
}

TEST_F(Boundary, SignedInRequestGetsItsSessionAndTheRefreshedCookie) {
    const std::string cookie = sign_in();
    clock->advance(30s);
    auto early = request("GET", "/api/mail", {{"Host", host}, {"Cookie", cookie}});
    Seen seen_early;
    auto a = pass(early, seen_early);
    ASSERT_TRUE(seen_early.auth);
    // The full 1200 seconds remain although 30 have passed, so the request itself renewed the
    // session. The cookie is not sent again this early: the handler's own is the only one.
    EXPECT_EQ(seen_early.auth->remaining_secs, 1200u);
    EXPECT_EQ(seen_early.auth->app->login_address, "user@example.com");
    EXPECT_EQ(a.headers.all("set-cookie"), std::vector<std::string_view>{"handler=1"});

    // Now 91 seconds after sign-in and 61 after the last request, the cookie is due to be sent
    // again.
    clock->advance(61s);
    auto later = request("POST", "/api/mail/action",
                         {{"Host", host},
                          {"Origin", origin},
                          {"Cookie", cookie},
                          {"x-mail-csrf", seen_early.auth->csrf_token}});
    Seen seen;
    a = pass(later, seen);
    EXPECT_EQ(a.status, 200u);
    ASSERT_TRUE(seen.auth);
    const std::string refreshed = cookie + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=1200";
    EXPECT_EQ(seen.auth->refresh_cookie, refreshed);
    // The refreshed cookie is added behind the handler's, not in place of it.
    EXPECT_EQ(a.headers.all("set-cookie"), (std::vector<std::string_view>{"handler=1", refreshed}));
    EXPECT_TRUE(has_security_headers(a));
}

TEST_F(Boundary, ExpiredSessionNeedsTheGatewayToken) {
    const std::string cookie = sign_in();
    // Must be read while the session is still alive, because it is the session's own token that is
    // tried after the expiry.
    auto own = g->csrf_for_headers(request("GET", "/", {{"Cookie", cookie}}).headers);
    // Exactly 1200 seconds is already too late; the session does not last through its final
    // second.
    clock->advance(1200s);
    struct Case {
        std::string path;
        std::string token;
        unsigned status;
    };
    // With the session gone, the request counts as a visitor's. Its old token fails the CSRF check
    // with 403 before any sign-in check. The gateway token passes that check, after which the
    // gated path answers 401 and logout, which is not gated, reaches the handler.
    for (const auto& c : {Case{"/api/mail/action", own, 403}, Case{"/api/logout", own, 403},
                          Case{"/api/mail/action", g->gateway_csrf, 401},
                          Case{"/api/logout", g->gateway_csrf, 200}}) {
        auto r = request(
            "POST", c.path,
            {{"Host", host}, {"Origin", origin}, {"Cookie", cookie}, {"x-mail-csrf", c.token}});
        Seen seen;
        EXPECT_EQ(pass(r, seen).status, c.status) << c.path;
    }
}

TEST_F(Boundary, DuplicateSessionCookiesSignNobodyIn) {
    const std::string cookie = sign_in();
    // The same valid cookie twice, in two header fields here and within one field below. Neither
    // copy is picked, even though they are equal.
    auto r = request("GET", "/api/mail", {{"Host", host}, {"Cookie", cookie}, {"Cookie", cookie}});
    Seen seen;
    EXPECT_EQ(pass(r, seen).status, 401u);
    // Acceptance of the gateway token proves that the request is treated as having no session: a
    // signed-in one would have to present its session's token.
    auto post = request("POST", "/api/login",
                        {{"Host", host},
                         {"Origin", origin},
                         {"Cookie", cookie + "; " + cookie},
                         {"x-mail-csrf", g->gateway_csrf}});
    EXPECT_EQ(pass(post, seen).status, 200u);
}

TEST_F(Boundary, PoisonedSessionLockAbandonsTheRequest) {
    // An exception that leaves the function run under the lock poisons it, and later users get
    // PoisonedLock instead of a table that may be half changed.
    EXPECT_THROW(g->sessions.with([](Gateway::SessionTable&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // No such session was issued; the cookie is there to make the boundary consult the session
    // table.
    const std::string cookie = g->cookie_name + "=0123456789abcdef0123456789abcdef";
    auto r = request("GET", "/api/mail", {{"Host", host}, {"Cookie", cookie}});
    Seen seen;
    // Calls run directly, since pass would leave standard error captured when the exception goes
    // through. The error reaches the caller as an exception and not as an answer, and the handler
    // has not run.
    EXPECT_THROW(run(km::boundary(*g, r, stub(seen))), km::PoisonedLock);
    EXPECT_EQ(seen.calls, 0);
}
