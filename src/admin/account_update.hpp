#pragma once
// POST /api/admin/accounts/update: enables or suspends an account, resets its
// password or changes its role, in one x:Account/set update (call id
// "upd_acc") that the mail server decides on and must confirm.
#include <optional>
#include <string>

#include "core/http/message.hpp"
#include "core/secret.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail::admin {

// The body, members in this order (the array form follows it). An absent or
// null optional member is not changed.
struct UpdateAccountInput {
    std::string id;  // sent as received
    std::optional<bool> enabled;
    std::optional<SecretString> new_password;  // exactly as typed; wiped when released
    std::optional<std::string> role;           // "User" or "Admin"
};

// The handler (behind the request boundary): {"id", "updated": true}.
[[nodiscard]] Task<Answer> update_account(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail::admin
