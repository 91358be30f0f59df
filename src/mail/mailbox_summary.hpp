#pragma once
// The sidebar's folder list: one summary object per mailbox of the
// Mailbox/get answer that the message list already has, standard folders
// first in a fixed order.
//
//     {"id", "name", "parentId", "role", "system", "sortOrder", "unread", "total"}
//
// "parentId" and "role" pass as the mail server gave them (null when absent);
// "system" says whether the role is a text; the three counts fall back to 100,
// 0 and 0 unless the mail server gave a non-negative whole number.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace keldmarch_mail {

// The rank of a mailbox role: inbox 0, drafts 1, sent 2, archive 3, junk 4,
// trash 5 (exact lower-case match), any other text 6, no role 7.
[[nodiscard]] unsigned role_order(std::optional<std::string_view> role);

// The summary objects of the Mailbox/get answer (call id "m") of `response`,
// sorted stably by role rank, then "sortOrder", then the ASCII-lower-cased
// name. Mailboxes without a text "id" and "name" are left out. Errors: those
// of `method`, and "no mailboxes" when the answer has no "list" array.
[[nodiscard]] Result<JsonArray> mailbox_summary(const Json& response);

}  // namespace keldmarch_mail
