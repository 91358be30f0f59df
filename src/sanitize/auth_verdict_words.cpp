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

// Where the first occurrence of `key` (lower case) ends in `text`, ASCII case
// ignored, or npos. The key is at most six bytes, so this stays linear.
[[nodiscard]] std::size_t find_key_end(std::string_view text, std::string_view key) {
    if (text.size() < key.size()) return std::string_view::npos;
    for (std::size_t at = 0; at + key.size() <= text.size(); ++at) {
        std::size_t k = 0;
        while (k < key.size() && ascii_lower(text[at + k]) == key[k]) ++k;
        if (k == key.size()) return at + k;
    }
    return std::string_view::npos;
}

[[nodiscard]] bool equals_lowered(std::string_view token, std::string_view word) {
    if (token.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (ascii_lower(token[i]) != word[i]) return false;
    }
    return true;
}

[[nodiscard]] std::string_view verdict_of(std::string_view header, std::string_view key) {
    const std::size_t start = find_key_end(header, key);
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
    return AuthVerdictWords{
        .dkim = verdict_of(header, "dkim="),
        .dmarc = verdict_of(header, "dmarc="),
        .spf = verdict_of(header, "spf="),
    };
}

}  // namespace keldmarch_mail::sanitize
