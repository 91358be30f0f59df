#pragma once
// POST /api/oauth/start: begins one single sign-on (authorization code with
// PKCE S256) and answers the issuer's authorization URL for the browser to
// navigate to, with the handshake cookie that binds the browser to its state.
#include "core/http/message.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Flow;
class Gateway;
}  // namespace keldmarch_mail::tenant

namespace keldmarch_mail::oauth {

// How long a started sign-in (and its handshake cookie) stays valid.
inline constexpr std::uint64_t pending_lifetime_secs = 300;
// The most started sign-ins kept at once.
inline constexpr std::size_t max_pending = 96;

// 200 {"redirect": url} with the handshake cookie; 404 "OAuth sign-in is
// unavailable." without single sign-on, 429 "Try signing in again in a
// minute." when the sign-in window is full, 503 "Sign-in is busy." with 96
// pending sign-ins. Reads no body and no header.
[[nodiscard]] Task<Answer> start(tenant::Gateway& state, Request& request);

// The issuer's authorization URL for one sign-in: `authorize_url` with
// response_type, client_id, redirect_uri, scope, state, code_challenge and
// code_challenge_method, in that order, form-encoded.
[[nodiscard]] std::string authorization_url(const tenant::Flow& flow, std::string_view state,
                                            std::string_view challenge);

}  // namespace keldmarch_mail::oauth
