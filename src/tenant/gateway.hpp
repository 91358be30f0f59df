#pragma once
// The one state object of the running gateway: the sign-in mode, everything
// the request handlers need to know about the organization and the published
// origin, and the three mutable tables (cookie sessions, the sign-in attempt
// window, and the pending single sign-ons inside `flow`).
//
// Built once by `Gateway::create` from the settings that start-up read, and
// shared by reference count. Every data member but `sessions`,
// `login_attempts` and `flow->pending` is fixed after construction and read
// without a lock. The session table and the attempt
// window each sit behind their own named lock; no operation holds two of them
// (or either of them and the "oauth lock") at once, and the audit log is the
// only thing recorded while one is held.
//
// The sign-in mode, fixed at construction:
//   production     `flow` set, `org_domain` set, no `fixed_app`  (single sign-on)
//   lab sign-in    no `flow`, `org_domain` set, no `fixed_app`   (mailbox + password)
//   fixed lab      no `flow`, no `org_domain`, `fixed_app` set   (no sign-in at all)
#include <boost/url/url.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/authenticated_session.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/failure.hpp"
#include "core/guarded.hpp"
#include "core/http/message.hpp"
#include "core/http/upstream_client.hpp"
#include "core/jmap/app.hpp"
#include "core/secret.hpp"
#include "core/sign_in_mode.hpp"
#include "tenant/flow.hpp"

namespace keldmarch_mail::tenant {

using keldmarch_mail::SignInMode;

// One signed-in browser in the session table, keyed by its session id.
// Invariant: idle_deadline <= absolute_deadline. Live at t when t is earlier
// than both deadlines.
struct SessionRecord {
    std::string csrf_token;
    Instant idle_deadline;
    Instant absolute_deadline;
    std::shared_ptr<const App> app;
};

// The one mailbox of the fixed lab mode.
struct FixedMailbox {
    std::string login_address;  // MAIL_EMAIL as given
    SecretString password;      // the file of MAIL_PASSWORD_FILE without its line ends
};

// Everything the gateway state is built from, as start-up reads and checks it.
// Exactly one sign-in mode: `sign_on` and `org_domain` (production), only
// `org_domain` (lab sign-in), or only `fixed_mailbox` (fixed lab).
struct GatewaySettings {
    boost::urls::url jmap_url;  // the JMAP session URL after its well-known rewrite
    std::vector<std::string> allowed_to;
    AttachmentLimits limits;
    std::string public_origin;                  // what a POST's Origin must be
    std::string public_host;                    // what the Host header must be
    std::optional<std::string> org_domain;      // ASCII lower-cased
    std::optional<SignOnSettings> sign_on;      // production mode only
    std::optional<FixedMailbox> fixed_mailbox;  // fixed lab mode only
    std::uint64_t session_timeout = 1200;       // idle timeout in seconds
    std::string org_name = "Keldmarch Mail";
    bool allow_attachment_downloads = true;
};

class Gateway {
  public:
    using SessionTable = std::unordered_map<std::string, SessionRecord>;

    static constexpr std::size_t max_sessions = 96;
    static constexpr std::size_t max_login_attempts = 20;  // per 60 seconds, whole process
    static constexpr std::uint64_t password_session_lifetime = 28'800;

    // The state of one run: the settings, the fixed lab mode's App (sharing
    // `http_client`), a fresh cookie name in the local modes and a fresh
    // gateway CSRF token.
    [[nodiscard]] static std::shared_ptr<Gateway> create(
        GatewaySettings settings, std::shared_ptr<UpstreamClient> http_client,
        std::shared_ptr<const Clock> clock = steady_clock());

    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    [[nodiscard]] SignInMode mode() const;

    // The session id named by the request's Cookie headers: exactly one piece
    // over all of them must carry `cookie_name` with 32 hexadecimal digits.
    [[nodiscard]] std::optional<std::string> session_id(const Headers& headers) const;

    // The Set-Cookie value of the session cookie with that value and Max-Age.
    [[nodiscard]] std::string set_cookie(std::string_view value, std::uint64_t lifetime) const;

    // Starts a cookie session for `app` after a successful sign-in, replacing
    // the one the browser had; gives the Set-Cookie value to send. Fails with
    // 401 "Sign-in expired. Try again." for a lifetime of 0 and 503 "No
    // available sign-in capacity." when the table is full.
    [[nodiscard]] Outcome<std::string> issue(const Headers& headers, std::shared_ptr<const App> app,
                                             std::uint64_t lifetime);

    // The live session of the request, its idle deadline slid forward; none
    // when there is none. The fixed lab mode is always signed in.
    [[nodiscard]] std::optional<AuthenticatedSession> authenticate(const Headers& headers);

    // Whether `token` is the one this request must carry: its live session's
    // token, or the gateway token when it has none.
    [[nodiscard]] bool valid_csrf(const Headers& headers, std::optional<std::string_view> token);

    // The CSRF token for this browser (its live session's, else the gateway's).
    [[nodiscard]] std::string csrf_for_headers(const Headers& headers);

    // Admits one sign-in attempt unless 20 were admitted in the last 60 seconds
    // (audited as "auth.rate_limit" when refused).
    [[nodiscard]] bool allow_login_attempt();

    // Live sessions (1 in the fixed lab mode).
    [[nodiscard]] std::uint64_t active_session_count();

    // Removes expired pending sign-ons and expired sessions.
    void prune();

    // Removes the browser's session, live or expired; true when one was removed.
    bool forget(const Headers& headers);

    // Fixed after construction.
    boost::urls::url jmap_url;
    std::string public_origin;  // what a POST's Origin must be
    std::string public_host;    // what the Host header must be
    std::string gateway_csrf;
    std::vector<std::string> allowed_to;
    std::string org_name;
    std::string cookie_name;
    std::optional<std::string> org_domain;
    std::unique_ptr<Flow> flow;  // production mode only
    std::shared_ptr<UpstreamClient> http_client;
    AttachmentLimits limits;
    std::uint64_t session_timeout = 1200;  // idle timeout in seconds
    std::shared_ptr<const App> fixed_app;  // fixed lab mode only
    // Mutable, each behind its own lock.
    Guarded<SessionTable> sessions{"session lock"};
    Guarded<std::deque<Instant>> login_attempts{"login lock"};
    bool allow_attachment_downloads = true;
    std::shared_ptr<const Clock> clock;

  private:
    Gateway() = default;
};

}  // namespace keldmarch_mail::tenant
