#pragma once
// Answer bodies that several suites expect, written once.
#include <string>

namespace keldmarch_test {

// The one 502 answer of every mail-server failure.
inline const std::string backend_error =
    R"({"error":"The mail server could not complete the request. Check the mailbox and server )"
    R"(queue before retrying."})";

}  // namespace keldmarch_test
