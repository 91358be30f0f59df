#pragma once
// GET /api/submissions: what the mail server did with the messages the user
// submitted, one row per EmailSubmission record it still keeps, newest first
// by "sendAt", each with its message's subject, the envelope sender, an
// overall state and one entry per recipient.
//
// Answer: {"note", "submissions": [row...], "supported"}. Without a
// submission account in the session, or when the mail server answers any
// call of the submission request with an "error", "supported" is false, the
// list empty and the note says why. The subjects come from a second request
// (Email/get) whose failure only leaves them out.
//
// Row: {"emailId", "id", "mailFrom", "messageId", "overall", "recipients",
// "sendAt", "subject", "undoStatus"}; recipient: {"delivered", "displayed",
// "email", "smtpReply", "state"} (see classify_delivery.hpp). The recipients
// come from "deliveryStatus" when it is an object (by address), else from
// the envelope's "rcptTo" (each "queued"). The overall state is "submitted"
// without recipients, else "failed" or "deferred" when any recipient is,
// "delivered" when all are, and "queued" otherwise.
#include <cstdint>
#include <string>

#include "core/http/message.hpp"
#include "core/http/rejection.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail::diagnostics {

// The query string of GET /api/submissions.
struct SubmissionsQuery {
    std::string email_id;     // only this message's submissions; empty means all
    std::uint64_t limit = 0;  // records to ask for; 0 means 25, at most 50

    // A repeated member, or a `limit` that is no unsigned decimal number, is
    // the framework's rejection; other names are ignored.
    [[nodiscard]] static Extracted<SubmissionsQuery> extract(const Request& request);
};

// The handler (behind the request boundary).
[[nodiscard]] Task<Answer> submissions(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail::diagnostics
