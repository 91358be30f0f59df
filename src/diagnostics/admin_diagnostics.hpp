#pragma once
// GET /api/admin/diagnostics: the administrator snapshot, for any signed-in
// user, in two parts.
//
// "gateway": how this gateway is configured and how busy it is, read from
// the gateway state and the user's JMAP session (its capabilities). Posture
// only: no password, token, cookie, CSRF token or client secret is part of it.
//
// "admin": what the mail server's management extension shows this user,
// probed with nine queries in one management request under the user's own
// credential (see admin/management.hpp). The gateway decides nothing itself:
//   - the probe request fails as a whole:
//       {"authorized": false, "reason": <the fixed probe text>};
//   - the domain, queue and account queries ("dq", "qq", "aq") are all
//     refused: {"authorized": false, "reason": <the refusal of "dq" in words>};
//   - otherwise {"accountsTotal", "authorized": true, "certificatesTotal",
//     "dkimSignatures", "domains", "oauthClientsTotal", "permissions",
//     "queue": {"messages", "total"}}, where a refused or missing probe gives
//     an empty list or a null total and "permissions" tells which of the
//     three queries were refused.
//
// Only a session that cannot be opened fails the request (502); a failed
// probe is part of the answer and is not audited.
#include <optional>
#include <string>
#include <string_view>

#include "core/http/message.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail::diagnostics {

// An "error" method response: its "type" (a string, else "error") and its
// "description" (a string, else empty).
struct JmapErrorKind {
    std::string type;
    std::string description;
};

// The error under `call_id`: the first entry of "methodResponses" that is an
// array of at least three elements whose third is the call id decides;
// nothing when it is no "error" response, when there is no such entry, or
// when "methodResponses" is no array.
[[nodiscard]] std::optional<JmapErrorKind> jmap_error_kind(const Json& response,
                                                           std::string_view call_id);

// The "gateway" part, from the state and this request's session. Counts the
// live sessions under the session lock (a poisoned lock throws).
[[nodiscard]] JsonObject gateway_posture(tenant::Gateway& state, const Session& session);

// The "admin" part from the probe response.
[[nodiscard]] JsonObject management_posture(const Json& response);

// The handler (behind the request boundary).
[[nodiscard]] Task<Answer> admin_diagnostics(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail::diagnostics
