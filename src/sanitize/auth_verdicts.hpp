#pragma once
// The verdict object of a message: {"dkim": ..., "dmarc": ..., "spf": ...},
// each one of the words of `read_auth_verdict_words`.
#include <string_view>

#include "core/json.hpp"

namespace keldmarch_mail::sanitize {

// The verdict object of an Authentication-Results header text.
[[nodiscard]] JsonObject parse_auth_verdicts(std::string_view header);

}  // namespace keldmarch_mail::sanitize
