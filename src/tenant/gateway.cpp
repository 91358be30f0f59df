#include "tenant/gateway.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/audit.hpp"
#include "core/helpers.hpp"
#include "core/random.hpp"
#include "core/secret_file.hpp"
#include "core/text.hpp"

namespace keldmarch_mail::tenant {
namespace {

constexpr std::string_view production_cookie = "__Host-keldmarch-session";
constexpr std::string_view default_org_name = "Keldmarch Mail";
constexpr std::uint64_t default_session_minutes = 20;
constexpr std::uint64_t attempt_window_secs = 60;
constexpr std::uint64_t refresh_margin_secs = 60;

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Byte-for-byte equality without an early exit on the first differing byte.
bool same_token(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool live(const SessionRecord& record, Instant now) {
    return now < record.idle_deadline && now < record.absolute_deadline;
}

Result<std::uint64_t> session_timeout_from(const Env& env) {
    const auto value = env_text(env, "MAIL_SESSION_MINUTES");
    const std::string_view trimmed = value ? trim(*value) : std::string_view{};
    if (trimmed.empty()) return default_session_minutes * 60;
    auto minutes = parse_u64(trimmed);
    if (!minutes)
        return std::unexpected(std::move(minutes.error()).context("invalid MAIL_SESSION_MINUTES"));
    if (*minutes < 5 || *minutes > 480)
        return fail("MAIL_SESSION_MINUTES must be between 5 and 480");
    return *minutes * 60;
}

Result<std::string> org_name_from(const Env& env) {
    const auto value = env_text(env, "MAIL_ORG_NAME");
    const std::string_view trimmed = value ? trim(*value) : std::string_view{};
    if (trimmed.empty()) return std::string(default_org_name);
    if (trimmed.size() > 64 || has_control_char(trimmed)) return fail("invalid MAIL_ORG_NAME");
    return std::string(trimmed);
}

Result<bool> downloads_from(const Env& env) {
    const auto value = env_text(env, "MAIL_ALLOW_ATTACHMENT_DOWNLOADS");
    if (!value) return true;
    const std::string word = ascii_lower(trim(*value));
    if (word.empty() || word == "1" || word == "true" || word == "yes") return true;
    if (word == "0" || word == "false" || word == "no") return false;
    return fail("MAIL_ALLOW_ATTACHMENT_DOWNLOADS must be true or false");
}

}  // namespace

Result<std::shared_ptr<Gateway>> Gateway::from_env(std::shared_ptr<UpstreamClient> http_client,
                                                   boost::urls::url jmap_url,
                                                   std::string listen_address,
                                                   std::vector<std::string> allowed_to,
                                                   AttachmentLimits limits, const Env& env,
                                                   std::shared_ptr<const Clock> clock) {
    std::shared_ptr<Gateway> g(new Gateway());
    g->clock = std::move(clock);

    // 1. Mode: a published origin means production.
    if (auto origin_text = env_text(env, "MAIL_PUBLIC_ORIGIN")) {
        if (env_present(env, "MAIL_DEBUG")) return fail("MAIL_DEBUG must not be set in production");
        auto origin = oauth::public_origin(*origin_text);
        if (!origin) return std::unexpected(std::move(origin.error()));
        g->public_origin = std::move(origin->origin);
        g->public_host = std::move(origin->host);
        auto flow = oauth::Flow::from_env(g->public_origin, jmap_url, env, g->clock);
        if (!flow) return std::unexpected(std::move(flow.error()));
        g->flow = std::move(*flow);
    } else {
        g->public_origin = "http://" + listen_address;
        g->public_host = listen_address;
    }
    const bool production = g->flow != nullptr;

    // 2. Organization domain, or the one fixed mailbox.
    std::optional<std::string> domain;
    if (auto value = env_text(env, "MAIL_ORG_DOMAIN")) domain = ascii_lower(*value);
    constexpr std::string_view production_rule =
        "production requires one organization domain and forbids fixed lab mode";
    if (production && (!domain || env_present(env, "MAIL_FIXED_PILOT")))
        return fail(std::string(production_rule));
    if (domain) {
        if (!address("mailbox@" + *domain)) return fail("invalid MAIL_ORG_DOMAIN");
        if (env_present(env, "MAIL_EMAIL") || env_present(env, "MAIL_PASSWORD_FILE"))
            return fail("do not configure a fixed mailbox when organization sign-in is enabled");
        g->org_domain = std::move(domain);
    } else {
        if (env("MAIL_FIXED_PILOT") != std::optional<std::string>("1"))
            return fail("set MAIL_ORG_DOMAIN, or explicitly opt in to MAIL_FIXED_PILOT=1");
        auto email = env_var(env, "MAIL_EMAIL");
        if (!email) return std::unexpected(std::move(email.error()).context("set MAIL_EMAIL"));
        if (!address(*email)) return fail("invalid MAIL_EMAIL");
        auto path = env_var(env, "MAIL_PASSWORD_FILE");
        if (!path)
            return std::unexpected(std::move(path.error()).context("set MAIL_PASSWORD_FILE"));
        auto password = read_secret_file(*path);
        if (!password) return std::unexpected(std::move(password.error()));
        if (password->empty()) return fail("empty mailbox password");
        g->fixed_app =
            std::make_shared<const App>(App{Credential::password(std::move(*password)), jmap_url,
                                            std::move(*email), allowed_to, http_client, limits});
    }

    // 3. to 5.
    auto timeout = session_timeout_from(env);
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    g->session_timeout = *timeout;
    auto name = org_name_from(env);
    if (!name) return std::unexpected(std::move(name.error()));
    g->org_name = std::move(*name);
    auto downloads = downloads_from(env);
    if (!downloads) return std::unexpected(std::move(downloads.error()));
    g->allow_attachment_downloads = *downloads;

    // 6. and 7. A fresh cookie name at every local start, so cookies of an
    // earlier run are never recognized.
    g->cookie_name = production ? std::string(production_cookie) : "keldmarch_" + random_token();
    g->gateway_csrf = random_token();

    g->jmap_url = std::move(jmap_url);
    g->allowed_to = std::move(allowed_to);
    g->http_client = std::move(http_client);
    g->limits = limits;
    return g;
}

SignInMode Gateway::mode() const {
    if (flow) return SignInMode::Production;
    if (fixed_app) return SignInMode::FixedLab;
    return SignInMode::LabSignIn;
}

std::optional<std::string> Gateway::session_id(const Headers& headers) const {
    std::optional<std::string_view> found;
    std::size_t matches = 0;
    for (std::string_view value : headers.all("cookie")) {
        if (!visible_ascii(value)) continue;
        std::size_t start = 0;
        while (start <= value.size()) {
            auto end = value.find(';', start);
            if (end == std::string_view::npos) end = value.size();
            const std::string_view piece = trim(value.substr(start, end - start));
            start = end + 1;
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string_view name = piece.substr(0, eq);
            const std::string_view id = piece.substr(eq + 1);
            if (name == cookie_name && id.size() == 32 &&
                std::all_of(id.begin(), id.end(), is_hex_digit)) {
                found = id;
                ++matches;
            }
        }
    }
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
        const std::uint64_t old_remaining = whole_seconds_between(now, record.idle_deadline);
        record.idle_deadline =
            std::min(add_seconds(now, session_timeout), record.absolute_deadline);
        const std::uint64_t remaining = whole_seconds_between(now, record.idle_deadline);
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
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
        if (own) return same_token(*token, *own);
    }
    return same_token(*token, gateway_csrf);
}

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
        while (!window.empty() && whole_seconds_between(window.front(), now) >= attempt_window_secs)
            window.pop_front();
        if (window.size() >= max_login_attempts) {
            audit_event("auth.rate_limit", "blocked", "exceeded 20 sign-in attempts/min");
            return false;
        }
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
