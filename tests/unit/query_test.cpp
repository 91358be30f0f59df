/*
 * Checks how a raw query string becomes decoded name and value pairs, and how single members are
 * then read from them. Parsing refuses bad escapes and bad UTF-8 for the whole string, while a
 * missing, repeated or non-numeric member is refused only when it is asked for. Each of these
 * refusals is an error answer carrying its own status and text.
 */
#include "core/http/query.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace keldmarch_mail {
namespace {

using Pairs = std::vector<Query::Pair>;

TEST(QueryTest, DecodesFormPairsInOrder) {
    // Pairs split at "&" and at the first "=" only, so "a=b=c" gives the value "b=c", and ";"
    // separates nothing. Empty pieces between "&" signs vanish, but a piece with an empty name or
    // value stays: "&&a&=v&b=" gives three pairs. Splitting comes before decoding, and "+" turns
    // into a blank while "%2B" gives a real plus.
    struct Case {
        std::optional<std::string> raw;
        Pairs pairs;
    } cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=x+y%20z%2B", {{"a", "x y z+"}}},
        {"&&a&=v&b=", {{"a", ""}, {"", "v"}, {"b", ""}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"q=%C3%A9t%C3%A9;x", {{"q", "\xC3\xA9t\xC3\xA9;x"}}},
        {"k%61y=1", {{"kay", "1"}}},
        {"a={x}|", {{"a", "{x}|"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.value_or("<none>"));
        auto query = c.raw ? Query::parse(std::string_view(*c.raw)) : Query::parse(std::nullopt);
        ASSERT_TRUE(query.has_value());
        EXPECT_EQ(query->pairs(), c.pairs);
    }
}

TEST(QueryTest, MalformedEscapesAndUtf8AreRejected) {
    // The first four have broken escapes, in a name as well as in a value. The rest are
    // well-formed escapes whose bytes are no UTF-8: 0xFF, a lead byte alone and an overlong form.
    // One bad pair spoils the string even after a good "x=1".
    for (const char* raw : {"a=%", "a=%2", "a=%zz", "%=1", "a=%FF", "a=%C3", "x=1&a=%E0%80%80"}) {
        SCOPED_TRACE(raw);
        auto query = Query::parse(std::string_view(raw));
        ASSERT_FALSE(query.has_value());
        EXPECT_EQ(query.error().status, 400u);
        EXPECT_EQ(query.error().headers.first("content-type"), "text/plain; charset=utf-8");
    }
}

TEST(QueryTest, MembersMissingOrRepeated) {
    auto query = Query::parse(std::string_view("id=1&other=a&other=b&dup=x&dup=y&empty="));
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ(query->required("id"), "1");
    EXPECT_EQ(query->required("empty"), "");
    EXPECT_EQ(query->optional("missing").value(), std::nullopt);
    EXPECT_EQ(query->optional("id").value(), "1");

    // Names compare with their case, so "ID" does not find "id".
    const auto missing = query->required("ID");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().status, 400u);
    EXPECT_EQ(missing.error().body, "Failed to deserialize query string: missing member `ID`");

    const std::string repeated = "Failed to deserialize query string: repeated member `dup`";
    ASSERT_FALSE(query->required("dup").has_value());
    EXPECT_EQ(query->required("dup").error().body, repeated);
    // A repeated member is an error even for optional, which gives nullopt only for an absent one.
    ASSERT_FALSE(query->optional("dup").has_value());
    EXPECT_EQ(query->optional("dup").error().body, repeated);
    ASSERT_FALSE(query->optional_unsigned("dup").has_value());
    EXPECT_EQ(query->optional_unsigned("dup").error().status, 400u);
}

TEST(QueryTest, UnsignedMembers) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> number;  // none: refused
    } cases[] = {
        {"0", 0},
        {"+25", 25},
        {"007", 7},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_unsigned(c.value), c.number);
    }
    // After decoding, limit is "+5", which counts as a number, but position is " 5", whose blank
    // does not.
    auto query = Query::parse(std::string_view("limit=%2B5&position=+5&n=x"));
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ(query->optional_unsigned("limit").value(), 5u);
    EXPECT_EQ(query->optional_unsigned("absent").value(), std::nullopt);
    const auto blank = query->optional_unsigned("position");
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().body,
              "Failed to deserialize query string: member `position` is not an unsigned 64-bit "
              "decimal number");
    EXPECT_FALSE(query->optional_unsigned("n").has_value());
}

}  // namespace
}  // namespace keldmarch_mail
