#pragma once
// The sender-authentication verdicts of an Authentication-Results header, as
// plain words. Kept free of JSON so that it builds on its own (the fuzz
// targets compile it alone with clang).
#include <string_view>

namespace keldmarch_mail::sanitize {

// Each word is one of "pass", "fail", "softfail", "neutral", "temperror",
// "permerror", "policy", "none" and "unknown"; the views point at static text.
struct AuthVerdictWords {
    std::string_view dkim;
    std::string_view dmarc;
    std::string_view spf;
};

// Reads the first "spf=", "dkim=" and "dmarc=" (ASCII case ignored, anywhere
// in the text) and the token of letters, digits and '-' after each. A method
// that never appears is "none"; "hardfail" reads as "fail"; an unknown or
// empty token is "unknown".
[[nodiscard]] AuthVerdictWords read_auth_verdict_words(std::string_view header);

}  // namespace keldmarch_mail::sanitize
