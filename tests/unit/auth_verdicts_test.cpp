#include "sanitize/auth_verdicts.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace {

using keldmarch_mail::write_json;
using keldmarch_mail::sanitize::parse_auth_verdicts;

struct Case {
    std::string_view name;
    std::string_view header;
    std::string_view dkim, dmarc, spf;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case cases[] = {
    {"mixed_words", "mx.example; spf=PASS smtp.mailfrom=a; dkim=hardfail; dmarc=bogus", "fail",
     "unknown", "pass"},
    {"empty_text", "", "none", "none", "none"},
    {"method_at_very_end", "mx; spf=", "none", "none", "unknown"},
    {"blank_before_equals", "spf =pass", "none", "none", "none"},
    {"every_word", "spf=softfail dkim=temperror dmarc=permerror", "temperror", "permerror",
     "softfail"},
    {"neutral_policy_none", "spf=neutral dkim=policy dmarc=none", "policy", "none", "neutral"},
    {"first_occurrence_wins", "dkim=pass dkim=fail", "pass", "none", "none"},
    {"inside_a_longer_word", "xdkim=fail (comment spf=pass)", "fail", "none", "pass"},
    {"token_stops_at_other_char", "spf=pass;dkim=fail(x) dmarc=pass.x", "fail", "pass", "pass"},
    {"token_with_digits_and_dash", "spf=pass-1 dkim=-", "unknown", "none", "unknown"},
    {"key_in_capitals", "SPF=Pass DKIM=FAIL DMARC=NONE", "fail", "none", "pass"},
};

class AuthVerdicts : public testing::TestWithParam<Case> {};

TEST_P(AuthVerdicts, Reads) {
    const Case& c = GetParam();
    const std::string expected = "{\"dkim\":\"" + std::string(c.dkim) + "\",\"dmarc\":\"" +
                                 std::string(c.dmarc) + "\",\"spf\":\"" + std::string(c.spf) +
                                 "\"}";
    EXPECT_EQ(write_json(parse_auth_verdicts(c.header)), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, AuthVerdicts, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
