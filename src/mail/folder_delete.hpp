#pragma once
// POST /api/folders/delete: destroys an empty folder with one Mailbox/set
// destroy (call id "del", "onDestroyRemoveEmails": false), so that the mail
// server itself refuses a folder that still holds messages.
//
// In this order: a folder that is not in the account's mailbox list (404), a
// system folder (403), a folder with a subfolder (400), and a folder holding
// messages while the caller did not ask to move them (409) are refused before
// anything changes.
//
// Asked to, the handler first moves the folder's messages to the Trash
// (created when the account has none): at most 5 passes, each one
// Email/query ("eq", 100 ids of the folder) and one Email/set ("eu") that
// sets each message's whole "mailboxIds" to the Trash alone. A pass that
// fails ends the request before the destroy, so a message is always either
// still in the folder or in the Trash; what earlier passes moved stays
// there. A folder of more than 500 messages thus keeps the rest and is then
// refused by the mail server (409).
#include <string>

#include "core/http/message.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail {

// The body, members in this order (the array form follows it).
struct FolderDeleteInput {
    std::string id;                  // as received: 1 to 512 bytes, no control character
    bool evacuate_to_trash = false;  // move the messages to the Trash first
};

// The most passes, and the most messages of one pass, of the move to the Trash.
inline constexpr int evacuation_passes = 5;
inline constexpr int evacuation_pass_size = 100;

// The handler (behind the request boundary): {"deleted": true, "id" (as received)}.
[[nodiscard]] Task<Answer> delete_folder(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail
