/*
 * Builds the shared gateway state from the start-up settings, then carries cookie sessions from
 * sign-in to expiry. `issue` stores a record under a random id and gives the cookie that names it;
 * on later requests `session_id` reads that id back for `authenticate`, the CSRF methods and
 * `forget`. Expired records can stay in the table until they are removed, so the lookups that rely
 * on a session test its deadlines themselves. With a fixed mailbox, `authenticate` and
 * `active_session_count` answer without the table.
 */
#include "tenant/gateway.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/audit.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace keldmarch_mail::tenant {
namespace {

// Browsers accept the __Host- prefix only on a cookie that is Secure, has Path=/ and names no
// Domain. `set_cookie` adds Secure exactly when `flow` is set, the same condition that selects
// this name.
constexpr std::string_view production_cookie = "__Host-keldmarch-session";
constexpr std::uint64_t attempt_window_secs = 60;
constexpr std::uint64_t refresh_margin_secs = 60;

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Byte-for-byte equality without an early exit on the first differing byte.
bool same_token(std::string_view a, std::string_view b) {
    // The sizes must match first, as CRYPTO_memcmp reads a.size() bytes from both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool live(const SessionRecord& record, Instant now) {
    return now < record.idle_deadline && now < record.absolute_deadline;
}

}  // namespace

std::shared_ptr<Gateway> Gateway::create(GatewaySettings settings,
                                         std::shared_ptr<UpstreamClient> http_client,
                                         std::shared_ptr<const Clock> clock) {
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<Gateway> g(new Gateway());
    g->clock = std::move(clock);
    // Needs `g->clock` already set: the flow shares it, so sign-ons and sessions expire by one
    // clock.
    if (settings.sign_on) g->flow = std::make_unique<Flow>(std::move(*settings.sign_on), g->clock);
    if (settings.fixed_mailbox) {
        FixedMailbox& mailbox = *settings.fixed_mailbox;
        // Copies the URL, the recipients and the client pointer, so it has to run before the moves
        // further down empty them.
        g->fixed_app = std::make_shared<const App>(App{
            Credential::password(std::move(mailbox.password)), settings.jmap_url,
            std::move(mailbox.login_address), settings.allowed_to, http_client, settings.limits});
    }
    // A fresh cookie name at every local start, so cookies of an earlier run
    // are never recognized.
    g->cookie_name = g->flow ? std::string(production_cookie) : "keldmarch_" + random_token();
    g->gateway_csrf = random_token();

    g->jmap_url = std::move(settings.jmap_url);
    g->public_origin = std::move(settings.public_origin);
    g->public_host = std::move(settings.public_host);
    g->allowed_to = std::move(settings.allowed_to);
    g->org_name = std::move(settings.org_name);
    g->org_domain = std::move(settings.org_domain);
    g->http_client = std::move(http_client);
    g->limits = settings.limits;
    g->session_timeout = settings.session_timeout;
    g->allow_attachment_downloads = settings.allow_attachment_downloads;
    return g;
}

SignInMode Gateway::mode() const {
    return sign_in_mode(flow != nullptr, org_domain.has_value());
}

std::optional<std::string> Gateway::session_id(const Headers& headers) const {
    std::optional<std::string_view> found;
    std::size_t matches = 0;
    for (std::string_view value : headers.all("cookie")) {
        if (!visible_ascii(value)) continue;
        std::size_t start = 0;
        // For "a=1; b=2" (8 bytes) the pieces end at 3 and 8, and `start` goes 0, 4, 9, which ends
        // the loop. It advances before any `continue`, so a skipped piece cannot stall the scan.
        while (start <= value.size()) {
            auto end = value.find(';', start);
            if (end == std::string_view::npos) end = value.size();
            const std::string_view piece = trim(value.substr(start, end - start));
            start = end + 1;
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string_view name = piece.substr(0, eq);
            const std::string_view id = piece.substr(eq + 1);
            // A piece with the right name but a malformed id is passed over uncounted, so it does
            // not spoil a good one beside it.
            if (name == cookie_name && id.size() == 32 &&
                std::all_of(id.begin(), id.end(), is_hex_digit)) {
                found = id;
                ++matches;
            }
        }
    }
    // Two matching pieces give no session even when their ids are equal.
    if (matches != 1) return std::nullopt;
    return std::string(*found);
}

std::string Gateway::set_cookie(std::string_view value, std::uint64_t lifetime) const {
    std::string cookie = cookie_name;
    cookie += '=';
    cookie += value;
    cookie += "; HttpOnly; SameSite=Strict; Path=/; Max-Age=";
    cookie += std::to_string(lifetime);
    if (flow) cookie += "; Secure";
    if (!visible_ascii(cookie)) throw std::logic_error("generated cookie");
    return cookie;
}

Outcome<std::string> Gateway::issue(const Headers& headers, std::shared_ptr<const App> app,
                                    std::uint64_t lifetime) {
    // Both removals come before the capacity test: with 96 live records, one of them this
    // browser's, `forget` leaves 95 and the new session fits. The old session stays removed even
    // if the new one is then refused.
    prune();
    forget(headers);
    if (lifetime == 0) return std::unexpected(Failure{"Sign-in expired. Try again.", 401});
    std::string id = random_token();
    std::string csrf = random_token();
    const Instant now = clock->now();
    return sessions.with([&](SessionTable& table) -> Outcome<std::string> {
        if (table.size() >= max_sessions) {
            audit_event("auth.session_issue", "rejected", "session capacity full");
            return std::unexpected(Failure{"No available sign-in capacity.", 503});
        }
        // Capping by `lifetime` keeps the idle deadline from passing the absolute one. A timeout
        // of 1200 with a lifetime of 28800 gives an idle window and Max-Age of 1200; a lifetime of
        // 600 makes both deadlines 600 seconds away.
        const std::uint64_t idle = std::min(session_timeout, lifetime);
        table.insert_or_assign(id, SessionRecord{std::move(csrf), add_seconds(now, idle),
                                                 add_seconds(now, lifetime), std::move(app)});
        audit_event("auth.session_issue", "ok", "delegated session created");
        return set_cookie(id, idle);
    });
}

std::optional<AuthenticatedSession> Gateway::authenticate(const Headers& headers) {
    if (fixed_app)
        return AuthenticatedSession{gateway_csrf, std::nullopt, fixed_app, session_timeout};
    const auto id = session_id(headers);
    if (!id) return std::nullopt;
    const Instant now = clock->now();
    return sessions.with([&](SessionTable& table) -> std::optional<AuthenticatedSession> {
        const auto it = table.find(*id);
        if (it == table.end()) return std::nullopt;
        SessionRecord& record = it->second;
        if (!live(record, now)) return std::nullopt;
        // Must be read before the next statement overwrites the deadline it measures.
        const std::uint64_t old_remaining = whole_seconds_between(now, record.idle_deadline);
        record.idle_deadline =
            std::min(add_seconds(now, session_timeout), record.absolute_deadline);
        const std::uint64_t remaining = whole_seconds_between(now, record.idle_deadline);
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        // With a 1200 second timeout and the absolute deadline far off, a request 100 seconds
        // after the last has 1100 left, so the threshold is 1160 and 1200 exceeds it: a new cookie
        // is sent. After 30 seconds the threshold is 1230 and none is sent. The sum stops at the
        // maximum, since wrapping would yield a tiny threshold.
        const std::uint64_t threshold =
            old_remaining > max - refresh_margin_secs ? max : old_remaining + refresh_margin_secs;
        std::optional<std::string> refresh;
        if (remaining > threshold) refresh = set_cookie(*id, remaining);
        return AuthenticatedSession{record.csrf_token, std::move(refresh), record.app, remaining};
    });
}

bool Gateway::valid_csrf(const Headers& headers, std::optional<std::string_view> token) {
    if (!token) return false;
    if (const auto id = session_id(headers)) {
        const Instant now = clock->now();
        const auto own = sessions.with([&](SessionTable& table) -> std::optional<std::string> {
            const auto it = table.find(*id);
            if (it == table.end() || !live(it->second, now)) return std::nullopt;
            return it->second.csrf_token;
        });
        // Returning here means a live session accepts its own token only; the gateway token counts
        // just for requests without one.
        if (own) return same_token(*token, *own);
    }
    return same_token(*token, gateway_csrf);
}

// Has to choose between the two tokens the same way as `valid_csrf`, or the token handed out would
// be refused when it comes back.
std::string Gateway::csrf_for_headers(const Headers& headers) {
    if (const auto id = session_id(headers)) {
        const Instant now = clock->now();
        auto own = sessions.with([&](SessionTable& table) -> std::optional<std::string> {
            const auto it = table.find(*id);
            if (it == table.end() || !live(it->second, now)) return std::nullopt;
            return it->second.csrf_token;
        });
        if (own) return std::move(*own);
    }
    return gateway_csrf;
}

bool Gateway::allow_login_attempt() {
    const Instant now = clock->now();
    return login_attempts.with([&](std::deque<Instant>& window) {
        // The front is the oldest entry, so popping stops at the first one still inside the
        // window. After 20 admissions at second 0, an attempt at 59 is refused and one at 60
        // clears the window.
        while (!window.empty() && whole_seconds_between(window.front(), now) >= attempt_window_secs)
            window.pop_front();
        if (window.size() >= max_login_attempts) {
            audit_event("auth.rate_limit", "blocked", "exceeded 20 sign-in attempts/min");
            return false;
        }
        // Only admitted attempts are recorded, so refused ones do not prolong the block.
        window.push_back(now);
        return true;
    });
}

std::uint64_t Gateway::active_session_count() {
    if (fixed_app) return 1;
    const Instant now = clock->now();
    return sessions.with([&](SessionTable& table) {
        return static_cast<std::uint64_t>(
            std::count_if(table.begin(), table.end(),
                          [&](const auto& entry) { return live(entry.second, now); }));
    });
}

void Gateway::prune() {
    // The flow's lock is released before the session lock is taken, so the two are never held
    // together.
    if (flow) flow->prune();
    const Instant now = clock->now();
    sessions.with([&](SessionTable& table) {
        std::erase_if(table, [&](const auto& entry) { return !live(entry.second, now); });
    });
}

bool Gateway::forget(const Headers& headers) {
    const auto id = session_id(headers);
    if (!id) return false;
    return sessions.with([&](SessionTable& table) { return table.erase(*id) > 0; });
}

}  // namespace keldmarch_mail::tenant
