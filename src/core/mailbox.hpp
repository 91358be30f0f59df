#pragma once
// Finding mailboxes in the answer to `Session::roles` (a Mailbox/get under
// the call id "m"). Of each mailbox only "id" and "role" are read, and only
// when they are strings; they are compared byte for byte.
//
// The results are views into `response`, which must outlive them. The error
// texts are internal: handlers turn them into `Failure::backend`.
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace keldmarch_mail {

// The "list" array of the Mailbox/get answer. Errors: those of `method`,
// "no mailboxes" when "list" is not an array.
[[nodiscard]] Result<const JsonArray*> mailbox_list(const Json& response);

// The mailbox the browser names: by id, or by role when `requested` is exactly
// one of "inbox", "drafts", "sent", "junk", "trash", "archive"; empty means
// "inbox". The first mailbox in list order that matches either way decides.
// Errors: those of `method`, "no mailboxes", "missing id",
// "mailbox is unavailable".
[[nodiscard]] Result<std::string_view> mailbox_id(const Json& response, std::string_view requested);

// The id of the first mailbox with the role "inbox". Errors: those of
// `method`, "no mailboxes", "missing id", "mailbox role unavailable".
[[nodiscard]] Result<std::string_view> role(const Json& response);

// The id of the first mailbox with the role `role_name`; nothing when there is
// none, when its id is not a string, or when the answer is unusable.
[[nodiscard]] std::optional<std::string_view> role_opt(const Json& response,
                                                       std::string_view role_name);

}  // namespace keldmarch_mail
