/*
 * Puts the three verdict words into a JSON object; all three members are there even when the
 * header names no method.
 */
#include "sanitize/auth_verdicts.hpp"

#include "sanitize/auth_verdict_words.hpp"

namespace keldmarch_mail::sanitize {

JsonObject parse_auth_verdicts(std::string_view header) {
    const AuthVerdictWords words = read_auth_verdict_words(header);
    JsonObject verdicts;
    verdicts.emplace("dkim", words.dkim);
    verdicts.emplace("dmarc", words.dmarc);
    verdicts.emplace("spf", words.spf);
    return verdicts;
}

}  // namespace keldmarch_mail::sanitize
