#pragma once
// The HTTP layer's own refusals of a request whose input cannot be taken
// apart: one fixed table of statuses and plain-text messages, so that every
// route refuses the same fault with the same answer.
//
//     auto id = query->required("id");
//     if (!id) co_return std::move(id).error();   // 400, plain text
//
// A malformed JSON body is always 400 (syntax error, wrong member type,
// missing or repeated member alike): the browser shows the text and does not
// need to tell these apart, and one status keeps the table small.
#include <expected>
#include <string_view>

#include "core/http/message.hpp"

namespace keldmarch_mail {

enum class Rejection {
    missing_json_content_type,   // 415
    malformed_json,              // 400
    missing_query_member,        // 400, detail: the member's name
    repeated_query_member,       // 400, detail: the member's name
    malformed_query,             // 400, detail: what is wrong
    malformed_multipart,         // 400, detail: what is wrong
    body_too_large,              // 413
    bodies_busy,                 // 503: the memory for request bodies is taken
    undecodable_path_parameter,  // 400, detail: the parameter's name
};

// The HTTP status of a rejection.
[[nodiscard]] unsigned rejection_status(Rejection kind);

// The rejection as a "text/plain; charset=utf-8" answer. A non-empty detail
// is added to the fixed text: a member or parameter name in backquotes, any
// other detail after a colon.
[[nodiscard]] Answer reject(Rejection kind, std::string_view detail = {});

// A value taken from the request, or the rejection that refuses it.
template <class T>
using Extracted = std::expected<T, Answer>;

}  // namespace keldmarch_mail
