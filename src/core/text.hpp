#pragma once
// Small text tools shared by every check on outside input.
//
// Texts are UTF-8 and every length is counted in bytes. Trimming removes the
// characters with the Unicode White_Space property at both ends; a control
// character is a code point in U+0000..U+001F or U+007F..U+009F (so U+0085
// NEXT LINE is one and U+00A0 NO-BREAK SPACE is not).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace keldmarch_mail {

// `text` without the White_Space characters at its start and end. Bytes that
// are not valid UTF-8 are never white space, so trimming stops at them.
[[nodiscard]] std::string_view trim(std::string_view text);

// True when `text` holds a control character. Text that is not valid UTF-8
// (stray continuation bytes, truncated or overlong sequences, surrogates,
// values past U+10FFFF) also answers true: bytes that cannot be read as
// characters must not pass a check meant to keep identifiers and names clean.
[[nodiscard]] bool has_control_char(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view text);

// True when `text` holds only the bytes 0x20 to 0x7E and the tab: what a
// header value compared byte for byte (Host, Origin, Cookie, a token) may hold.
[[nodiscard]] bool visible_ascii(std::string_view text);

// `text` with A-Z turned into a-z; every other byte is kept.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// `text` with every occurrence of `from` replaced by `to`; the search resumes
// after each replacement, so text brought in by `to` is never searched again.
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from,
                                      std::string_view to);

// The whole of `text` as a decimal number: ASCII digits with at most one
// leading '+', nothing else (no blanks, no sign '-'). Errors:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
[[nodiscard]] Result<std::uint64_t> parse_u64(std::string_view text);
[[nodiscard]] Result<std::uint16_t> parse_u16(std::string_view text);

}  // namespace keldmarch_mail
