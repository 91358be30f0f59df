/*
 * Checks the path from request text to a typed struct in two steps: parse_browser_json turns text
 * into a Json tree or an error, and decode fills a struct from that tree by a table of fields. The
 * ParseBrowserJson tests look at the first step alone. Most Decode tests go through decode_text,
 * which chains both steps with the table from compose_fields, so an error from either step comes
 * back in the same Result. Error texts are compared in full, which makes their wording and the
 * path they name part of the contract.
 */
#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace keldmarch_mail;

namespace {

// Builds arrays inside arrays: nested(2) is "[[]]". Depth 0 gives an empty string, which the
// parser refuses.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// One member per kind of value the decoder handles: required text, optional text, boolean,
// unsigned integer, list of strings and raw JSON.
struct Compose {
    std::string to;
    std::optional<std::string> subject;
    bool html = false;
    std::uint64_t count = 0;
    std::vector<std::string> blobs;
    Json extra;
};

// The order of this table matters twice: the positional form assigns array elements by it, and the
// first failing field in it decides the error. A third argument is the value for a missing member.
// `to` has none and is therefore required, while `subject` may be missing because its type is
// optional. The default 7 for `count` differs from the member initializer 0, so a test can tell
// that the table's default was applied.
auto compose_fields() {
    return fields(field("to", &Compose::to), field("subject", &Compose::subject),
                  field("html", &Compose::html, false), field("count", &Compose::count, 7u),
                  field("blobs", &Compose::blobs, std::vector<std::string>{}),
                  field("extra", &Compose::extra, Json()));
}

Result<Compose> decode_text(std::string_view body) {
    auto json = parse_browser_json(body);
    // Parse errors are passed on unchanged, so decode never sees a tree from refused text.
    if (!json) return std::unexpected(json.error());
    return decode<Compose>(*json, compose_fields());
}

}  // namespace

TEST(ParseBrowserJson, AcceptsPlainDocuments) {
    // Names may repeat across different objects: "a" occurs in two elements of one array and "b"
    // under both "a" and "c". Duplicates are judged within a single object.
    for (std::string_view ok : {R"({"a":1,"b":[{"a":2},{"a":3}]})", " \n[1,2.5,\"x\",null,true] \t",
                                "\"text\"", "0", R"({"a":{"b":1},"c":{"b":2}})"}) {
        EXPECT_TRUE(parse_browser_json(ok)) << ok;
    }
    auto v = parse_browser_json(R"({"z":{"y":[1,{"x":"\u00e9"}]},"n":18446744073709551615})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->at("z").at("y").at(1).at("x").get_string(), "\xC3\xA9");
    EXPECT_EQ(v->at("n").get_uint64(), UINT64_MAX);
}

TEST(ParseBrowserJson, ZeroWithAHugeExponentIsZero) {
    auto v = parse_browser_json("[0e400,-0e3096,0.0E+99999,-0.000e309,1e2,1e400]");
    ASSERT_TRUE(v);
    const auto& a = v->get_array();
    // The first four elements are zeros whose exponents reach far past the range of a double. The
    // exponent must not turn them into infinity or an error.
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(a[i].is_double()) << i;
        EXPECT_EQ(a[i].get_double(), 0.0) << i;
        // -0.0 == 0.0 holds, so the comparison above cannot see the sign. The elements at indices
        // 1 and 3 are the ones written with a minus.
        EXPECT_EQ(std::signbit(a[i].get_double()), i % 2 == 1) << i;
    }
    EXPECT_EQ(a[4].get_double(), 100.0);
    // A nonzero number too large for a double is accepted and becomes infinity.
    EXPECT_TRUE(std::isinf(a[5].get_double()));
}

TEST(ParseBrowserJson, RefusesRepeatedMembersAtAnyDepth) {
    struct Case {
        std::string body, error;
    };
    const std::vector<Case> cases = {
        {R"({"email":"a","email":"b"})", "duplicate field `email`"},
        {R"({"a":"x","\u0061":"y"})", "duplicate field `a`"},
        {R"({"to":[{"n":1},{"n":2,"n":3}]})", "duplicate field `n` at `to[1]`"},
        {R"([0,{"a":{"b":{"c":1,"c":1}}}])", "duplicate field `c` at `[1].a.b`"},
    };
    for (const auto& c : cases) {
        auto got = parse_browser_json(c.body);
        // Stops the test here on an unexpected success, because error() may be read only from a
        // failed result.
        ASSERT_FALSE(got) << c.body;
        EXPECT_EQ(got.error().message(), c.error) << c.body;
    }
}

TEST(ParseBrowserJson, LimitsNesting) {
    // The limit itself is still accepted and one level more is refused, which pins the boundary at
    // 64.
    EXPECT_TRUE(parse_browser_json(nested(browser_json_max_depth)));
    auto deep = parse_browser_json(nested(browser_json_max_depth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "JSON nested deeper than 64 levels");
    // Far past the limit, a parser that recursed per bracket without stopping could exhaust the
    // stack. The second text never closes its brackets, so the refusal must not depend on reaching
    // the end.
    EXPECT_FALSE(parse_browser_json(nested(100000)));
    EXPECT_FALSE(parse_browser_json(std::string(100000, '[')));
}

TEST(ParseBrowserJson, RefusesMalformedText) {
    // Besides broken structure, the list holds extensions some parsers accept (trailing commas,
    // single quotes, comments, NaN), a leading zero, a UTF-8 lead byte without its continuation,
    // and a raw control character inside a string.
    for (std::string_view bad :
         {"", "   ", "{", R"({"a":1}x)", R"({"a":1}{"a":1})", "[1,]", R"({"a":1,})", "{'a':1}",
          "// c\n{}", "NaN", "01", "\"\xC3\"", "\"a\x01\"", "[1] [2]"}) {
        EXPECT_FALSE(parse_browser_json(bad)) << bad;
    }
    EXPECT_EQ(parse_browser_json(R"({"a":1} 2)").error().message(),
              "invalid JSON: trailing characters");
}

TEST(Decode, ObjectFormWithDefaultsAndUnknownMembers) {
    // Unknown members are skipped whatever they contain, and each missing member with a default
    // takes the one from the table, hence 7 for `count`.
    auto c = decode_text(R"({"to":"a@x.org","unknown":{"deep":[1]},"blobs":["b1","b2"]})");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->to, "a@x.org");
    EXPECT_EQ(c->subject, std::nullopt);
    EXPECT_FALSE(c->html);
    EXPECT_EQ(c->count, 7u);
    EXPECT_EQ(c->blobs, (std::vector<std::string>{"b1", "b2"}));
    EXPECT_TRUE(c->extra.is_null());

    // Members may come in any order. A null `subject` reads as absent, and an empty `to` counts as
    // present.
    auto full = decode_text(
        R"({"extra":{"k":[1]},"count":18446744073709551615,"html":true,"subject":null,"to":""})");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_TRUE(full->html);
    EXPECT_EQ(full->count, UINT64_MAX);
    EXPECT_EQ(full->subject, std::nullopt);
    EXPECT_EQ(full->extra.at("k").at(0).as_int64(), 1);
    EXPECT_EQ(decode_text(R"({"to":"a","subject":"Hi"})")->subject, "Hi");
}

TEST(Decode, PositionalForm) {
    // Six elements fill the six fields in table order; the last one, a raw Json field, takes an
    // array as it stands.
    auto c = decode_text(R"(["a@x.org","Hi",true,3,["b"],[1]])");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->to, "a@x.org");
    EXPECT_EQ(c->subject, "Hi");
    EXPECT_TRUE(c->html);
    EXPECT_EQ(c->count, 3u);
    EXPECT_EQ(c->blobs, std::vector<std::string>{"b"});
    EXPECT_TRUE(c->extra.is_array());

    // A short array leaves the remaining fields to their defaults: two elements cover `to` and
    // `subject`, and the null gives an empty optional.
    auto shorter = decode_text(R"(["a@x.org",null])");
    ASSERT_TRUE(shorter) << shorter.error().message();
    EXPECT_EQ(shorter->count, 7u);
    EXPECT_FALSE(shorter->html);
}

TEST(Decode, Errors) {
    struct Case {
        std::string body, error;
    };
    // A default covers a missing member, not a null one, so "html":null fails. Names match by
    // case, so "To" is unknown and `to` is missing. 18446744073709551616 is 2^64, one past the
    // largest unsigned integer; it is parsed as a double and reported as floating point, as is 1.0
    // despite its whole value. Positional input names the field in its errors, not the index.
    const std::vector<Case> cases = {
        {R"({})", "missing field `to`"},
        {R"({"To":"a"})", "missing field `to`"},
        {R"([])", "missing field `to`"},
        {R"({"to":null})", "invalid type: null, expected a string at `to`"},
        {R"({"to":5})", "invalid type: integer, expected a string at `to`"},
        {R"({"to":"a","subject":false})", "invalid type: boolean, expected a string at `subject`"},
        {R"({"to":"a","html":"true"})", "invalid type: string, expected a boolean at `html`"},
        {R"({"to":"a","html":null})", "invalid type: null, expected a boolean at `html`"},
        {R"({"to":"a","count":-1})",
         "invalid value: integer `-1`, expected a non-negative integer at `count`"},
        {R"({"to":"a","count":1.0})",
         "invalid type: floating point, expected a non-negative integer at `count`"},
        {R"({"to":"a","count":18446744073709551616})",
         "invalid type: floating point, expected a non-negative integer at `count`"},
        {R"({"to":"a","blobs":"b1"})",
         "invalid type: string, expected an array of strings at `blobs`"},
        {R"({"to":"a","blobs":["b1",2]})",
         "invalid type: integer, expected a string at `blobs[1]`"},
        {R"(["a",null,false,0,[],null,"extra"])", "invalid length 7, expected at most 6 elements"},
        {R"([5])", "invalid type: integer, expected a string at `to`"},
        {R"("a")", "invalid type: string, expected an object or an array"},
        {R"(null)", "invalid type: null, expected an object or an array"},
    };
    for (const auto& c : cases) {
        auto got = decode_text(c.body);
        ASSERT_FALSE(got) << c.body;
        EXPECT_EQ(got.error().message(), c.error) << c.body;
    }
}

TEST(Decode, FirstFailingFieldInTableOrderDecides) {
    // `to` stands first in the table, so its absence is reported before the two wrong types. Once
    // it is present, `html` is reported although `count` comes first in the text.
    EXPECT_EQ(decode_text(R"({"count":"x","html":"y"})").error().message(), "missing field `to`");
    EXPECT_EQ(decode_text(R"({"count":"x","html":"y","to":""})").error().message(),
              "invalid type: string, expected a boolean at `html`");
}

TEST(Decode, LoginWithSecretAndTypedContainers) {
    // Adds member types that Compose lacks: a secret string, read back through view(), and
    // containers that accept one JSON type each.
    struct Login {
        std::string email;
        SecretString password;
        JsonObject meta;
        JsonArray tags;
    };
    const auto table =
        fields(field("email", &Login::email), field("password", &Login::password),
               field("meta", &Login::meta, JsonObject{}), field("tags", &Login::tags, JsonArray{}));
    auto json = parse_browser_json(R"({"email":"a@x.org","password":"s3cret","meta":{"a":1}})");
    ASSERT_TRUE(json);
    auto login = decode<Login>(*json, table);
    ASSERT_TRUE(login) << login.error().message();
    EXPECT_EQ(login->email, "a@x.org");
    EXPECT_EQ(login->password.view(), "s3cret");
    EXPECT_EQ(login->meta.at("a").as_int64(), 1);
    EXPECT_TRUE(login->tags.empty());

    auto no_password = decode<Login>(*parse_browser_json(R"({"email":"a@x.org"})"), table);
    EXPECT_EQ(no_password.error().message(), "missing field `password`");
    // In the positional form the third element belongs to `meta`, which needs an object, so an
    // empty array fails there.
    auto bad_meta = decode<Login>(*parse_browser_json(R"(["a","p",[]])"), table);
    EXPECT_EQ(bad_meta.error().message(), "invalid type: array, expected an object at `meta`");
}
