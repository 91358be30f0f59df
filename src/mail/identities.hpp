#pragma once
// The From addresses that the compose form offers: the JMAP identities of
// the user's account inside the organization domain, the signed-in address
// first. The list is never empty and never an error, so a mail server without
// identities, or one that refuses the request, does not break the message list.
//
// An identity object: {"id", "email", "name", "primary"}. "id" and "name" are
// "" when the mail server gave no text; "primary" is whether "email" equals
// the login address ignoring ASCII case.
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace keldmarch_mail {

// The identity objects of an Identity/get answer (call id "i"), or of its
// failure:
// - an unusable answer (`answer` an error, no Identity/get arguments, no
//   "list" array) gives one object for `login_address` without "primary";
// - an answer whose identities all fail the filter (an `address`, inside
//   `org_domain` when set, compared ignoring ASCII case) gives one object for
//   `login_address` with "primary": true;
// - otherwise the offered identities sorted stably: primary first, then by
//   "email" in byte order.
[[nodiscard]] JsonArray sender_identities(const Result<Json>& answer,
                                          std::optional<std::string_view> org_domain,
                                          std::string_view login_address);

// Sends Identity/get (with the submission capability) and gives
// `sender_identities` of its answer. The arguments must outlive the task.
[[nodiscard]] Task<JsonArray> fetch_identities(const Session& session,
                                               std::optional<std::string_view> org_domain,
                                               std::string_view login_address);

}  // namespace keldmarch_mail
