// simdjson's DOM against the tree of parse_json: wherever JsonDom::parse
// gives a DOM, its text is the tree's text, and where the two readings could
// differ it gives nothing (so that the caller reads the tree).
#include "core/json_dom.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_document.hpp"
#include "support/json_documents.hpp"

namespace {

namespace km = keldmarch_mail;

std::string dom_text(const km::JsonDom& dom) {
    std::string out;
    km::write_json(dom.root(), out);
    return out;
}

// The DOM is given only for a document that the tree takes, with the
// tree's text. True when a DOM was given.
bool expect_dom_as_tree(const std::string& text) {
    SCOPED_TRACE(::testing::Message() << "document: " << ::testing::PrintToString(text));
    const auto dom = km::JsonDom::parse(text);
    const auto tree = km::parse_json(text);
    if (!dom) return false;
    EXPECT_TRUE(tree) << "a DOM for what the tree refuses: " << tree.error().message();
    if (tree) {
        EXPECT_EQ(dom_text(*dom), km::write_json(*tree));
    }
    return true;
}

TEST(JsonDom, DocumentsReadAsTheTree) {
    std::size_t given = 0;
    std::size_t taken = 0;
    for (const auto& text : json_documents::documents) {
        given += expect_dom_as_tree(text);
        taken += km::parse_json(text).has_value();
    }
    // Most of the documents that the tree takes get a DOM: all but those
    // with doubles of zero or out of range, and big integers.
    EXPECT_GE(given + 30, taken);
}

TEST(JsonDom, DamagedDocumentsReadAsTheTree) {
    const std::string replacements = std::string("\"\\{}[],:0-e.u \x01\x80\xc3\xed", 18);
    for (const auto& text : json_documents::documents) {
        if (text.size() > 60) continue;
        for (std::size_t cut = 0; cut < text.size(); ++cut) {
            expect_dom_as_tree(text.substr(0, cut));
            for (char c : replacements) {
                std::string damaged = text;
                damaged[cut] = c;
                expect_dom_as_tree(damaged);
            }
        }
    }
}

// Where simdjson refuses what the tree takes, or takes what the tree
// refuses, or could stand for another value: no DOM.
TEST(JsonDom, NoDomWhereTheReadingsCouldDiffer) {
    const char* const cases[] = {
        "18446744073709551616",    // beyond 64 bits: a double in the tree
        "-9223372036854775809",    // likewise
        "1e400",                   // an infinity in the tree
        "1.7976931348623159e308",  // likewise
        "0.0",                     // a double zero
        "-0.0",
        "[1,-0e0]",
        "1e-400",
        "1e-2147483648",     // refused by the tree, zero for simdjson
        "0.01e-2147483647",  // likewise
        "{\"a\":[{\"b\":0.0}]}",
        "\"\\uDC00\"",  // refused by both
        "\xEF\xBB\xBF[]",
    };
    for (const char* text : cases) EXPECT_FALSE(km::JsonDom::parse(std::string(text))) << text;
    EXPECT_TRUE(km::JsonDom::parse(std::string("[0,-0,1.5,-2e-3]")));
}

TEST(JsonDom, RepeatedMembersKeepTheirLastValue) {
    const std::string text = R"({"b":1,"a":{"x":1,"y":2,"x":[3]},"b":2,"c":null,"b":3})";
    const auto dom = km::JsonDom::parse(text);
    ASSERT_TRUE(dom);
    EXPECT_EQ(dom_text(*dom), R"({"a":{"x":[3],"y":2},"b":3,"c":null})");
    EXPECT_EQ(dom_text(*dom), km::write_json(*km::parse_json(text)));
    const auto b = km::member(dom->root(), "b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->get_int64().value(), 3);
    EXPECT_FALSE(km::member(dom->root(), "d"));
    EXPECT_FALSE(km::member(*km::member(dom->root(), "c"), "b"));
    EXPECT_EQ(km::text_of(*km::member(dom->root(), "c")), std::nullopt);

    // More members than the writer sorts on its stack, repeated ones among them.
    std::string large = "{";
    for (int i = 0; i < 100; ++i)
        large += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + ",";
    large += "\"k0\":\"last\"}";
    expect_dom_as_tree(large);
}

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// simdjson refuses one level sooner than the tree: the deepest documents
// that the tree takes go to it.
TEST(JsonDom, NoDeeperThanTheTree) {
    const std::size_t limit = km::json_document_max_depth;
    EXPECT_TRUE(expect_dom_as_tree(nested(limit - 1)));
    EXPECT_FALSE(km::JsonDom::parse(nested(limit)));
    EXPECT_TRUE(km::parse_json(nested(limit)));
    EXPECT_FALSE(km::JsonDom::parse(nested(limit + 1)));
}

// A string with room for simdjson's padding is read where it stands, one
// without is copied first: the same DOM either way.
TEST(JsonDom, ReadInPlaceOrCopied) {
    const std::string text = R"({"list":[{"id":"m1","v":"a\nb\u00e9"},{"id":"m2"}],"n":-7})";
    std::string roomy = text;
    roomy.reserve(text.size() + 4 * simdjson::SIMDJSON_PADDING);
    std::string tight = text;
    tight.shrink_to_fit();
    const auto a = km::JsonDom::parse(roomy);
    const auto b = km::JsonDom::parse(std::string_view(tight), 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(dom_text(*a), dom_text(*b));
    EXPECT_EQ(dom_text(*a), km::write_json(*km::parse_json(text)));
}

// Every DOM has a document of its own: one read after another leaves the
// first as it was.
TEST(JsonDom, EachDomHasItsOwnDocument) {
    const auto first = km::JsonDom::parse(std::string(R"({"a":"first"})"));
    const auto second = km::JsonDom::parse(std::string(R"({"a":"second","b":[1,2,3]})"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(dom_text(*first), R"({"a":"first"})");
    EXPECT_EQ(dom_text(*second), R"({"a":"second","b":[1,2,3]})");
}

}  // namespace
