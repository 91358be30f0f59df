/*
 * Holds km::parse_json to the behaviour of Boost.JSON: for the same text both must refuse, or both
 * must build the same tree. expect_as_boost makes that comparison and is fed whole, damaged,
 * deeply nested and block-shifted documents. Where Boost can't serve as the measure, the tests
 * state the result themselves: number kinds and limits, error messages, the stop scanners, and the
 * storage a tree lives in. One test runs the parser on a thread with a small stack.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_document.hpp"
#include "core/json_string_scan.hpp"
#include "support/json_documents.hpp"
#include "support/json_same.hpp"

namespace {

namespace json = boost::json;
namespace km = keldmarch_mail;

// Gives nullopt when Boost refuses the text; the overload with an error code reports this without
// throwing.
std::optional<json::value> boost_parse(std::string_view text) {
    json::parse_options options;
    // Boost stops at 32 levels by default. Without the same limit on both sides, deep documents
    // would differ for that reason alone.
    options.max_depth = km::json_document_max_depth;
    boost::system::error_code ec;
    json::value v = json::parse(text, ec, {}, options);
    if (ec) return std::nullopt;
    return v;
}

// Both refuse `text`, or both accept it with the same tree.
void expect_as_boost(std::string_view text) {
    // The document is named in each failure below, with its unprintable bytes escaped. That
    // matters because callers pass thousands of texts in loops.
    SCOPED_TRACE(::testing::Message() << "document: " << ::testing::PrintToString(text));
    const auto expected = boost_parse(text);
    const auto ours = km::parse_json(text);
    // The fatal check leaves this helper when only one side accepts, so the code below may read
    // both trees or our error. It doesn't end the calling test, which goes on with its next text.
    ASSERT_EQ(ours.has_value(), expected.has_value())
        << (ours ? "accepted what Boost refuses" : ours.error().message());
    if (!expected) {
        EXPECT_TRUE(ours.error().message().starts_with("invalid JSON: ")) << ours.error().message();
        return;
    }
    EXPECT_TRUE(json_same::same_tree(*ours, *expected))
        << "ours " << json::serialize(*ours) << " boost " << json::serialize(*expected);
}

using json_documents::documents;

TEST(JsonParse, DocumentsAsBoost) {
    for (const auto& text : documents) expect_as_boost(text);
}

// Every document cut short and every byte of it replaced by a few that
// change its meaning.
TEST(JsonParse, DamagedDocumentsAsBoost) {
    // The length is passed explicitly and must match the literal: 14 printable characters, the
    // blank among them, and 4 raw bytes make 18. Change both together.
    const std::string replacements = std::string("\"\\{}[],:0-e.u \x01\x80\xc3\xed", 18);
    for (const auto& text : documents) {
        // A text of n bytes costs 19 comparisons per byte, one for the cut and 18 for the
        // replacements, so 60 bytes already take 1140.
        if (text.size() > 60) continue;
        // Starts at 0, so the empty text is tried as well. The uncut document is left to the test
        // above.
        for (std::size_t cut = 0; cut < text.size(); ++cut) {
            expect_as_boost(std::string_view(text).substr(0, cut));
            for (char c : replacements) {
                std::string damaged = text;
                damaged[cut] = c;
                expect_as_boost(damaged);
            }
        }
    }
}

TEST(JsonParse, NumberKinds) {
    struct Case {
        const char* text;
        json::kind kind;
    };
    // A number without fraction or exponent is an int64 if it fits, else a uint64, else a double;
    // the rows stand on both sides of each border. A fraction or exponent makes a double even of a
    // whole value such as 1e2.
    const Case cases[] = {
        {"-0", json::kind::int64},
        {"9223372036854775807", json::kind::int64},
        {"9223372036854775808", json::kind::uint64},
        {"18446744073709551615", json::kind::uint64},
        {"18446744073709551616", json::kind::double_},
        {"-9223372036854775808", json::kind::int64},
        {"-9223372036854775809", json::kind::double_},
        {"1.0", json::kind::double_},
        {"1e2", json::kind::double_},
    };
    for (const auto& c : cases) {
        auto v = km::parse_json(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->kind(), c.kind) << c.text;
    }
    EXPECT_EQ(km::parse_json("-9223372036854775808")->get_int64(), INT64_MIN);
    // As an integer, minus zero loses its sign; written with a fraction it is a double and keeps
    // it.
    EXPECT_EQ(km::parse_json("-0")->get_int64(), 0);
    EXPECT_TRUE(std::signbit(km::parse_json("-0.0")->get_double()));
    // A double out of range is not an error: too large gives infinity, too small gives zero, both
    // with the sign of the text.
    EXPECT_EQ(km::parse_json("1e400")->get_double(), HUGE_VAL);
    EXPECT_EQ(km::parse_json("-1e400")->get_double(), -HUGE_VAL);
    // The sign needs a check of its own, since -0.0 == 0.0 holds.
    EXPECT_TRUE(std::signbit(km::parse_json("-1e-400")->get_double()));
    EXPECT_EQ(km::parse_json("-1e-400")->get_double(), 0.0);
    // Boost 1.81 gives NaN for these; zero is their value.
    EXPECT_EQ(km::parse_json("0e400")->get_double(), 0.0);
    EXPECT_TRUE(std::signbit(km::parse_json("-0.0e309")->get_double()));
}

// The second "a" overwrites the value in the slot of the first, so the object has two members, a
// with 3 and then b. A plain removal and append would put b first.
TEST(JsonParse, RepeatedMemberKeepsLastValueInFirstPlace) {
    auto v = km::parse_json(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(v);
    const auto& object = v->get_object();
    ASSERT_EQ(object.size(), 2u);
    EXPECT_EQ(object.begin()->key(), "a");
    EXPECT_EQ(object.begin()->value(), 3);
    EXPECT_EQ((object.begin() + 1)->key(), "b");
}

TEST(JsonParse, Errors) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The texts are compared whole, so a reworded message must be changed here too. The last row
    // marks the difference from 1e400, which is read as infinity: 2147483648 is one more than a
    // 32-bit signed integer holds, and an exponent of that size is refused.
    const Case cases[] = {
        {"", "invalid JSON: incomplete JSON"},
        {"[1,]", "invalid JSON: syntax error"},
        {"[1] x", "invalid JSON: extra data"},
        {"\"a\x01\"", "invalid JSON: control character in string"},
        {"\"\xc0\x80\"", "invalid JSON: invalid UTF-8 in string"},
        {R"("\uDC00")", "invalid JSON: lone low surrogate"},
        {R"("\uD800x")", "invalid JSON: lone high surrogate"},
        {"1e2147483648", "invalid JSON: exponent overflow"},
    };
    for (const auto& c : cases) {
        auto v = km::parse_json(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().message(), c.message);
    }
}

// Repeats the opening text depth times, then the inner text, then the closing text as often. One
// repeat may open several containers: "[{\"a\":" adds two levels.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(JsonParse, DepthLimit) {
    const std::size_t limit = km::json_document_max_depth;
    struct Case {
        std::string text;
        bool fits;
    };
    // The last two rows need an even limit. Half as many pairs then make exactly the limit, and
    // the empty array inside adds the one level too many; with an odd limit that array would still
    // fit.
    const Case cases[] = {
        {nested(limit, "[", "", "]"), true},
        {nested(limit + 1, "[", "", "]"), false},
        {nested(limit, "{\"a\":", "1", "}"), true},
        {nested(limit + 1, "{\"a\":", "1", "}"), false},
        {nested(limit / 2, "[{\"a\":", "1", "}]"), true},
        {nested(limit / 2, "[{\"a\":", "[]", "}]"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(km::parse_json(c.text).has_value(), c.fits) << c.text.size();
        expect_as_boost(c.text);
    }
    EXPECT_EQ(km::parse_json(cases[1].text).error().message(), "invalid JSON: too deep");
}

// The parser keeps the open containers on the heap: the deepest document
// parses on a thread with a small stack.
TEST(JsonParse, DeepestDocumentOnASmallStack) {
    // Both variables are static because pthread_create takes a plain function pointer, and a
    // lambda converts to one only if it captures nothing.
    static const std::string text = nested(km::json_document_max_depth, "[", "", "]");
    static bool parsed = false;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void*) -> void* {
                      std::string error;
                      auto doc = km::parse_json_document(text, {}, error);
                      parsed = doc.has_value();
                      // The tree is released here, on the same thread.
                      doc.reset();
                      return nullptr;
                  },
                  nullptr),
              0);
    // Must come before parsed is read: the join makes the thread's write visible here and ensures
    // that it has happened.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(parsed);
}

// Strings are scanned in blocks of sixteen and sixty-four bytes: an escape,
// a multi-byte character, a control character or a broken sequence must be
// found wherever it falls, and the plain runs around it kept whole.
TEST(JsonParse, StringsAtEveryBlockOffset) {
    // Valid escapes and characters of two to four bytes stand beside broken input: control
    // characters, sequences cut short, an encoded surrogate, a lone continuation byte. The last
    // entry, 0x7f, is a control character in ASCII but allowed in a JSON string.
    const std::vector<std::string> inserts = {"\\n",
                                              "\\\"",
                                              "\\\\",
                                              "\\u00e9",
                                              "\\uD83D\\uDE00",
                                              "\xc3\xa9",
                                              "\xe2\x82\xac",
                                              "\xf0\x9f\x98\x80",
                                              "\\n\xc3\xa9\\t",
                                              "\x01",
                                              "\x1f",
                                              "\xc3",
                                              "\xe2\x82",
                                              "\xf0\x9f\x98",
                                              "\xed\xa0\x80",
                                              "\x80",
                                              "\xff",
                                              "\x7f"};
    for (const auto& insert : inserts) {
        // Up to 70 bytes in front move the insert across every 16-byte border and the one at 64,
        // so multi-byte sequences also get split between two blocks.
        for (std::size_t before = 0; before <= 70; ++before) {
            for (std::size_t after : {0, 1, 14, 15, 16, 17, 47, 64, 100}) {
                const std::string text =
                    "\"" + std::string(before, 'x') + insert + std::string(after, 'y') + "\"";
                expect_as_boost(text);
                // Two copies in an array show that the first string ends exactly at its quote, and
                // they give the second yet another offset.
                expect_as_boost("[" + text + "," + text + "]");
            }
        }
    }
    // A long body with an escape every few bytes comes out whole.
    std::string body;
    std::string expected;
    for (int i = 0; i < 500; ++i) {
        // Run lengths go from 0 to 36, so blocks end at ever different places in the text; a
        // length of 0, as at i = 37, puts two escapes side by side. The letter changes with i,
        // which exposes a run that is lost or copied twice.
        const std::string run(static_cast<std::size_t>(i % 37), static_cast<char>('a' + i % 26));
        body += run + "\\n";
        expected += run + "\n";
    }
    auto v = km::parse_json("\"" + body + "\"");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get_string(), expected);
}

// The bytewise scanner is the measure for the two others. All 256 byte values are tried at 80
// positions; the 90-byte text leaves a tail shorter than sixteen bytes after the full blocks from
// each of the four starts.
TEST(JsonParse, StringStopScanners) {
    namespace scan = km::json_scan;
    for (int byte = 0; byte < 256; ++byte) {
        for (std::size_t at = 0; at < 80; ++at) {
            std::string text(90, 'a');
            text[at] = static_cast<char>(byte);
            // When the special byte lies before the start, as with at = 3 and from = 7, the
            // scanners must not see it.
            for (std::size_t from : {0, 1, 7, 15}) {
                const char* begin = text.data() + from;
                const char* end = text.data() + text.size();
                const char* expected = scan::find_string_stop_bytewise(begin, end);
                EXPECT_EQ(scan::find_string_stop_portable(begin, end), expected) << byte << at;
                EXPECT_EQ(scan::find_string_stop(begin, end), expected) << byte << at;
            }
        }
    }
}

TEST(JsonParse, TreeInTheGivenStorage) {
    // The storage pointer doesn't own the arena, so the arena is declared first and thereby
    // outlives the pointer and the tree.
    json::monotonic_resource arena;
    json::storage_ptr storage(&arena);
    // Mixes strings too long to be held inline, one of them with an escape, with nested arrays and
    // objects, so that allocations arise at several levels and all_in can find any made elsewhere.
    const std::string text =
        R"({"s":"a string longer than the inline buffer","e":"esc\naped and long enough",)"
        R"("a":[1,2.5,"x",{"k":"v"},[]],"o":{"p":{"q":[null,true]}},"n":-7})";
    auto v = km::parse_json(text, storage);
    ASSERT_TRUE(v);
    EXPECT_TRUE(json_same::all_in(*v, storage));
    EXPECT_TRUE(json_same::same_tree(*v, *boost_parse(text)));
    EXPECT_FALSE(km::parse_json("[1,", storage));
}

}  // namespace
