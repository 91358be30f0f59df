/*
 * Checks a request's Content-Type and boundary, refusing each mismatch with the same rejection,
 * then builds a reader over the request's body.
 */
#include "core/http/multipart_body.hpp"

namespace keldmarch_mail {

Extracted<MultipartReader> multipart_body(const Request& request) {
    const auto refused = [] {
        return std::unexpected(reject(Rejection::malformed_multipart,
                                      "invalid `boundary` for `multipart/form-data` request"));
    };
    const auto value = request.headers.first("content-type");
    if (!value) return refused();
    const auto type = parse_media_type(*value);
    if (!type || type->essence != "multipart/form-data") return refused();
    const auto boundary = type->parameter("boundary");
    if (!boundary || !valid_multipart_boundary(*boundary)) return refused();
    // `boundary` points into the local `type`; that is fine because the reader copies it.
    return MultipartReader(request.body, *boundary);
}

}  // namespace keldmarch_mail
