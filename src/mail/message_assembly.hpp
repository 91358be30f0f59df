#pragma once
// Turning a compose request that passed its checks into the JMAP Email that
// drafts and sending create: the attachments it keeps from the draft it
// replaces or the message it forwards, the upload of its new files, and the
// Email object itself.
//
// The callers run, in this order: `ensure_standard_role` for each role they
// need, `resolve_sender_identity`, `verified_existing_blobs`,
// `upload_new_attachments`, `compose_email`. The error texts are internal;
// callers turn them into `Failure::backend`.
//
// An attachment part: {"blobId", "disposition": "attachment", "name", "type"}.
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "mail/compose_input.hpp"
#include "mail/compose_validation.hpp"

namespace keldmarch_mail {

// The attachment parts of the references in `keep_blobs` that the mail server
// lists on the message `draft_id` or `forward_of` (each used only when it is
// a `safe_id`), in `keep_blobs` order; a reference to a blob not listed there
// is dropped. Nothing is sent when `keep_blobs` is empty or neither id is
// usable; otherwise one Email/get (call id "src"), whose failure fails the
// operation. A part's "name" is `file_name` of the reference's name, else of
// the listed name, else "attachment.bin"; its "type" is `media_type` of the
// reference's type when that is not empty, else of the listed type. The
// arguments must outlive the task.
[[nodiscard]] Task<Result<JsonArray>> verified_existing_blobs(
    const Session& session, std::string_view draft_id, std::string_view forward_of,
    const std::vector<ExistingBlobRef>& keep_blobs);

// Uploads each file, one after the other in list order, to the session's
// upload URL with the user's credential and its media type as Content-Type
// (the client's time limit applies to each). The first failure ends the
// operation (the blobs already stored stay on the mail server, unreferenced):
// the client's error, a status from 400 to 599, an answer that is not JSON,
// or "attachment upload returned no blob id". Gives one part per file. The
// files' bytes move into the requests. The arguments must outlive the task.
[[nodiscard]] Task<Result<JsonArray>> upload_new_attachments(const App& app, const Session& session,
                                                             std::vector<Attachment> files);

// The draft Email object: in `drafts_id` with "$draft" and "$seen", from
// `from`, to the lists ("cc" and "bcc" only when not empty), the subject and
// text as received, "inReplyTo" and "references" only for a reply, and a body
// of the text part alone or, with attachments, multipart/mixed of the text
// part, the kept parts and the new parts.
[[nodiscard]] JsonObject compose_email(std::string_view drafts_id, const JsonObject& from,
                                       const RecipientLists& lists, const Draft& draft,
                                       JsonArray kept, JsonArray added);

}  // namespace keldmarch_mail
