/*
 * Checks the JSON writer and two helpers that work on the same values. write_json gives compact
 * text with object names in byte order, whatever order they were inserted in. json_text_size must
 * agree with the length of that text, and wipe_strings is judged by writing the value out
 * afterwards. Where a literal would be too long, the tests build the expected text next to the
 * input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

using keldmarch_mail::write_json;

TEST(JsonWrite, SortsKeysAtEveryDepthAndWritesCompactly) {
    // Both the outer object and the one inside the array are given out of order. Sorting applies
    // to object names; array elements keep their places.
    auto v = boost::json::parse(R"({"z":1,"a":{"y":[{"b":2,"a":1}],"x":null},"m":"t"})");
    EXPECT_EQ(write_json(v), R"({"a":{"x":null,"y":[{"a":1,"b":2}]},"m":"t","z":1})");
}

TEST(JsonWrite, KeepsUtf8AndEscapesControlCharacters) {
    keldmarch_mail::Json v =
        keldmarch_mail::JsonObject{{"e", "caf\xc3\xa9 \xe2\x80\x99 \"q\" \\ \n\t\x01"}};
    EXPECT_EQ(write_json(v), "{\"e\":\"caf\xc3\xa9 \xe2\x80\x99 \\\"q\\\" \\\\ \\n\\t\\u0001\"}");
}

TEST(JsonWrite, Numbers) {
    // 18446744073709551615 does not fit a signed 64-bit integer, so the writer must handle
    // unsigned values separately.
    auto v = boost::json::parse(R"([0,-1,18446744073709551615,1.5,true,false])");
    EXPECT_EQ(write_json(v), "[0,-1,18446744073709551615,1.5,true,false]");
}

TEST(JsonWrite, KeysSortByBytes) {
    // The byte order is B (0x42), a (0x61), b (0x62), then the two-byte letter starting with 0xC3:
    // no case folding, and bytes from 0x80 up count as unsigned.
    auto v = boost::json::parse(R"({"b":1,"B":2,"\u00e9":3,"a":4})");
    EXPECT_EQ(write_json(v), "{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}");

    // Names that share their first eight bytes or end early, a NUL among
    // them, compare on every byte: the order is that of std::string.
    const std::vector<std::string> names = {"abcdefghZ",
                                            "abcdefghA",
                                            "abcdefgh",
                                            "ab",
                                            std::string("ab\0", 3),
                                            std::string("ab\0c", 4),
                                            "abcdefghij",
                                            "\xc3\xa9",
                                            "\xff",
                                            "",
                                            "Z",
                                            "abcdefgi",
                                            "abcdefg"};
    keldmarch_mail::JsonObject object;
    // Each value is the index of its name in the unsorted list, so the output shows that values
    // moved together with their names.
    for (std::size_t i = 0; i < names.size(); ++i) object[names[i]] = i;
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::string expected = "{";
    for (const auto& name : sorted) {
        // The text starts as "{", so a size above 1 means a member is already there and a comma is
        // due.
        if (expected.size() > 1) expected += ",";
        // The name goes through the writer as well, so the NUL in "ab\0" is escaped the same way
        // on both sides.
        expected += write_json(keldmarch_mail::Json(name)) + ":";
        // Recovers the value stored above: the names are distinct, so the position found is the
        // index used. The empty name sorts first and carries 9.
        expected += std::to_string(std::find(names.begin(), names.end(), name) - names.begin());
    }
    expected += "}";
    EXPECT_EQ(write_json(object), expected);
}

// The writer scans sixteen, then eight bytes at a time; every character that needs an
// escape must be found at each offset of such a block, beside bytes that
// need none (0x1F/0x20, 0x7F and bytes from 0x80 up sit on the edges).
TEST(JsonWrite, EscapesAtEveryOffsetOfALongString) {
    const std::vector<std::pair<char, std::string>> escapes = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"},     {'\t', "\\t"},       {'\b', "\\b"},
        {'\f', "\\f"}, {'\r', "\\r"},  {'\0', "\\u0000"}, {'\x1f', "\\u001f"}, {'\x01', "\\u0001"}};
    // '!' and '#' are the neighbours of the quote, '[' and ']' those of the backslash, so a range
    // test that is off by one would show up here.
    const std::string plain = " ~\x7f\x80\xff!#[]az09";  // needs no escape
    for (const auto& [raw, escaped] : escapes) {
        // The lengths lie on and beside multiples of eight, so both block sizes and the leftover
        // bytes after them are exercised.
        for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 31u, 32u, 33u, 40u}) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text, expected = "\"";
                for (std::size_t i = 0; i < length; ++i) {
                    if (i == at) {
                        text.push_back(raw);
                        expected += escaped;
                    } else {
                        // The 13 plain characters repeat in turn; 13 shares no factor with 8 or
                        // 16, so in longer strings they shift position from block to block.
                        text.push_back(plain[i % plain.size()]);
                        expected.push_back(plain[i % plain.size()]);
                    }
                }
                expected += "\"";
                EXPECT_EQ(write_json(keldmarch_mail::Json(keldmarch_mail::JsonString(text))),
                          expected)
                    << "escape of byte " << static_cast<int>(static_cast<unsigned char>(raw))
                    << " at " << at << " of " << length;
            }
        }
    }
}

TEST(JsonWrite, SortsObjectsLargerThanTheStackBuffer) {
    keldmarch_mail::JsonObject object;
    std::string expected = "{";
    // Inserted from 1099 down to 1000, so insertion order is the reverse of the expected one. All
    // names have four digits, which makes byte order equal numeric order.
    for (int i = 99; i >= 0; --i) object[std::to_string(1000 + i)] = i;
    for (int i = 0; i < 100; ++i)
        expected += (i ? ",\"" : "\"") + std::to_string(1000 + i) + "\":" + std::to_string(i);
    expected += "}";
    EXPECT_EQ(write_json(object), expected);
}

TEST(JsonTextSize, IsTheSizeOfTheWrittenText) {
    // Used below as both a name and a value, so each byte's escaped length is counted in both
    // places.
    std::string every_byte;
    for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
    // Covers the integer limits, exponents, empty containers and an empty name. JSON has no
    // notation for infinity and NaN; comparing with write_json itself means the test need not fix
    // how they are spelled.
    std::vector<keldmarch_mail::Json> values = {
        boost::json::parse(R"({"z":1,"a":{"y":[{"b":2,"a":1}],"x":null},"m":"t"})"),
        boost::json::parse(
            R"([0,-1,18446744073709551615,-9223372036854775808,1.5,1e300,-2.5e-300])"),
        boost::json::parse(R"([true,false,null,[],{},[[]],{"":{}},""])"),
        keldmarch_mail::JsonObject{{every_byte, every_byte},
                                   {R"("\)"
                                    "\n",
                                    "\x1f\x7f"}},
        keldmarch_mail::Json(std::numeric_limits<double>::infinity()),
        keldmarch_mail::Json(std::numeric_limits<double>::quiet_NaN()),
        keldmarch_mail::Json(0.1),
    };
    for (const auto& v : values)
        EXPECT_EQ(keldmarch_mail::json_text_size(v), write_json(v).size()) << write_json(v);
}

TEST(WipeStrings, EmptiesEveryStringAtEveryDepth) {
    keldmarch_mail::Json body = boost::json::parse(
        R"({"password":"hunter2hunter2","list":["a",{"x":"y"}],"n":1,"b":true})");
    // Works in place: string values become empty at each level, while names, numbers, booleans and
    // the structure stay.
    keldmarch_mail::wipe_strings(body);
    EXPECT_EQ(write_json(body), R"({"b":true,"list":["",{"x":""}],"n":1,"password":""})");
}
