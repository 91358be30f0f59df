/*
 * Checks and tidies short texts byte by byte with plain ASCII ranges, so the locale plays no part.
 * The address check splits its input and hands the halves to the local-part and label checks, and
 * the recipient-rule check reuses it by putting a made-up local part before the domain. The
 * media-type and file-name functions give a fallback or nothing instead of a refusal. The last two
 * functions convert text and refuse nothing.
 */
#include "core/helpers.hpp"

#include "core/text.hpp"

namespace keldmarch_mail {
namespace {

constexpr std::string_view octet_stream = "application/octet-stream";

bool ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool ascii_alnum(char c) {
    return ascii_letter(c) || ascii_digit(c);
}

bool local_part(std::string_view local) {
    if (local.empty() || local.size() > 64) return false;
    if (local.front() == '.' || local.back() == '.') return false;
    if (local.find("..") != std::string_view::npos) return false;
    for (char c : local) {
        if (!ascii_alnum(c) && c != '+' && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

bool domain_label(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        if (!ascii_alnum(c) && c != '-') return false;
    }
    return true;
}

bool media_type_byte(char c) {
    if (ascii_alnum(c)) return true;
    return std::string_view("!#$&+-./^_").find(c) != std::string_view::npos;
}

}  // namespace

bool address(std::string_view text) {
    const auto at = text.find('@');
    if (at == std::string_view::npos) return false;
    const auto local = text.substr(0, at);
    const auto domain = text.substr(at + 1);
    if (domain.find('.') == std::string_view::npos) return false;
    if (text.size() > 254) return false;
    if (!local_part(local)) return false;
    // At the last label `dot` is npos, and the huge count is clamped by substr to the rest of the
    // text. A trailing full stop, as in "a@b.", leaves an empty last label and is refused.
    for (std::size_t start = 0;;) {
        const auto dot = domain.find('.', start);
        if (!domain_label(domain.substr(start, dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool safe_id(std::string_view text) {
    return !text.empty() && text.size() <= 512 && !has_control_char(text);
}

bool valid_reply_id(std::string_view text) {
    if (text.empty()) return true;
    if (text.size() > 250) return false;
    if (text.find('@') == std::string_view::npos) return false;
    for (char c : text) {
        // Bytes outside ASCII fail whether char is signed or not: they are either negative, so
        // below '!', or above '~'. Spaces and control characters fall below '!' too.
        if (c < '!' || c > '~' || c == '<' || c == '>') return false;
    }
    return true;
}

bool valid_allowed_rule(std::string_view rule) {
    if (rule.starts_with("*@")) {
        std::string probe = "user@";
        probe += rule.substr(2);
        return address(probe);
    }
    return address(rule);
}

std::string media_type(std::optional<std::string_view> text) {
    const auto type = trim(text.value_or(octet_stream));
    const auto slash = type.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) {
        return std::string(octet_stream);
    }
    for (char c : type) {
        // Parameters are not cut off but spoil the whole text: "text/html; charset=utf-8" fails at
        // the semicolon and becomes the fallback type.
        if (!media_type_byte(c)) return std::string(octet_stream);
    }
    return ascii_lower(type);
}

std::optional<std::string> file_name(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto name = *text;
    // Both separators count on every platform, so "C:\docs\a.pdf" gives "a.pdf". A text ending in
    // a separator leaves an empty name and gives nothing.
    if (const auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) {
        name.remove_prefix(sep + 1);
    }
    name = trim(name);
    if (name.empty() || name.size() > 255 || has_control_char(name)) return std::nullopt;
    return std::string(name);
}

std::string percent_segment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            // A signed char above 0x7F would shift to a negative index. As unsigned, the byte 0xE9
            // gives 14 and 9, hence "%E9".
            const auto b = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0xF]);
        }
    }
    return out;
}

std::vector<std::string_view> comma_list(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const auto comma = text.find(',', start);
        // Without a further comma the count is clamped to the rest of the text, so the last piece
        // is handled like the others: "a,, b" gives "a" and "b".
        const auto piece = trim(text.substr(start, comma - start));
        if (!piece.empty()) out.push_back(piece);
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

}  // namespace keldmarch_mail
