#pragma once
// Unicode White_Space over UTF-8 text, without decoding: the characters are
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000. Bytes that are not valid UTF-8 are never
// white space.
#include <cstddef>
#include <string_view>

namespace keldmarch_mail {

// Length in bytes of the white-space character that `s` begins with, or 0.
[[nodiscard]] constexpr std::size_t leading_white_space_char(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (b0 == 0xC2 && s.size() >= 2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    if (b0 < 0xE1 || b0 > 0xE3 || s.size() < 3) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    if (b1 == 0x80) {
        return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
    }
    if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;
    return 0;
}

// Length in bytes of the white-space character that `s` ends with, or 0.
[[nodiscard]] constexpr std::size_t trailing_white_space_char(std::string_view s) {
    const std::size_t n = s.size();
    if (n == 0) return 0;
    const auto last = static_cast<unsigned char>(s[n - 1]);
    if (last < 0x80) return (last == ' ' || (last >= 0x09 && last <= 0x0D)) ? 1 : 0;
    // A continuation byte: only a whole two- or three-byte character counts.
    // A lead byte 0xC2 is never a continuation byte, so the readings never clash.
    if (n >= 2 && static_cast<unsigned char>(s[n - 2]) == 0xC2) {
        return leading_white_space_char(s.substr(n - 2)) == 2 ? 2 : 0;
    }
    if (n >= 3) return leading_white_space_char(s.substr(n - 3)) == 3 ? 3 : 0;
    return 0;
}

[[nodiscard]] constexpr std::string_view trim_white_space_end(std::string_view s) {
    while (const std::size_t k = trailing_white_space_char(s)) s.remove_suffix(k);
    return s;
}

[[nodiscard]] constexpr std::string_view trim_white_space(std::string_view s) {
    while (const std::size_t k = leading_white_space_char(s)) s.remove_prefix(k);
    return trim_white_space_end(s);
}

}  // namespace keldmarch_mail
