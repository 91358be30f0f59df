#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/helpers.hpp"

using namespace keldmarch_mail;

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"  a b  ", "a b"},
        {"\xC2\x85x\xC2\x85", "x"},          // NEXT LINE
        {"\xC2\xA0x\xC2\xA0", "x"},          // NO-BREAK SPACE
        {"\xE3\x80\x80x\xE3\x80\x80", "x"},  // IDEOGRAPHIC SPACE
        {"\xE1\x9A\x80\xE2\x80\x8Ax\xE2\x80\xAF\xE2\x81\x9F", "x"},
        {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},                          // LINE / PARAGRAPH SEPARATOR
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZERO WIDTH SPACE is not
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // BOM is not white space
        {" \xC3\xA9 ", "\xC3\xA9"},
        {std::string("\0x\0", 3), std::string("\0x\0", 3)},
        {"\x80 ", "\x80"},  // a stray byte stops trimming and is kept
        {" \xE2\x80", "\xE2\x80"},
        {"x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80"},  // EN QUAD, then a stray byte
        {"\xC2\xA0\xC2", "\xC2"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Trim, ReturnsAViewIntoTheInput) {
    const std::string s = "  ab ";
    const auto v = trim(s);
    EXPECT_EQ(v.data(), s.data() + 2);
}

TEST(ControlChar, CountsC0DelAndC1CodePointsOnly) {
    struct Case {
        std::string in;
        bool control;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"plain text / with blanks", false},
        {std::string("a\0b", 3), true},
        {"a\tb", true},
        {"\x1F", true},
        {"\x7F", true},
        {"\xC2\x80", true},   // U+0080
        {"\xC2\x85", true},   // U+0085 NEXT LINE
        {"\xC2\x9F", true},   // U+009F
        {"\xC2\xA0", false},  // no-break space
        {"\xC2\xA1", false},
        {"\xE2\x80\x8B", false},  // format character
        {"\xE2\x80\xA8", false},  // line separator is not Cc
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", false},
        // Not UTF-8: counted as control characters.
        {"\x85", true},
        {"\xC2", true},
        {"\xC0\x80", true},          // overlong NUL
        {"\xE0\x80\xAF", true},      // overlong '/'
        {"\xED\xA0\x80", true},      // surrogate
        {"\xF4\x90\x80\x80", true},  // past U+10FFFF
        {"\xFF", true},
    };
    for (const auto& c : cases) EXPECT_EQ(has_control_char(c.in), c.control) << c.in;
}

TEST(Utf8, Validity) {
    EXPECT_TRUE(valid_utf8(""));
    EXPECT_TRUE(valid_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"));
    EXPECT_FALSE(valid_utf8("\xC3"));
    EXPECT_FALSE(valid_utf8("\xC1\xBF"));
    EXPECT_FALSE(valid_utf8("\xF0\x8F\xBF\xBF"));  // overlong 4-byte form
    EXPECT_FALSE(valid_utf8("\xED\xBF\xBF"));
}

TEST(AsciiLower, OnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("AbC-Z@\xC3\x89"), "abc-z@\xC3\x89");
}

TEST(ParseNumber, WholeTextDigitsWithOptionalPlus) {
    struct Case {
        std::string in;
        std::optional<std::uint16_t> value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"0", 0, ""},
        {"8080", 8080, ""},
        {"+30", 30, ""},
        {"0065535", 65535, ""},
        {"65535", 65535, ""},
        {"65536", std::nullopt, "number too large to fit in target type"},
        {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"++1", std::nullopt, "invalid digit found in string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"-0", std::nullopt, "invalid digit found in string"},
        {" 30", std::nullopt, "invalid digit found in string"},
        {"30 ", std::nullopt, "invalid digit found in string"},
        {"3_0", std::nullopt, "invalid digit found in string"},
        {"0x10", std::nullopt, "invalid digit found in string"},
        {"\xD9\xA3", std::nullopt, "invalid digit found in string"},  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& c : cases) {
        const auto got = parse_u16(c.in);
        if (c.value) {
            ASSERT_TRUE(got) << c.in << ": " << got.error().message();
            EXPECT_EQ(*got, *c.value) << c.in;
        } else {
            ASSERT_FALSE(got) << c.in;
            EXPECT_EQ(got.error().message(), c.error) << c.in;
        }
    }
}

TEST(ParseNumber, U64Limits) {
    EXPECT_EQ(parse_u64("18446744073709551615").value(), UINT64_MAX);
    EXPECT_EQ(parse_u64("+10485760").value(), 10'485'760u);
    EXPECT_EQ(parse_u64("18446744073709551616").error().message(),
              "number too large to fit in target type");
    EXPECT_EQ(parse_u64("1.5").error().message(), "invalid digit found in string");
}

TEST(CommaList, SplitsTrimsAndDropsEmptyPieces) {
    using List = std::vector<std::string_view>;
    EXPECT_EQ(comma_list(""), List{});
    EXPECT_EQ(comma_list("  \t "), List{});
    EXPECT_EQ(comma_list(" , ,,\xE3\x80\x80, "), List{});
    EXPECT_EQ(comma_list("a@x.org"), List{"a@x.org"});
    EXPECT_EQ(comma_list("  b@x.org ,a@x.org,\xC2\xA0"
                         "b@x.org\n"),
              (List{"b@x.org", "a@x.org", "b@x.org"}));
    EXPECT_EQ(comma_list(",*@X.org,,"), List{"*@X.org"});
    EXPECT_EQ(comma_list("a b , c"), (List{"a b", "c"}));
}

TEST(VisibleAscii, AcceptsPrintableAsciiAndTabOnly) {
    struct Case {
        std::string in;
        bool visible;
    };
    const std::vector<Case> cases = {
        {"", true},          {"a=b; c\t~ !", true},           {"a\r\nSet-Cookie: x", false},
        {"a\nb", false},     {std::string("a\0b", 3), false}, {"\x7F", false},
        {"\xC3\xA9", false},  // UTF-8 is not visible ASCII
        {"\x1F", false},
    };
    for (const auto& c : cases) EXPECT_EQ(visible_ascii(c.in), c.visible) << c.in;
}
