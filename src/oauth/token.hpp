#pragma once
// The token endpoint exchange of a single sign-on: the authorization-code
// grant request with its PKCE verifier and client authentication, the token
// answer as the gateway reads it, and the checks a token must pass before it
// becomes a mailbox credential.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http/upstream_client.hpp"
#include "core/secret.hpp"

namespace keldmarch_mail::tenant {
class Flow;
}

namespace keldmarch_mail::oauth {

// The token endpoint's answer. A refresh or identity token in it is neither
// read nor kept.
struct Token {
    SecretString access_token;
    std::string token_type;
    std::uint64_t expires_in = 0;      // seconds
    std::optional<std::string> scope;  // null counts as absent
};

inline constexpr std::uint64_t min_token_lifetime_secs = 10;
inline constexpr std::size_t max_access_token_bytes = 8192;

// The POST to the issuer's token endpoint: a form body of grant_type,
// redirect_uri, code, code_verifier and (without a client secret) client_id;
// with a client secret, HTTP Basic of "client_id:secret" instead.
[[nodiscard]] UpstreamRequest token_request(const tenant::Flow& flow, std::string_view code,
                                            const SecretString& verifier);

// Reads the token answer: exactly one JSON value, an object (or an array of
// the four members in order) with a string "access_token" and "token_type", a
// whole "expires_in" within 64 bits and an optional string "scope". A member
// given twice, a fraction, an exponent or a negative lifetime is refused. The
// parsed copy of the access token is wiped before this returns.
[[nodiscard]] Result<Token> decode_token(std::string_view body);

// Whether the token may sign the user in: a bearer token (case-insensitive,
// nothing around it), a lifetime of at least 10 seconds, 1 to 8,192 bytes of
// access token, and no scope or one that grants mail access.
[[nodiscard]] bool accept_token(const Token& token);

// The cookie-session lifetime for a token: its lifetime less 5 seconds,
// stopping at 0.
[[nodiscard]] std::uint64_t session_lifetime(const Token& token);

}  // namespace keldmarch_mail::oauth
