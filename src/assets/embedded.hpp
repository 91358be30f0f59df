#pragma once
// The browser client's files (assets/), compiled into the binary.
#include <optional>
#include <string_view>

namespace keldmarch_mail {

// The bytes of the embedded file with that name (for instance "index.html"), if any.
std::optional<std::string_view> embedded_asset(std::string_view name);

}  // namespace keldmarch_mail
