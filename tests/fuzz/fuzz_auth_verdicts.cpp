// Fuzzes the reading of authentication verdicts: any header text must give
// one of the nine words for each method, the same as a plain reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sanitize/auth_verdict_words.hpp"

namespace {

bool is_verdict_word(std::string_view w) {
    for (const std::string_view known : {"pass", "fail", "softfail", "neutral", "temperror",
                                         "permerror", "policy", "none", "unknown"}) {
        if (w == known) return true;
    }
    return false;
}

// The verdict of `method` read the plain way: lower-case the whole text,
// find "method=", take the token after it.
std::string_view model_verdict(std::string_view header, std::string method) {
    std::string text(header);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    const std::size_t at = text.find(method + "=");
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
