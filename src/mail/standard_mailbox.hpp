#pragma once
// The standard mailboxes that changing mail needs: found by their JMAP role,
// and created at the top level under a fixed English name when the account
// has none.
//
//     Role     Name of a created mailbox
//     sent     Sent
//     junk     Junk
//     drafts   Drafts
//     trash    Trash
//     archive  Archive
//
// The Inbox is never created.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace keldmarch_mail {

// The id of the mailbox with `role` in `mailboxes` (the request's answer to
// `Session::roles`), in this order:
// 1. An answer that holds no Mailbox/get list under "m" (a JMAP error
//    included) fails as `method` does, or with "no mailboxes"; the first
//    mailbox with the role gives its id ("missing id" when that is not a
//    string). Nothing is sent.
// 2. A role other than the five above: "mailbox role <role> is unavailable".
// 3. A top-level mailbox without a role that already carries the standard
//    name is that mailbox (a second one of that name could not be created):
//    its id, and nothing is sent.
// 4. Otherwise one Mailbox/set (call id "create_role") creates it at the top
//    level; "mail server could not provision the requested system folder"
//    unless the answer holds the new id at created/rolebox/id. Then
//    `Session::roles` again replaces `mailboxes`, so that later lookups in
//    the request find it; a failure of that fetch fails the operation,
//    although the mailbox exists.
// The arguments must outlive the task.
[[nodiscard]] Task<Result<std::string>> ensure_standard_role(const Session& session,
                                                             Json& mailboxes,
                                                             std::string_view role);

}  // namespace keldmarch_mail
