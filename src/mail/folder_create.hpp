#pragma once
// POST /api/folders: creates a folder (a JMAP mailbox) at the top level or
// under a parent, with one Mailbox/set create (call id "set").
//
// The parent is named as the browser names mailboxes (an id, or one of the
// role names inbox, drafts, sent, junk, trash, archive) and resolved against
// the account's mailbox list; the mail server receives the resolved mailbox
// id as "parentId". Any mailbox, a system folder included, may be a parent.
#include <optional>
#include <string>

#include "core/http/message.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail {

// The body, members in this order (the array form follows it).
struct FolderCreateInput {
    std::string name;                      // trimmed: 1 to 128 bytes, no control character
    std::optional<std::string> parent_id;  // trimmed; absent, null or empty: the top level
};

// The handler (behind the request boundary): {"id" (the new mailbox's id),
// "name" (trimmed), "parentId" (the parent's mailbox id, or null)}.
[[nodiscard]] Task<Answer> create_folder(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail
