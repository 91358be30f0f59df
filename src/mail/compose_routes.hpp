#pragma once
// The compose routes, behind the request boundary (each needs a signed-in
// user):
//
//   POST /api/drafts              save_draft              JSON Draft
//   POST /api/drafts/attachments  save_draft_attachments  multipart compose form
//   POST /api/drafts/delete       delete_draft            JSON {"id"}
//   POST /api/send                send                    JSON Draft
//   POST /api/send/attachments    send_attachments        multipart compose form
//
// A body that cannot be taken apart gets the HTTP layer's rejection; a
// multipart form whose parts cannot be read, or that went past the
// request-body limit while it was read (the routes take a cut-off body), gets
// the form reader's own 400 answers. Everything after that is
// `save_draft_with_attachments`, `discard_draft` and `send_draft`.
#include "core/http/message.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail {

[[nodiscard]] Task<Answer> save_draft(tenant::Gateway& state, Request& request);
[[nodiscard]] Task<Answer> save_draft_attachments(tenant::Gateway& state, Request& request);
[[nodiscard]] Task<Answer> delete_draft(tenant::Gateway& state, Request& request);
[[nodiscard]] Task<Answer> send(tenant::Gateway& state, Request& request);
[[nodiscard]] Task<Answer> send_attachments(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail
