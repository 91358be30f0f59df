#pragma once
// Single sign-on settings: the mail server's OAuth 2 issuer and its two
// endpoints, this gateway's client registration and return address, and the
// table of sign-ins that have been started but not yet completed.
//
// Start-up reads the settings (production mode only); the gateway state holds
// the Flow built from them, and the single sign-on handlers use it. Every
// field but `pending` is fixed after construction and read without a lock.
#include <boost/url/url.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/secret.hpp"

namespace keldmarch_mail::tenant {

// One started single sign-on, keyed in `Flow::pending` by its state.
struct Pending {
    SecretString verifier;  // the PKCE code verifier
    Instant expires;        // refused and swept from this instant on
};

// The settings as start-up reads them from MAIL_OAUTH_ISSUER,
// MAIL_OAUTH_CLIENT_ID, MAIL_OAUTH_SCOPES and MAIL_OAUTH_SECRET_FILE.
struct SignOnSettings {
    boost::urls::url authorize_url;  // issuer + "/login"
    boost::urls::url token_url;      // issuer + "/auth/token"
    boost::urls::url issuer;         // MAIL_OAUTH_ISSUER, same origin as the JMAP session URL
    boost::urls::url redirect_uri;   // public origin + "/oauth/callback"
    std::string client_id;           // MAIL_OAUTH_CLIENT_ID, untrimmed
    std::string scope;               // the requested scopes joined by one space
    std::optional<SecretString> client_secret;  // contents of MAIL_OAUTH_SECRET_FILE
};

class Flow : public SignOnSettings {
  public:
    using PendingTable = std::unordered_map<std::string, Pending>;

    // `clock` gives the `expires` of pending entries.
    Flow(SignOnSettings settings, std::shared_ptr<const Clock> clock)
        : SignOnSettings(std::move(settings)), clock(std::move(clock)) {}

    Guarded<PendingTable> pending{"oauth lock"};
    std::shared_ptr<const Clock> clock;

    // Removes every pending entry whose expiry has been reached (under the
    // "oauth lock"); the removed verifiers are wiped.
    void prune();

    // Removes the entry of `state`, whatever its expiry, so a state is used at
    // most once; gives it only when its expiry has not been reached yet. An
    // expired entry is dropped (its verifier wiped) and nothing is given.
    [[nodiscard]] std::optional<Pending> take(std::string_view state);
};

}  // namespace keldmarch_mail::tenant
