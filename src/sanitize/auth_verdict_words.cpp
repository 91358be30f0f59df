#include "sanitize/auth_verdict_words.hpp"

#include <cstddef>

namespace keldmarch_mail::sanitize {
namespace {

[[nodiscard]] char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// True when `text` at `at` begins with `key` (lower case), ASCII case ignored.
[[nodiscard]] bool starts_with_key(std::string_view text, std::size_t at, std::string_view key) {
    if (text.size() - at < key.size()) return false;
    for (std::size_t k = 0; k < key.size(); ++k) {
        if (ascii_lower(text[at + k]) != key[k]) return false;
    }
    return true;
}

// Where the method name and '=' of the first result for each method end, or
// npos. A name counts only where it begins a word outside comments and
// quoted strings: at the start of the text or right after a blank, a TAB or
// ';'. A comment runs from '(' to its matching ')' (comments nest), a quoted
// string from '"' to the next '"'; in both a backslash takes the byte after
// it as it is (a quoted pair), and one left open runs to the end.
struct KeyEnds {
    std::size_t dkim = std::string_view::npos;
    std::size_t dmarc = std::string_view::npos;
    std::size_t spf = std::string_view::npos;
};

[[nodiscard]] KeyEnds find_keys(std::string_view text) {
    KeyEnds ends;
    std::size_t depth = 0;  // of nested comments
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted || depth > 0) {
            if (c == '\\')
                ++i;  // the quoted pair's second byte
            else if (quoted && c == '"')
                quoted = false;
            else if (!quoted && c == '(')
                ++depth;
            else if (!quoted && c == ')')
                --depth;
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        if (c == '(') {
            depth = 1;
            continue;
        }
        if (i > 0 && text[i - 1] != ' ' && text[i - 1] != '\t' && text[i - 1] != ';') continue;
        const auto take = [&](std::size_t& end, std::string_view key) {
            if (end == std::string_view::npos && starts_with_key(text, i, key))
                end = i + key.size();
        };
        take(ends.dkim, "dkim=");
        take(ends.dmarc, "dmarc=");
        take(ends.spf, "spf=");
    }
    return ends;
}

[[nodiscard]] bool equals_lowered(std::string_view token, std::string_view word) {
    if (token.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (ascii_lower(token[i]) != word[i]) return false;
    }
    return true;
}

[[nodiscard]] std::string_view verdict_of(std::string_view header, std::size_t start) {
    if (start == std::string_view::npos) return "none";
    std::size_t end = start;
    while (end < header.size() && is_token_char(header[end])) ++end;
    const std::string_view token = header.substr(start, end - start);
    static constexpr std::string_view words[] = {"pass",      "fail",      "softfail", "neutral",
                                                 "temperror", "permerror", "policy",   "none"};
    for (const std::string_view w : words) {
        if (equals_lowered(token, w)) return w;
    }
    if (equals_lowered(token, "hardfail")) return "fail";
    return "unknown";
}

}  // namespace

AuthVerdictWords read_auth_verdict_words(std::string_view header) {
    const KeyEnds ends = find_keys(header);
    return AuthVerdictWords{
        .dkim = verdict_of(header, ends.dkim),
        .dmarc = verdict_of(header, ends.dmarc),
        .spf = verdict_of(header, ends.spf),
    };
}

}  // namespace keldmarch_mail::sanitize
