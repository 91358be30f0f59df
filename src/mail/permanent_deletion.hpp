#pragma once
// Permanent deletion of messages, the one message action that cannot be
// undone: allowed only from the Trash or the Drafts mailbox, and only for
// messages that the mail server confirms are there right before.
//
// One Email/get ("destroy_check") reads every message's "mailboxIds" and
// "keywords"; each must be in `source` and, from Drafts, carry "$draft". The
// Email/set destroy ("destroy") then carries that answer's state as
// "ifInState", so any change to the account's messages in between makes the
// mail server refuse the whole destruction.
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace keldmarch_mail {

// Destroys `ids` (sent as received, repeats included) shown in the mailbox
// `source_id`, given the request's `Session::roles` answer. Gives
// {"destroyed": true, "updated": number of ids}, or the refusal: 400 when
// `source_id` is neither the Trash nor the Drafts, 403 when a message is
// missing, not in the source or (from Drafts) no draft; every mail-server
// failure, a refused destruction included, is `Failure::backend`. The
// arguments must outlive the task.
[[nodiscard]] Task<Outcome<JsonObject>> delete_permanently(const Session& session,
                                                           const Json& roles,
                                                           std::string_view source_id,
                                                           const std::vector<std::string>& ids);

}  // namespace keldmarch_mail
