#pragma once
// The request boundary, outermost around the whole route table:
//
//   1. Host must be the gateway's public host (not checked for exactly
//      "/healthz" and "/readyz").
//   2. A POST must carry the public origin in Origin and the right CSRF token
//      in "x-mail-csrf".
//      A request refused by 1 or 2 is audited ("http.boundary") and answered
//      403 as it is: no handler, no cookie, no security headers.
//   3. A path that needs a signed-in user gets the live session put into
//      `Request::auth` (its idle deadline slid), or the 401 answer.
//   4. The answer gets the refreshed session cookie, if any, as a further
//      "set-cookie" and the four security headers, replacing earlier values.
#include <functional>
#include <string_view>

#include "core/http/message.hpp"
#include "core/task.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail {

// True for the paths that need a signed-in user: the fixed list of API paths
// and every path below "/api/attachments/" (the raw path, byte for byte).
[[nodiscard]] bool requires_auth(std::string_view path);

// `next` is the rest of the stack (the router). A poisoned session lock
// surfaces as the `PoisonedLock` exception: the request is abandoned.
[[nodiscard]] Task<Answer> boundary(tenant::Gateway& gateway, Request& request,
                                    std::function<Task<Answer>(Request&)> next);

}  // namespace keldmarch_mail
