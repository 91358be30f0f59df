// Fuzzes the reading of authentication verdicts: any header text must give
// one of the nine words for each method.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    const auto words = keldmarch_mail::sanitize::read_auth_verdict_words(header);
    if (!is_verdict_word(words.dkim) || !is_verdict_word(words.dmarc) ||
        !is_verdict_word(words.spf)) {
        std::abort();
    }
    return 0;
}
