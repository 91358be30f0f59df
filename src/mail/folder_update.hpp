#pragma once
// POST /api/folders/update: renames a folder and puts it under a new parent
// (or at the top level) with one Mailbox/set update (call id "upd").
//
// System folders (a mailbox with a role) are neither renamed nor moved. The
// parent is a mailbox id of the account's list; its ancestry must not lead
// back to the folder (see `ancestry`). The checks rest on the mailbox list
// read at the start of the request; the update carries no state guard.
#include <optional>
#include <string>

#include "core/http/message.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail {

// The body, members in this order (the array form follows it).
struct FolderUpdateInput {
    std::string id;                        // as received: 1 to 512 bytes, no control character
    std::string name;                      // trimmed: 1 to 128 bytes, no control character
    std::optional<std::string> parent_id;  // trimmed; absent, null or empty: the top level
};

// The handler (behind the request boundary): {"id" (as received), "name"
// (trimmed), "parentId" (trimmed, or null), "updated": true}.
[[nodiscard]] Task<Answer> update_folder(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail
