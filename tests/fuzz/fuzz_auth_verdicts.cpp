// Fuzzes the reading of authentication verdicts: any header text must give
// one of the nine words for each method, the same as a plain reading that
// finds comments and quoted strings its own way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sanitize/auth_verdict_words.hpp"

namespace {

bool is_verdict_word(std::string_view w) {
    for (const std::string_view known : {"pass", "fail", "softfail", "neutral", "temperror",
                                         "permerror", "policy", "none", "unknown"}) {
        if (w == known) return true;
    }
    return false;
}

// Which bytes of `text` stand outside every comment and quoted string, read
// with an explicit stack of the open ones: '(' opens a comment anywhere but
// in a quoted string, ')' closes the innermost comment, '"' opens a quoted
// string outside comments and closes it inside one, and a backslash inside
// either keeps the next byte from counting.
std::vector<bool> outside_mask(std::string_view text) {
    std::vector<bool> outside(text.size(), false);
    std::vector<char> open;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        outside[i] = open.empty();
        const char c = text[i];
        if (escaped) {
            escaped = false;
        } else if (open.empty()) {
            if (c == '(' || c == '"') open.push_back(c);
        } else if (c == '\\') {
            escaped = true;
        } else if (open.back() == '"') {
            if (c == '"') open.pop_back();
        } else if (c == '(') {
            open.push_back(c);
        } else if (c == ')') {
            open.pop_back();
        }
    }
    return outside;
}

// The verdict of `method` read the plain way: lower-case the whole text,
// find each "method=" in turn, take the first that stands outside comments
// and quoted strings at the start of the text or after a blank, TAB or ';',
// and take the token after it.
std::string_view model_verdict(std::string_view header, std::string method) {
    std::string text(header);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    const std::vector<bool> outside = outside_mask(text);
    std::size_t at = text.find(method + "=");
    while (at != std::string::npos &&
           !(outside[at] &&
             (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t' || text[at - 1] == ';'))) {
        at = text.find(method + "=", at + 1);
    }
    if (at == std::string::npos) return "none";
    std::size_t end = at + method.size() + 1;
    const std::size_t start = end;
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') ||
                                 (text[end] >= '0' && text[end] <= '9') || text[end] == '-')) {
        ++end;
    }
    const std::string token = text.substr(start, end - start);
    for (const std::string_view w :
         {"pass", "fail", "softfail", "neutral", "temperror", "permerror", "policy", "none"}) {
        if (token == w) return w;
    }
    return token == "hardfail" ? "fail" : "unknown";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    const auto words = keldmarch_mail::sanitize::read_auth_verdict_words(header);
    if (!is_verdict_word(words.dkim) || !is_verdict_word(words.dmarc) ||
        !is_verdict_word(words.spf)) {
        std::abort();
    }
    if (words.dkim != model_verdict(header, "dkim") ||
        words.dmarc != model_verdict(header, "dmarc") ||
        words.spf != model_verdict(header, "spf")) {
        std::abort();
    }
    return 0;
}
