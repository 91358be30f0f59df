#pragma once
// POST /api/admin/policy/directory: switches whether users may query the
// organization directory, by an x:Sharing/set update of the mail server's
// sharing singleton (call id "sh_upd") that the mail server decides on and
// must confirm.
#include "core/http/message.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail::admin {

struct DirectoryToggleInput {
    bool allow_directory_queries = false;
};

// The handler (behind the request boundary):
// {"allowDirectoryQueries", "updated": true}.
[[nodiscard]] Task<Answer> set_directory_policy(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail::admin
