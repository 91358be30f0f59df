#pragma once
// Reading a secret (a mailbox password, the OAuth client secret) from a file.
#include <string>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace keldmarch_mail {

// The whole file as UTF-8 text with every carriage return and line feed at its
// end removed (spaces, tabs and anything at the start stay). Every buffer that
// held the text as read is overwritten before it is released. A failure is the
// operating system's error text ("No such file or directory (os error 2)"), or
// "stream did not contain valid UTF-8".
[[nodiscard]] Result<SecretString> read_secret_file(const std::string& path);

}  // namespace keldmarch_mail
