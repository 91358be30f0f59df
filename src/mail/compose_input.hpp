#pragma once
// The compose request as it arrives: a JSON `Draft` (POST /api/send and
// /api/drafts) or a multipart/form-data form with new files (POST
// /api/send/attachments and /api/drafts/attachments).
//
// Only the shape is checked here: which members exist, which must be there,
// how text is decoded and how files are named and typed. The values
// themselves are judged by compose_validation, and nothing here talks to the
// mail server. The texts of a `Draft` stay exactly as received.
#include <string>
#include <type_traits>
#include <vector>

#include "core/failure.hpp"
#include "core/http/message.hpp"
#include "core/http/multipart.hpp"
#include "core/http/rejection.hpp"
#include "core/json_read.hpp"

namespace keldmarch_mail {

// An attachment already stored on the mail server that the new message keeps
// (from the draft it replaces or the message it forwards).
struct ExistingBlobRef {
    std::string blob_id;
    std::string name;
    std::string media_type;  // empty: the type the mail server lists
};

// One compose request. Empty texts mean "none" (`draft_id`, `identity_email`
// for the signed-in address, `reply`, `forward_of`); `to`, `cc` and `bcc` are
// comma-separated lists.
struct Draft {
    std::string draft_id;
    std::string identity_email;
    std::string to;
    std::string cc;
    std::string bcc;
    std::string subject;
    std::string text;
    std::string reply;
    std::string forward_of;
    std::vector<ExistingBlobRef> keep_blobs;
};

// One new file of the multipart form, owned by the request until uploaded.
struct Attachment {
    std::string name;        // a safe file name (`file_name`), 1 to 255 bytes
    std::string media_type;  // a safe media type (`media_type`), never empty
    std::string bytes;       // the content as sent; its length counts toward the limits
};

// The JSON shapes: `blob_id` and `name` required, `media_type` optional; `to`,
// `subject` and `text` required, the other texts optional (""), `keep_blobs`
// optional ([]). Members of other names are ignored; null is refused.
inline auto json_fields(std::type_identity<ExistingBlobRef>) {
    return fields(field("blob_id", &ExistingBlobRef::blob_id),
                  field("name", &ExistingBlobRef::name),
                  field("media_type", &ExistingBlobRef::media_type, ""));
}

inline auto json_fields(std::type_identity<Draft>) {
    return fields(field("draft_id", &Draft::draft_id, ""),
                  field("identity_email", &Draft::identity_email, ""), field("to", &Draft::to),
                  field("cc", &Draft::cc, ""), field("bcc", &Draft::bcc, ""),
                  field("subject", &Draft::subject), field("text", &Draft::text),
                  field("reply", &Draft::reply, ""), field("forward_of", &Draft::forward_of, ""),
                  field("keep_blobs", &Draft::keep_blobs, std::vector<ExistingBlobRef>{}));
}

// The JSON compose body, or the HTTP layer's JSON rejection.
[[nodiscard]] Extracted<Draft> draft_body(const Request& request);

// Which route the form came to: in send mode `to`, `subject` and `text` must
// be present (as the JSON body's required members).
enum class ComposeMode { send, draft };

struct ComposeForm {
    Draft draft;
    std::vector<Attachment> attachments;  // in form order
};

// Reads the whole form into a `Draft` and its new files. Refusals, each 400:
// "Could not read the message form.", "Message form contains an unsupported
// field.", "Message form contains duplicate fields.", "Each attachment needs
// a safe file name.", "Could not read an attachment.", "Invalid existing
// attachment metadata.", and in send mode "Enter a recipient address.",
// "Enter a subject.", "Enter a message.". The first one ends the reading.
[[nodiscard]] Outcome<ComposeForm> parse_compose_multipart(MultipartReader form, ComposeMode mode);

}  // namespace keldmarch_mail
