/*
 * Maps each kind of rejection to a status and a fixed text, and builds the plain-text answer from
 * them. `entry` is the single table behind both functions, so the status that `rejection_status`
 * reports matches the one `reject` sends.
 */
#include "core/http/rejection.hpp"

#include <string>

namespace keldmarch_mail {
namespace {

// How a caller's detail joins the text: dropped, in backquotes after a blank, or after a colon and
// a blank.
enum class DetailForm { none, name, colon };

struct Entry {
    unsigned status;
    std::string_view text;
    DetailForm detail;
};

constexpr Entry entry(Rejection kind) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new kind; until it has a case, it falls through to the 500 below.
    switch (kind) {
        case Rejection::missing_json_content_type:
            return {415, "Expected request with `Content-Type: application/json`",
                    DetailForm::none};
        case Rejection::malformed_json:
            return {400, "Failed to deserialize the JSON body", DetailForm::colon};
        case Rejection::missing_query_member:
            return {400, "Failed to deserialize query string: missing member", DetailForm::name};
        case Rejection::repeated_query_member:
            return {400, "Failed to deserialize query string: repeated member", DetailForm::name};
        case Rejection::malformed_query:
            return {400, "Failed to deserialize query string", DetailForm::colon};
        case Rejection::malformed_multipart:
            return {400, "Failed to read the multipart/form-data body", DetailForm::colon};
        case Rejection::body_too_large:
            return {413, "Length limit exceeded", DetailForm::none};
        case Rejection::bodies_busy:
            return {503, "Too many request bodies at once; try again shortly", DetailForm::none};
        case Rejection::undecodable_path_parameter:
            return {400, "Invalid URL: cannot decode the path parameter", DetailForm::name};
    }
    return {500, "Internal rejection", DetailForm::none};
}

}  // namespace

unsigned rejection_status(Rejection kind) {
    return entry(kind).status;
}

// `missing_query_member` with detail `id` answers 400 and "Failed to deserialize query string:
// missing member `id`". An empty detail leaves the fixed text as it is, without a dangling colon
// or empty backquotes.
Answer reject(Rejection kind, std::string_view detail) {
    const Entry e = entry(kind);
    std::string text(e.text);
    if (!detail.empty()) {
        switch (e.detail) {
            case DetailForm::none:
                break;
            case DetailForm::name:
                text.append(" `").append(detail).append("`");
                break;
            case DetailForm::colon:
                text.append(": ").append(detail);
                break;
        }
    }
    return Answer::text(e.status, std::move(text));
}

}  // namespace keldmarch_mail
