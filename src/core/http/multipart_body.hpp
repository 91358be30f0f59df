#pragma once
// Taking a multipart/form-data body out of a request, with the HTTP layer's
// own rejection of a request that is no such form: a Content-Type other than
// multipart/form-data, or one without a usable boundary parameter (400).
//
//     auto form = multipart_body(request);
//     if (!form) co_return std::move(form).error();
//     MultipartPart part;
//     while (form->next(part)) ...
//
// The reader refers to the request's body, which must outlive it. A body that
// the server stopped reading at the request-body limit ends early, so reading
// the part in progress there fails.
#include "core/http/message.hpp"
#include "core/http/multipart.hpp"
#include "core/http/rejection.hpp"

namespace keldmarch_mail {

[[nodiscard]] Extracted<MultipartReader> multipart_body(const Request& request);

}  // namespace keldmarch_mail
