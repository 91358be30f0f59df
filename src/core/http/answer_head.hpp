#pragma once
// The status line and header fields of an answer as the server sends them:
//
//   HTTP/1.1 204 No Content\r\n
//   name: value\r\n            every field of the answer, in order, its value
//   ...                        trimmed of spaces and tabs at both ends
//   Content-Length: N\r\n      the body length, except for 1xx, 204 and 304
//   Connection: close\r\n      when the connection ends after this answer
//   \r\n                       (HTTP/1.0: "Connection: keep-alive" when it stays)
//
// "content-length", "transfer-encoding" and "connection" fields of the answer
// are the server's own and left out.
#include <string>

#include "core/http/message.hpp"

namespace keldmarch_mail {

// True for the statuses that carry neither body nor Content-Length.
[[nodiscard]] bool bodiless_status(unsigned status);

// Replaces the content of `out` with the head of `answer` for a request of
// HTTP version `version` (10 or 11). Throws std::invalid_argument for a
// status over 999 or a field that cannot be sent (a name that is not an HTTP
// token, a CR, LF or NUL in a value), and std::length_error for a name or
// value over 65533 bytes.
void write_answer_head(std::string& out, const Answer& answer, unsigned version, bool keep_alive);

}  // namespace keldmarch_mail
