/*
 * Pins down four text validators with tables of inputs and expected verdicts: mail addresses, ids,
 * reply ids and allow-list rules. Each test feeds every row to one validator and prints the text
 * on a mismatch, then carries on, so one run shows all wrong rows. Pairs of rows on either side of
 * a limit fix the exact length at which a verdict changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/helpers.hpp"

using namespace keldmarch_mail;

namespace {

// The text is a std::string rather than a C string so that a row can hold a NUL byte.
struct Case {
    std::string text;
    bool ok;
};

// The parentheses matter: with braces this would be a string of the two characters n and c.
std::string rep(char c, std::size_t n) {
    return std::string(n, c);
}

}  // namespace

TEST(Address, Table) {
    const std::string label63 = rep('d', 63);
    // 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254 bytes.
    const std::string len254 = rep('l', 64) + "@" + label63 + "." + label63 + "." + rep('e', 61);
    // Guards the sum above, since a miscounted label would make the rows at the limit test some
    // other length.
    ASSERT_EQ(len254.size(), 254u);
    // Besides the limits of 64 bytes before the "@" and 63 for a label, the domain needs a dot,
    // and non-ASCII bytes are refused on both sides. len254 + "e" has a last label of only 62, so
    // nothing but the total of 255 can fail it. The NUL row gives its length of 11, as the literal
    // would otherwise end at "user".
    const std::vector<Case> cases = {
        {"user@example.org", true},
        {"User.Name+tag_x-y@Example.ORG", true},
        {"a@1.2", true},
        {"a@b-c.d", true},
        {"a@b.c.d.e", true},
        {rep('l', 64) + "@x.org", true},
        {rep('l', 65) + "@x.org", false},
        {"a@" + label63 + ".org", true},
        {"a@" + rep('d', 64) + ".org", false},
        {len254, true},
        {len254 + "e", false},
        {"", false},
        {"user", false},
        {"@x.org", false},
        {"user@", false},
        {"user@localhost", false},
        {"user@x.org.", false},
        {"user@.x.org", false},
        {"user@x..org", false},
        {"user@-x.org", false},
        {"user@x-.org", false},
        {"user@x.org-", false},
        {".user@x.org", false},
        {"user.@x.org", false},
        {"us..er@x.org", false},
        {"a@b@x.org", false},
        {"us er@x.org", false},
        {"user@x .org", false},
        {" user@x.org", false},
        {"user@x.org ", false},
        {"\"user\"@x.org", false},
        {"us!er@x.org", false},
        {"user@x_y.org", false},
        {"us\xC3\xA9r@x.org", false},
        {"user@ex\xC3\xA4mple.org", false},
        {std::string("user\0@x.org", 11), false},
    };
    for (const auto& c : cases) EXPECT_EQ(address(c.text), c.ok) << c.text;
}

TEST(SafeId, Table) {
    // Length counts in bytes, not characters, and control characters are refused, among them
    // U+0085, whose two bytes are each above 127. A lone 0xFF fails because it is not UTF-8. Some
    // literals are split because "b" is a hex digit and would be read as part of the escape before
    // it.
    const std::vector<Case> cases = {
        {"", false},
        {"M1a2b3", true},
        {"a b/c\\d", true},
        {"caf\xC3\xA9", true},
        {"a\xC2\xA0"
         "b",
         true},  // no-break space
        {rep('x', 512), true},
        {rep('x', 513), false},
        {rep('x', 510) + "\xC3\xA9", true},   // 512 bytes
        {rep('x', 511) + "\xC3\xA9", false},  // 513 bytes, 512 characters
        {"a\tb", false},
        {"a\nb", false},
        {"a\xC2\x85"
         "b",
         false},
        {"\x7F", false},
        {std::string("a\0", 2), false},
        {"a\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_id(c.text), c.ok) << c.text;
}

TEST(ValidReplyId, Table) {
    // 240 + 1 + 9 = 250 bytes, the longest id accepted; the row with one more "b" has 251.
    const std::string at250 = rep('a', 240) + "@" + rep('b', 9);
    ASSERT_EQ(at250.size(), 250u);
    // Unlike an address, an empty reply id is valid, and the host needs no dot. The id is expected
    // bare: the angle brackets that surround it in a mail header make it invalid.
    const std::vector<Case> cases = {
        {"", true},
        {"abc@host.example", true},
        {"!#$%&'*+-/=?^_`{|}~@x", true},
        {at250, true},
        {at250 + "b", false},
        {"<abc@host.example>", false},
        {"abc@host>", false},
        {"abc.host.example", false},
        {"abc @host", false},
        {"abc@host\t", false},
        {"abc@h\xC3\xB6st", false},
        {"abc@host\x7F", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_reply_id(c.text), c.ok) << c.text;
}

TEST(ValidAllowedRule, Table) {
    // A rule is either a full address or "*@" with a domain, and the star stands for the whole
    // local part only. In the last two rows the domains have 249 and 250 bytes, which with the 5
    // of "user@" give 254 and 255. The rules themselves are just 251 and 252 long, so the limit is
    // not on the rule text.
    const std::vector<Case> cases = {
        {"user@x.org", true},
        {"*@x.org", true},
        {"*@sub.X-Y.org", true},
        {"*@1.2", true},
        {"*", false},
        {"*@", false},
        {"*@org", false},
        {"*@.x.org", false},
        {"*@x.org.", false},
        {"*@*.x.org", false},
        {"**@x.org", false},
        {"*x@x.org", false},
        {"@x.org", false},
        {"*@a@x.org", false},
        {"", false},
        {" user@x.org", false},
        // "user@" plus the domain must still fit the 254-byte limit.
        {"*@" + rep('d', 63) + "." + rep('d', 63) + "." + rep('d', 63) + "." + rep('e', 57), true},
        {"*@" + rep('d', 63) + "." + rep('d', 63) + "." + rep('d', 63) + "." + rep('e', 58), false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_allowed_rule(c.text), c.ok) << c.text;
}
