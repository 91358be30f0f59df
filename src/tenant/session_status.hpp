#pragma once
// Session status (GET /api/session, behind the sign-in gate): who is signed
// in, the CSRF token to send, and how long the session has left.
#include "core/http/message.hpp"
#include "core/task.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail::tenant {

// 200 {"authenticated": true, "csrf", "email", "expiresInSecs"} from the
// session the gate put on the request; 401 "Sign in to your organization."
// when there is none.
[[nodiscard]] Task<Answer> session_status(Gateway& state, Request& request);

}  // namespace keldmarch_mail::tenant
