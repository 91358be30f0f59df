#pragma once
// GET /api/attachments/{email_id}/{blob_id}: one attachment of one of the
// signed-in user's messages, as a file download.
//
// The mail server's answer is never passed through: the blob must be listed
// among the attachments of the message named in the path, the file name and
// media type come from that listing (made safe), the bytes are collected
// within the download limit, and the answer carries the gateway's own
// Content-Type and Content-Disposition.
#include <cstdint>

#include "core/http/message.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail {

// The attachment `blob_id` of the message `email_id` (both path parameters,
// percent-decoded by the router), for the user of request.auth.
Task<Answer> download_attachment(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail
