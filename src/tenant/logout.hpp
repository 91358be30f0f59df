#pragma once
// Sign-out (POST /api/logout): forgets the browser's session, if it has one,
// and tells the browser to drop its cookie.
#include "core/http/message.hpp"
#include "core/task.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail::tenant {

// Always 200 {"csrf": the gateway token, "signedOut": true} with a clearing
// Set-Cookie; "auth.logout" is recorded only when a session was removed.
[[nodiscard]] Task<Answer> logout(Gateway& state, Request& request);

}  // namespace keldmarch_mail::tenant
