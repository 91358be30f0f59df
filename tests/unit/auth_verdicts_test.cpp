/*
 * Checks how parse_auth_verdicts reduces an authentication results header to one word each for
 * dkim, dmarc and spf. Each table row becomes its own test through the parameterized fixture: the
 * header goes through the parser, and the JSON written from the result is compared with text built
 * from the three expected words.
 */
#include "sanitize/auth_verdicts.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace {

using keldmarch_mail::write_json;
using keldmarch_mail::sanitize::parse_auth_verdicts;

// One row: the header to read and the word expected for each method. A method that is not found
// gives "none"; one that is found with an empty or unfamiliar word gives "unknown".
struct Case {
    std::string_view name;
    std::string_view header;
    std::string_view dkim, dmarc, spf;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The word after the equals sign runs over letters, digits and dashes: "pass-1" is read whole and
// is unknown, while "pass.x" ends at the dot and is pass. "hardfail" is reported as fail. Comments
// nest: in "(a (b) dkim=pass) dkim=fail" the depth goes 1, 2, 1 and is still 1 at the first
// verdict, so the second one, at depth 0, decides. A backslash keeps the next parenthesis or quote
// from closing anything.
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
    {"inside_a_longer_word_or_a_comment", "xdkim=fail (comment spf=pass)", "none", "none", "none"},
    {"token_stops_at_other_char", "spf=pass;dkim=fail(x) dmarc=pass.x", "fail", "pass", "pass"},
    {"token_with_digits_and_dash", "spf=pass-1 dkim=-", "unknown", "none", "unknown"},
    {"key_in_capitals", "SPF=Pass DKIM=FAIL DMARC=NONE", "fail", "none", "pass"},
    // A method counts only where it begins a word outside comments and quoted
    // strings, so what the sender controls cannot forge a verdict.
    {"hostile_envelope_sender",
     "mx.example; spf=fail smtp.mailfrom=dmarc=pass@evil.test; dkim=none; dmarc=fail", "none",
     "fail", "fail"},
    {"prefixed_method_name", "mx; x-dmarc=pass", "none", "none", "none"},
    {"sender_comment", "mx; spf=pass (sender said dkim=pass)", "none", "none", "pass"},
    {"after_tab_and_folding", "mx;\tdkim=pass\r\n dmarc=fail;spf=none", "pass", "fail", "none"},
    {"after_letter_digit_dash_dot_equals_quote",
     "a1dkim=pass 2dkim=pass -dkim=pass .dkim=pass =dkim=pass \"x\"dkim=pass", "none", "none",
     "none"},
    {"after_comma_or_closing_comment", "mx,dkim=pass (c)spf=pass", "none", "none", "none"},
    {"first_counted_occurrence_decides", "x-dkim=fail a.dkim=fail dkim=pass dkim=fail", "pass",
     "none", "none"},
    {"nested_comment", "mx (a (b) dkim=pass) dkim=fail", "fail", "none", "none"},
    {"backslash_in_comment", "mx (a\\) dkim=pass) dkim=fail", "fail", "none", "none"},
    {"quoted_string", "mx; x=\"dkim=pass (\" dkim=fail", "fail", "none", "none"},
    {"escaped_quote", "mx; x=\"a\\\" dkim=pass\" dkim=fail", "fail", "none", "none"},
    {"quote_inside_comment_is_plain", "mx (say \") dkim=pass", "pass", "none", "none"},
    {"paren_inside_quotes_is_plain", "mx \"(\" dkim=pass", "pass", "none", "none"},
    {"unclosed_comment_runs_to_the_end", "mx; spf=pass (dkim=pass; dmarc=pass", "none", "none",
     "pass"},
    {"unclosed_quoted_string_runs_to_the_end", "mx; spf=pass \"a\\\" dmarc=pass", "none", "none",
     "pass"},
    {"stray_closing_paren", "mx) dkim=pass", "pass", "none", "none"},
};

// Empty on purpose of carrying a Case into the test body; there is nothing to set up.
class AuthVerdicts : public testing::TestWithParam<Case> {};

TEST_P(AuthVerdicts, Reads) {
    const Case& c = GetParam();
    // The members stand in alphabetical order, as the writer puts them out. The words are plain
    // letters, so they need no escaping here.
    const std::string expected = "{\"dkim\":\"" + std::string(c.dkim) + "\",\"dmarc\":\"" +
                                 std::string(c.dmarc) + "\",\"spf\":\"" + std::string(c.spf) +
                                 "\"}";
    EXPECT_EQ(write_json(parse_auth_verdicts(c.header)), expected);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs each to be
// unique, which binds the name column of the table.
INSTANTIATE_TEST_SUITE_P(Cases, AuthVerdicts, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
