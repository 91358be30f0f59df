/*
 * Drives sign-in sessions through their whole life: issued, used, slid forward, expired, pruned or
 * forgotten. The fixture and the gateway share one manual clock, so a deadline is reached by
 * advancing it, down to the nanosecond. `issue` stores a session and returns a Set-Cookie value;
 * the tests cut the id out and send it back as a Cookie header to the calls that look the session
 * up. Two limits apply to a session: an idle window that use renews and an absolute deadline that
 * it cannot pass. Direct looks into the session table go through its lock.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/audit.hpp"
#include "support/fake_env.hpp"
#include "support/gateway_from_env.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_file.hpp"
#include "tenant/gateway.hpp"

namespace km = keldmarch_mail;
using km::tenant::Gateway;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<const km::App> app_for(std::string login) {
    return std::make_shared<const km::App>(
        km::App{km::Credential::password(km::SecretString("pw")),
                boost::urls::url("https://mail.example.com/jmap"),
                std::move(login),
                {},
                nullptr,
                km::AttachmentLimits{}});
}

// Adds one Cookie header for each string, so two strings mean two headers, while "a=1; b=2" in one
// string means two cookies in one header.
km::Headers cookies(std::initializer_list<std::string> values) {
    km::Headers h;
    for (const auto& v : values) h.add("Cookie", v);
    return h;
}

// The session id inside a Set-Cookie value.
std::string id_of(const std::string& set_cookie) {
    // Takes what lies between the first '=' and the first ';'. In "k=ab; Path=/" these are at 1
    // and 4, so 4 - 1 - 1 = 2 characters are cut out.
    const auto eq = set_cookie.find('=');
    return set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
}

// Reads only the newest event, so it has to run directly after the call under test, before
// anything else is audited. No events at all gives no value, which differs from any expected text.
std::optional<std::string> last_audit() {
    auto events = km::tenant::recent_audit_events();
    if (events.empty()) return std::nullopt;
    const auto& e = events.back();
    return std::string(e.at("event").as_string()) + "/" + std::string(e.at("outcome").as_string()) +
           "/" + std::string(e.at("detail").as_string());
}

class Sessions : public testing::Test {
  protected:
    // Must stay declared above `g`: members are initialized in declaration order, and `make` hands
    // this clock to the gateway.
    std::shared_ptr<km::ManualClock> clock = std::make_shared<km::ManualClock>();
    std::shared_ptr<Gateway> g = make({{"MAIL_ORG_DOMAIN", "example.com"}});

    // A test may call this again to replace `g` with a gateway in another mode; the new one still
    // follows the fixture's clock.
    std::shared_ptr<Gateway> make(km::testing_support::EnvVars vars) {
        auto got = km::testing_support::gateway_from_env(
            nullptr, boost::urls::url("https://mail.example.com/jmap"), "127.0.0.1:8081", {}, {},
            km::testing_support::fake_env(std::move(vars)), clock);
        EXPECT_TRUE(got) << got.error().joined();
        return *got;
    }

    // Signs a browser in and gives the Cookie header it then sends.
    km::Headers sign_in(std::uint64_t lifetime = Gateway::password_session_lifetime,
                        const km::Headers& before = {}) {
        // `before` stands for the cookies the browser already holds; a session named there is
        // dropped when the new one is issued.
        auto cookie = g->issue(before, app_for("user@example.com"), lifetime);
        EXPECT_TRUE(cookie) << cookie.error().message;
        // Uses the name of the present gateway, so a test that replaces `g` has to sign in
        // afterwards.
        return cookies({g->cookie_name + "=" + id_of(*cookie)});
    }
};

}  // namespace

TEST_F(Sessions, IssueGivesTheCookieAndAuditsIt) {
    testing::internal::CaptureStderr();
    // The lifetime asked for is 28,800 s, yet the cookie says Max-Age=1200, because the idle
    // window ends first.
    auto cookie = g->issue({}, app_for("user@example.com"), 28'800);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cookie);
    const std::string id = id_of(*cookie);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(*cookie,
              g->cookie_name + "=" + id + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=1200");
    EXPECT_EQ(last_audit(), "auth.session_issue/ok/delegated session created");
    EXPECT_EQ(g->active_session_count(), 1u);
}

TEST_F(Sessions, ProductionCookieIsSecure) {
    g = make({{"MAIL_PUBLIC_ORIGIN", "https://webmail.example.com"},
              {"MAIL_OAUTH_ISSUER", "https://mail.example.com/"},
              {"MAIL_OAUTH_CLIENT_ID", "webmail"},
              {"MAIL_ORG_DOMAIN", "example.com"}});
    // An age of 0 tells the browser to delete the cookie. Secure appears here and not in the lab
    // cookie of the previous test.
    EXPECT_EQ(g->set_cookie("", 0),
              "__Host-keldmarch-session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0; Secure");
}

TEST_F(Sessions, CookieIsSentAgainOnlyWhenTheRemainingTimeGrowsByMoreThanAMinute) {
    const auto a = sign_in();
    const auto b = sign_in();
    clock->advance(30s);
    // 1,170 s are left and grow to 1,200. The session is slid although no cookie is sent, since a
    // gain of 30 s is too small.
    auto at_30 = g->authenticate(a);
    ASSERT_TRUE(at_30);
    EXPECT_FALSE(at_30->refresh_cookie);
    EXPECT_EQ(at_30->remaining_secs, 1200u);

    clock->advance(31s);
    // `b` has not been used since sign-in, so 1,139 s are left and the gain is 61 s, just over the
    // minute.
    auto at_61 = g->authenticate(b);
    ASSERT_TRUE(at_61);
    EXPECT_EQ(at_61->remaining_secs, 1200u);
    EXPECT_EQ(at_61->refresh_cookie, g->set_cookie(*g->session_id(b), 1200));
    // `a` was slid 31 s ago: 1,169 remaining grows to 1,200, not enough.
    EXPECT_FALSE(g->authenticate(a)->refresh_cookie);
}

TEST_F(Sessions, AbsoluteDeadlineCapsTheSlide) {
    const auto h = sign_in(1300);  // idle window 1,200, absolute deadline 1,300 s away
    clock->advance(200s);
    auto first = g->authenticate(h);  // 1,000 left grows to the 1,100 before the absolute deadline
    ASSERT_TRUE(first);
    EXPECT_EQ(first->remaining_secs, 1100u);
    EXPECT_EQ(first->refresh_cookie, g->set_cookie(*g->session_id(h), 1100));
    // At 300 s the idle deadline already equals the absolute one, so 1,000 s are left before and
    // after the call and there is nothing to gain.
    clock->advance(100s);
    auto second = g->authenticate(h);  // shrinks instead of sliding
    ASSERT_TRUE(second);
    EXPECT_EQ(second->remaining_secs, 1000u);
    EXPECT_FALSE(second->refresh_cookie);
    // The clock reaches 1,300 s less one nanosecond, and the session still works. At the deadline
    // itself it is over.
    clock->advance(1000s - 1ns);
    EXPECT_TRUE(g->authenticate(h));
    clock->advance(1ns);
    EXPECT_FALSE(g->authenticate(h));
}

TEST_F(Sessions, ExpiresExactlyAtTheIdleDeadline) {
    const auto early = sign_in();
    const auto exact = sign_in();
    clock->advance(1200s - 1ns);
    // Use in the last nanosecond still renews the full window, which keeps this session alive past
    // the moment at which its untouched twin ends.
    auto slid = g->authenticate(early);
    ASSERT_TRUE(slid);
    EXPECT_EQ(slid->remaining_secs, 1200u);
    EXPECT_TRUE(slid->refresh_cookie);
    clock->advance(1ns);
    EXPECT_FALSE(g->authenticate(exact));
    EXPECT_TRUE(g->authenticate(early));
    // Expired but still stored: not counted, yet `forget` removes it.
    EXPECT_EQ(g->active_session_count(), 1u);
    // The result tells whether a stored session was removed, so the second call gives false.
    EXPECT_TRUE(g->forget(exact));
    EXPECT_FALSE(g->forget(exact));
}

TEST_F(Sessions, HugeLifetimeSaturatesInsteadOfOverflowing) {
    // This many seconds cannot be expressed in the clock's range, and a wrapped sum could land in
    // the past. The deadline is clamped to the latest instant instead.
    const auto h = sign_in(std::numeric_limits<std::uint64_t>::max());
    g->sessions.with([](Gateway::SessionTable& t) {
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t.begin()->second.absolute_deadline, km::Instant::max());
    });
    clock->advance(24h * 365);
    EXPECT_FALSE(g->authenticate(h));  // the idle window still ends it
    const auto again = sign_in(std::numeric_limits<std::uint64_t>::max());
    clock->advance(1000s);
    // Renewal has to pick the earlier of the idle window and the clamped deadline; 1,200 s shows
    // that comparing with the latest instant works.
    auto s = g->authenticate(again);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->remaining_secs, 1200u);
    g->prune();
    EXPECT_EQ(g->active_session_count(), 1u);
}

TEST_F(Sessions, LifetimeZeroFailsAfterForgettingTheOldSession) {
    const auto h = sign_in();
    // The browser's old session goes before the lifetime is judged, so a refused sign-in leaves it
    // signed out rather than on the earlier session.
    auto refused = g->issue(h, app_for("user@example.com"), 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().http_status, 401);
    EXPECT_EQ(refused.error().message, "Sign-in expired. Try again.");
    EXPECT_FALSE(g->authenticate(h));
    EXPECT_EQ(g->active_session_count(), 0u);
}

TEST_F(Sessions, CapacityOf96) {
    testing::internal::CaptureStderr();
    std::vector<km::Headers> browsers;
    for (int i = 0; i < 96; ++i) browsers.push_back(sign_in());
    // This request carries no cookie, so it frees no place and is the 97th.
    auto full = g->issue({}, app_for("user@example.com"), 28'800);
    // Read now, because the next successful issue adds an event of its own and would become the
    // newest.
    const auto full_audit = last_audit();
    // A browser that holds one of the 96 gets in: its own session goes first.
    auto again = g->issue(browsers[5], app_for("user@example.com"), 28'800);
    // Expired sessions never block.
    clock->advance(1200s);
    // No session was used after sign-in, so after 1,200 s all have reached their idle deadline and
    // their places are free again.
    auto after_expiry = g->issue({}, app_for("user@example.com"), 28'800);
    testing::internal::GetCapturedStderr();

    // Checks wait until the capture has ended: an ASSERT that returned earlier would leave stderr
    // captured for later tests.
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().http_status, 503);
    EXPECT_EQ(full.error().message, "No available sign-in capacity.");
    EXPECT_EQ(full_audit, "auth.session_issue/rejected/session capacity full");
    ASSERT_TRUE(again);
    EXPECT_FALSE(g->authenticate(browsers[5]));
    ASSERT_TRUE(after_expiry);
    EXPECT_EQ(g->active_session_count(), 1u);
}

TEST_F(Sessions, AttemptWindowOf20PerMinute) {
    testing::internal::CaptureStderr();
    std::vector<bool> accepted;
    // The accepted attempts fall at 0, 1, ... 19 s and leave the clock at 20 s.
    for (int i = 0; i < 20; ++i) {
        accepted.push_back(g->allow_login_attempt());
        clock->advance(1s);
    }
    const bool twenty_first = g->allow_login_attempt();  // 20 s after the first
    const auto audit = last_audit();
    clock->advance(40s - 1ns);  // the oldest is 59.999... s old
    const bool before_60 = g->allow_login_attempt();
    clock->advance(1ns);  // the oldest is 60 s old: one more, and only one
    // The attempt made at 0 s has left the window, leaving 19. The two refused tries were not
    // recorded, or the window would still be full.
    const bool at_60 = g->allow_login_attempt();
    // The next oldest attempt dates from 1 s, so the window is full again with 20.
    const bool right_after = g->allow_login_attempt();
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(accepted, std::vector<bool>(20, true));
    EXPECT_FALSE(twenty_first);
    EXPECT_EQ(audit, "auth.rate_limit/blocked/exceeded 20 sign-in attempts/min");
    EXPECT_FALSE(before_60);
    EXPECT_TRUE(at_60);
    EXPECT_FALSE(right_after);
}

TEST_F(Sessions, SessionIdFromCookieHeaders) {
    const std::string n = g->cookie_name;
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    // Only the first letter changes, which is enough to show that cookie names are compared with
    // case.
    std::string upper_name = n;
    upper_name[0] = 'K';
    struct Case {
        const char* what;
        km::Headers headers;
        std::optional<std::string> expected;
    };
    // Only well-formed values count: exactly 32 hexadecimal digits directly after the '='. Two of
    // them give no id, even if they are equal, while a malformed one beside a good one is ignored.
    // An unacceptable byte rejects its whole header, including a good cookie before it, but not
    // the other headers.
    const Case cases[] = {
        {"alone", cookies({n + "=" + id}), id},
        {"after another cookie", cookies({"theme=dark; " + n + "=" + id}), id},
        {"tab and blanks around", cookies({"a=b;\t" + n + "=" + id + " ;c"}), id},
        {"upper-case digits", cookies({n + "=" + upper}), upper},
        {"31 digits", cookies({n + "=" + id.substr(1)}), std::nullopt},
        {"33 digits", cookies({n + "=" + id + "0"}), std::nullopt},
        {"not hexadecimal", cookies({n + "=" + id.substr(1) + "g"}), std::nullopt},
        {"name in other case", cookies({upper_name + "=" + id}), std::nullopt},
        {"blank before equals", cookies({n + " =" + id}), std::nullopt},
        {"blank after equals", cookies({n + "= " + id}), std::nullopt},
        {"no equals", cookies({n}), std::nullopt},
        {"twice in one header", cookies({n + "=" + id + "; " + n + "=" + id}), std::nullopt},
        {"twice over two headers", cookies({n + "=" + id, n + "=" + id}), std::nullopt},
        {"bad header skipped whole", cookies({n + "=" + upper + "; x=\x80", n + "=" + id}), id},
        {"DEL skips the header", cookies({n + "=" + id + ";\x7f"}), std::nullopt},
        {"invalid twin does not count", cookies({n + "=" + id.substr(1), n + "=" + id}), id},
    };
    for (const auto& c : cases) EXPECT_EQ(g->session_id(c.headers), c.expected) << c.what;

    // An upper-case id is taken but names no session.
    auto cookie = g->issue({}, app_for("user@example.com"), 28'800);
    ASSERT_TRUE(cookie);
    std::string shouted = id_of(*cookie);
    // The cast to unsigned char is needed because `toupper` is undefined for negative values other
    // than EOF.
    for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // An id without letters is unchanged by upper-casing and would still name the live session, so
    // the check is skipped for it.
    if (shouted != id_of(*cookie)) {  // all digits only once in ~2^25 ids
        EXPECT_FALSE(g->authenticate(cookies({n + "=" + shouted})));
    }
}

TEST_F(Sessions, CsrfTokenFollowsTheBrowsersState) {
    const auto h = sign_in();
    const std::string own = g->authenticate(h)->csrf_token;
    // Well-formed but never issued, so the id is read from the header and then finds no session.
    const auto unknown = cookies({g->cookie_name + "=0123456789abcdef0123456789abcdef"});
    ASSERT_NE(own, g->gateway_csrf);
    EXPECT_EQ(g->csrf_for_headers(h), own);
    EXPECT_EQ(g->csrf_for_headers({}), g->gateway_csrf);
    EXPECT_EQ(g->csrf_for_headers(unknown), g->gateway_csrf);

    struct Case {
        const km::Headers* headers;
        std::optional<std::string> token;
        bool valid;
    };
    const km::Headers none;
    // A signed-in browser must send its session's own token; the gateway token is for browsers
    // without a live session. Neither is accepted in place of the other, and a token short by one
    // character or absent is refused.
    for (const auto& c :
         {Case{&h, own, true}, Case{&h, g->gateway_csrf, false}, Case{&h, own.substr(1), false},
          Case{&h, std::nullopt, false}, Case{&none, g->gateway_csrf, true},
          Case{&none, own, false}, Case{&unknown, g->gateway_csrf, true}}) {
        EXPECT_EQ(g->valid_csrf(*c.headers, c.token), c.valid) << c.token.value_or("none");
    }

    clock->advance(1200s);  // expired: its own token is refused, the gateway token accepted
    EXPECT_FALSE(g->valid_csrf(h, own));
    EXPECT_TRUE(g->valid_csrf(h, g->gateway_csrf));
    EXPECT_EQ(g->csrf_for_headers(h), g->gateway_csrf);
    g->prune();
    // Pruning has taken the expired session out of the table, so nothing is left to forget.
    EXPECT_FALSE(g->forget(h));
}

TEST_F(Sessions, FixedLabModeIsAlwaysSignedIn) {
    const std::string pw = keldmarch_test::unique_temp_path("fixed_pw").string();
    {
        std::FILE* f = std::fopen(pw.c_str(), "wb");
        std::fputs("secret\n", f);
        std::fclose(f);
    }
    g = make({{"MAIL_FIXED_PILOT", "1"},
              {"MAIL_EMAIL", "pilot@example.com"},
              {"MAIL_PASSWORD_FILE", pw},
              {"MAIL_SESSION_MINUTES", "30"}});
    // No cookie is sent and none is needed: this mode answers with the gateway's own app and
    // token.
    auto s = g->authenticate({});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->csrf_token, g->gateway_csrf);
    EXPECT_FALSE(s->refresh_cookie);
    EXPECT_EQ(s->app, g->fixed_app);
    // The full 30 minutes are reported, as there is no stored session whose time runs down.
    EXPECT_EQ(s->remaining_secs, 1800u);
    // Counts as one active session although `issue` was never called.
    EXPECT_EQ(g->active_session_count(), 1u);
    EXPECT_TRUE(g->valid_csrf({}, g->gateway_csrf));
}

TEST_F(Sessions, PruneRemovesOnlyExpiredSessionsAndReleasesTheirApp) {
    // The test keeps its own reference so that the owners can be counted: two while the session is
    // stored, one after it is pruned.
    auto app = app_for("user@example.com");
    auto cookie = g->issue({}, app, 28'800);
    ASSERT_TRUE(cookie);
    const auto live = sign_in();
    clock->advance(1199s);
    // Use at 1,199 s moves this session's idle deadline to 2,399 s, while the unused one still
    // ends at 1,200 s.
    ASSERT_TRUE(g->authenticate(live));
    clock->advance(1s);
    EXPECT_EQ(app.use_count(), 2);
    g->prune();
    EXPECT_EQ(app.use_count(), 1);
    g->sessions.with([](Gateway::SessionTable& t) { EXPECT_EQ(t.size(), 1u); });
}

TEST_F(Sessions, PoisonedSessionLockFailsEveryLaterUse) {
    // An exception that leaves the callback marks the lock as poisoned, because the table may have
    // been left half changed.
    EXPECT_THROW(g->sessions.with([](Gateway::SessionTable&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    try {
        (void)g->active_session_count();
        FAIL() << "expected the poisoned lock";
    } catch (const km::PoisonedLock& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("session lock"));
    }
    // The mark is not cleared by the failed call before: pruning throws as well.
    EXPECT_THROW(g->prune(), km::PoisonedLock);
    EXPECT_TRUE(g->allow_login_attempt());  // the other lock is unaffected
}
