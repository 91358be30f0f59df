#pragma once
// Single sign-on settings: the mail server's OAuth 2 issuer and its two
// endpoints, this gateway's client registration and return address, and the
// table of sign-ins that have been started but not yet completed.
//
// Built once at start-up by `Flow::from_env`, and only when the gateway is
// published behind an HTTPS origin. Every field but `pending` is fixed after
// construction and read without a lock.
#include <boost/url/url.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/secret.hpp"

namespace keldmarch_mail::oauth {

// One started single sign-on, keyed in `Flow::pending` by its state.
struct Pending {
    SecretString verifier;  // the PKCE code verifier
    Instant expires;        // refused and swept from this instant on
};

// The published origin: "https://host[:port]" and "host[:port]".
struct PublicOrigin {
    std::string origin;
    std::string host;
};

// Parses an absolute URL and accepts it only as a clean https URL: a host, no
// user name or password, no query and no fragment (a bare "?" or "#" counts).
// Fails with the URL parser's own message, or "expected a clean https URL".
// The URL comes back with its scheme and host lower-cased, a default port 443
// dropped and an empty path written as "/".
[[nodiscard]] Result<boost::urls::url> https_url(std::string_view text);

// The value of MAIL_PUBLIC_ORIGIN as an origin and a host. Fails as
// `https_url` does, or with "MAIL_PUBLIC_ORIGIN must not contain a path".
[[nodiscard]] Result<PublicOrigin> public_origin(std::string_view text);

class Flow {
  public:
    using PendingTable = std::unordered_map<std::string, Pending>;

    boost::urls::url authorize_url;  // issuer + "/login"
    boost::urls::url token_url;      // issuer + "/auth/token"
    boost::urls::url issuer;         // MAIL_OAUTH_ISSUER, same origin as the JMAP session URL
    boost::urls::url redirect_uri;   // public origin + "/oauth/callback"
    std::string client_id;           // MAIL_OAUTH_CLIENT_ID, untrimmed
    std::string scope;               // the requested scopes joined by one space
    std::optional<SecretString> client_secret;  // contents of MAIL_OAUTH_SECRET_FILE
    Guarded<PendingTable> pending{"oauth lock"};
    std::shared_ptr<const Clock> clock;  // for the `expires` of pending entries

    // Reads MAIL_OAUTH_ISSUER, MAIL_OAUTH_CLIENT_ID, MAIL_OAUTH_SCOPES and
    // MAIL_OAUTH_SECRET_FILE (and the file it names). `public_origin` is the
    // origin text given by `oauth::public_origin`.
    [[nodiscard]] static Result<std::unique_ptr<Flow>> from_env(
        std::string_view public_origin, const boost::urls::url& jmap_url,
        const Env& env = process_env(), std::shared_ptr<const Clock> clock = steady_clock());

    // Removes every pending entry whose expiry has been reached (under the
    // "oauth lock"); the removed verifiers are wiped.
    void prune();

    // Removes the entry of `state`, whatever its expiry, so a state is used at
    // most once; gives it only when its expiry has not been reached yet. An
    // expired entry is dropped (its verifier wiped) and nothing is given.
    [[nodiscard]] std::optional<Pending> take(std::string_view state);
};

}  // namespace keldmarch_mail::oauth
