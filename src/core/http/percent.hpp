#pragma once
// Percent-decoding of the pieces of a request target (path parameters and
// query pairs) into text.
#include <optional>
#include <string>
#include <string_view>

namespace keldmarch_mail {

// `encoded` with every "%XX" escape decoded (and, when `plus_as_space`, every
// "+" read as a blank). None when an escape is not "%" and two hexadecimal
// digits, or when the decoded bytes are not valid UTF-8.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view encoded,
                                                        bool plus_as_space);

}  // namespace keldmarch_mail
