#pragma once
// Random identifiers from the operating system's secure random source.
#include <string>

namespace keldmarch_mail {

// A fresh version-4 UUID in its simple form: 32 lower-case hexadecimal digits.
// Session ids, CSRF tokens, OAuth states and cookie names are made of these.
std::string random_token();

}  // namespace keldmarch_mail
