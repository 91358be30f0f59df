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

// Reads the first "spf=", "dkim=" and "dmarc=" (ASCII case ignored) that
// begins a word outside comments and quoted strings, and the token of
// letters, digits and '-' after each. A name begins a word at the start of
// the text or right after a blank, a TAB or ';' only, so the sender cannot
// forge a verdict through a longer word ("x-dmarc=pass"), an address
// ("smtp.mailfrom=dmarc=pass@evil.test"), a comment ("(dkim=pass)", nested
// ones included) or a quoted string; a backslash inside a comment or quoted
// string takes the next byte as it is, and an unclosed one runs to the end.
// A method that never appears so is "none"; "hardfail" reads as "fail"; an
// unknown or empty token is "unknown".
[[nodiscard]] AuthVerdictWords read_auth_verdict_words(std::string_view header);

}  // namespace keldmarch_mail::sanitize
