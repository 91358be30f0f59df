/*
 * Checks and converts short texts. The UTF-8 checks share one strict decoder, `decode`, which
 * moves an index through the text and reports a malformed sequence by a marker value; the number
 * parsers share one template that tests for overflow before each step.
 */
#include "core/text.hpp"

#include <limits>

#include "core/white_space.hpp"

namespace keldmarch_mail {
namespace {

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t invalid = 0xFFFFFFFF;

// Decodes the character at `text[i]` and advances `i` past it; gives
// `invalid` (and advances one byte) for a malformed sequence.
char32_t decode(std::string_view text, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len;
    char32_t cp;
    // The smallest code point that needs this length; a lower result is an overlong form. E0 80 80
    // decodes to 0, which is below 0x800, and is refused.
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return invalid;
    }
    if (text.size() - i < len) {
        ++i;
        return invalid;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return invalid;
        }
        // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return invalid;
    }
    i += len;
    return cp;
}

template <class N>
Result<N> parse_unsigned(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail("invalid digit found in string");
    N value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const auto digit = static_cast<N>(c - '0');
        // Tested before multiplying, so `value` cannot wrap. For 16 bits, "65536" reaches value
        // 6553 with digit 6; (65535 - 6) / 10 is 6552, so it fails, while "65535" passes.
        if (value > (std::numeric_limits<N>::max() - digit) / 10) {
            return fail("number too large to fit in target type");
        }
        value = static_cast<N>(value * 10 + digit);
    }
    return value;
}

}  // namespace

std::string_view trim(std::string_view text) {
    return trim_white_space(text);
}

bool has_control_char(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Works on characters, not bytes: the byte 0x85 is part of an ordinary letter in C3 85 but
        // of a control character in C2 85.
        const char32_t cp = decode(text, i);
        if (cp == invalid || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    }
    return false;
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (decode(text, i) == invalid) return false;
    }
    return true;
}

bool visible_ascii(std::string_view text) {
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 on would be negative; the cast makes them fail the
        // upper bound.
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Independent of the locale, and the length does not change.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Result<std::uint64_t> parse_u64(std::string_view text) {
    return parse_unsigned<std::uint64_t>(text);
}

Result<std::uint16_t> parse_u16(std::string_view text) {
    return parse_unsigned<std::uint16_t>(text);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    // Matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
    for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    out.append(text, start);
    return out;
}

}  // namespace keldmarch_mail
