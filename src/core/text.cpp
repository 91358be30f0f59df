#include "core/text.hpp"

#include <array>
#include <limits>

namespace keldmarch_mail {
namespace {

// The UTF-8 forms of the White_Space characters above ASCII. Each begins with
// a lead byte, so a match at either end of the text is a whole character even
// when the bytes before it are malformed.
constexpr std::array<std::string_view, 19> wide_spaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the White_Space character that `text` begins (or, with `at_end`,
// ends) with; 0 when there is none.
std::size_t space_at(std::string_view text, bool at_end) {
    if (text.empty()) return 0;
    if (ascii_space(at_end ? text.back() : text.front())) return 1;
    for (auto s : wide_spaces) {
        if (at_end ? text.ends_with(s) : text.starts_with(s)) return s.size();
    }
    return 0;
}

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
        if (value > (std::numeric_limits<N>::max() - digit) / 10) {
            return fail("number too large to fit in target type");
        }
        value = static_cast<N>(value * 10 + digit);
    }
    return value;
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (auto n = space_at(text, false)) text.remove_prefix(n);
    while (auto n = space_at(text, true)) text.remove_suffix(n);
    return text;
}

bool has_control_char(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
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

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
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

}  // namespace keldmarch_mail
