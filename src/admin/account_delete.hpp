#pragma once
// POST /api/admin/accounts/delete: removes one account with an x:Account/set
// destroy (call id "del_acc") that the mail server decides on and must
// confirm. The gateway does not stop a user from deleting the account in use.
#include <string>

#include "core/http/message.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail::admin {

struct DeleteAccountInput {
    std::string id;  // sent as received
};

// The handler (behind the request boundary): {"deleted": true, "id"}.
[[nodiscard]] Task<Answer> delete_account(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail::admin
