#pragma once
// Drafts: saving a compose request as a new draft, retiring the version it
// replaces, and discarding a draft.
//
// A draft is never changed in place. Every save creates the whole message as
// a new Email in the Drafts mailbox first, and only then removes the version
// that the request names in `draft_id`, and only while that one is still a
// draft in Drafts, under an ifInState guard: every doubt keeps it, and the
// answer says so. So a failed save leaves the previous version as it was.
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/failure.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/task.hpp"
#include "mail/compose_input.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail {

// The body of POST /api/drafts/delete.
struct DraftDeleteInput {
    std::string id;  // the Email id of the draft, used as received
};

inline auto json_fields(std::type_identity<DraftDeleteInput>) {
    return fields(field("id", &DraftDeleteInput::id));
}

// Removes the draft `previous_id` that a new message replaces, after that
// message exists on the mail server; `drafts_id` is the Drafts mailbox of the
// request. Nothing is sent for an empty id. Otherwise one Email/get (call id
// "old") reads it: gone, it needs no retiring; exactly one message with the
// keyword "$draft" true and `drafts_id` true among its mailboxes is destroyed
// by one Email/set (call id "retire") under ifInState with the state of that
// Email/get, and counts as retired only when the answer lists it under
// "destroyed". True when nothing remains to retire. False when the previous
// message was kept for any reason (it is no longer a draft, the state moved
// on, any mail-server failure), after recording "draft.cleanup" "retained".
// Never fails. The arguments must outlive the task.
[[nodiscard]] Task<bool> retire_previous_draft(const Session& session, std::string_view previous_id,
                                               std::string_view drafts_id);

// Saves `draft` with its new files: the draft checks first (their 400 and 413
// answers end the request before anything is sent), then, in order, the
// session, the mailbox list, the Drafts mailbox (created when missing), the
// sender identity (when it cannot be resolved the draft is stored from the
// login address alone: a draft keeps what the user wrote), the kept
// attachments, the uploads, one Email/set create (call id "set") and the
// retiring of the previous version. Gives {"id", "previousDraftRetained",
// "saved": true}; every mail-server failure is `Failure::backend`. The
// arguments must outlive the task.
[[nodiscard]] Task<Outcome<JsonObject>> save_draft_with_attachments(
    const tenant::Gateway& state, const App& app, Draft draft, std::vector<Attachment> attachments);

// Discards the draft `input.id`: 400 "Invalid draft ID." for an id that is no
// `safe_id` (nothing sent); one Email/get (call id "chk"), 404 "Draft not
// found." when the message is not there, 403 "Only draft messages can be
// discarded here." unless it has the keyword "$draft" or lies in the Drafts
// mailbox (the Drafts mailbox is never created for this); then one Email/set
// destroy (call id "del"), which must list the id under "destroyed". Gives
// {"deleted": true}; every mail-server failure is `Failure::backend`. The
// arguments must outlive the task.
[[nodiscard]] Task<Outcome<JsonObject>> discard_draft(const App& app,
                                                      const DraftDeleteInput& input);

}  // namespace keldmarch_mail
