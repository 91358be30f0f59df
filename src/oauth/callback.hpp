#pragma once
// GET /oauth/callback: the return address of single sign-on. Checks that the
// authorization response belongs to a sign-in this browser started and that
// is still pending, exchanges the code for an access token, chooses the
// user's mailbox address and starts a cookie session for it.
#include <string_view>

#include "core/failure.hpp"
#include "core/http/message.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail::oauth {

// The answer to every refused callback; the browser never learns the cause.
inline constexpr std::string_view sign_in_refusal =
    "Sign-in could not be completed. Return to the dashboard and try again.";

// Reads "state", "code", "iss" and "error" from the query (one of them given
// twice is the framework's 400). 303 to "/" with the session cookie and the
// deleted handshake cookie; 404 "OAuth sign-in is unavailable." without
// single sign-on; 503 when the session table is full; otherwise 401 with
// `sign_in_refusal` and an "oauth.callback" / "denied" audit record naming
// the refused stage.
[[nodiscard]] Task<Answer> callback(tenant::Gateway& state, Request& request);

// Records "oauth.callback" / "denied" / `stage`, writes "OAuth <stage>:
// <cause>" to standard error only when MAIL_DEBUG is exactly "1" (read at
// every call), and gives the sign-in refusal. `cause` never holds a secret.
[[nodiscard]] Failure oauth_failure(std::string_view stage, std::string_view cause);

}  // namespace keldmarch_mail::oauth
