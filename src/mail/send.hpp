#pragma once
// Sending: a compose request goes out only by JMAP submission. The message is
// created in the Drafts mailbox and, in the same JMAP request, submitted with
// an EmailSubmission whose success moves it to Sent only and takes away its
// "$draft" keyword; then the draft it replaces is retired. A refused
// submission leaves the new message in Drafts and the replaced draft as it
// was.
#include <vector>

#include "core/failure.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "mail/compose_input.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail {

// Sends `draft` with its new files: the send checks first (their 400, 403 and
// 413 answers end the request before anything is sent), then, in order, the
// session, the mailbox list, the Drafts and Sent mailboxes (each created when
// missing), the sender identity (no fallback: a sender that cannot be
// resolved fails), the kept attachments, the uploads, one JMAP request with
// the Email/set create (call id "d") and the EmailSubmission/set (call id
// "q", no envelope, the success patch under "onSuccessUpdateEmail"), the
// retiring of the replaced draft and the audit record "mail.submit"
// "queued". Gives {"emailId", "previousDraftRetained", "queued": true,
// "submissionId"}; every failure after the checks is `Failure::backend`, and
// records no "mail.submit". The arguments must outlive the task.
[[nodiscard]] Task<Outcome<JsonObject>> send_draft(const tenant::Gateway& state, const App& app,
                                                   Draft draft,
                                                   std::vector<Attachment> attachments);

}  // namespace keldmarch_mail
