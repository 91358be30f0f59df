#pragma once
// The error value of every request handler and of the request boundary.
#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "core/http/message.hpp"

namespace keldmarch_mail {

struct Failure {
    std::string message;  // a fixed user-facing text of the program, never built from input
    std::uint16_t http_status;

    // The one answer for a failed mail-server step: records the audit event
    // "jmap.upstream", prints the cause chain to standard error only when
    // MAIL_DEBUG is exactly "1" (read at every call), and gives 502 with a text
    // that reveals nothing of the cause.
    static Failure backend(Error cause);

    // {"error": message} as "application/json" with `http_status`.
    Answer answer() const;
};

// What a handler step gives: its value, or the failure that ends the request.
template <class T>
using Outcome = std::expected<T, Failure>;

}  // namespace keldmarch_mail
