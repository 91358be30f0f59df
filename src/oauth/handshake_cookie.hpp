#pragma once
// The handshake cookie that binds a browser to the single sign-on it started:
// set by the start with the state as value, read and cleared by the return.
// It exists only behind the HTTPS origin, so it is always Secure; it is
// SameSite=Lax because the issuer's redirect back is a cross-site navigation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/message.hpp"

namespace keldmarch_mail::oauth {

inline constexpr std::string_view handshake_cookie_name = "__Host-keldmarch-oauth";

// The Set-Cookie value "__Host-keldmarch-oauth=<value>; Secure; HttpOnly;
// SameSite=Lax; Path=/; Max-Age=<max_age>". `value` is a state of
// hexadecimal digits or empty (which, with Max-Age 0, deletes the cookie).
[[nodiscard]] std::string handshake_cookie(std::string_view value, std::uint64_t max_age);

// The value of the only cookie named `name` over all Cookie headers. A header
// holding a byte other than visible ASCII or tab is skipped whole; pieces are
// split at ";" and trimmed, names compared byte for byte. None when no piece
// or more than one piece (even with equal values) carries the name.
[[nodiscard]] std::optional<std::string> single_cookie(const Headers& headers,
                                                       std::string_view name);

}  // namespace keldmarch_mail::oauth
