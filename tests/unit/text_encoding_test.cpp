/*
 * Checks the decoding of mail text to UTF-8 in three layers: the label lookup, decoding by a named
 * encoding, and decode_text, which picks the encoding from a byte order mark, the label or the
 * UTF-8 default. Bad input never fails there; it turns into U+FFFD, so the result is valid UTF-8
 * whatever the bytes were.
 */
#include "core/text_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace km = keldmarch_mail;
using namespace std::string_literals;

namespace {

struct DecodeCase {
    const char* what;
    std::string bytes;
    // No label and an empty label are separate cases, though both end up as UTF-8.
    std::optional<std::string> label;
    std::string text;  // UTF-8
};

TEST(DecodeText, Table) {
    // A byte order mark beats the label and is dropped from the text. Rows with the s suffix need
    // it, since a plain literal would end at its first NUL. In UTF-16 a lone surrogate and a
    // leftover odd byte each give one U+FFFD, and the "h" between them survives. The
    // x-user-defined bytes from 0x80 up map to U+F780 onwards, so 0xFF gives U+F7FF. A label of
    // the replacement encoding turns any non-empty input into a single U+FFFD, but leaves empty
    // input empty.
    const std::vector<DecodeCase> cases = {
        {"no label is UTF-8", "h\xC3\xA9llo", std::nullopt, "h\xC3\xA9llo"},
        {"unknown label is UTF-8", "h\xC3\xA9", "klingon", "h\xC3\xA9"},
        {"empty label is UTF-8", "h\xC3\xA9", "", "h\xC3\xA9"},
        {"UTF-8 BOM dropped", "\xEF\xBB\xBFhi", std::nullopt, "hi"},
        {"UTF-8 BOM wins over the label", "\xEF\xBB\xBF\xC3\xA9", "latin1", "\xC3\xA9"},
        {"UTF-16LE BOM", "\xFF\xFEh\0i\0"s, std::nullopt, "hi"},
        {"UTF-16LE BOM over a UTF-8 label", "\xFF\xFEh\0i\0"s, "utf-8", "hi"},
        {"UTF-16BE BOM", "\xFE\xFF\0h\0i"s, "iso-8859-1", "hi"},
        {"UTF-16LE label", "h\0\xAC\x20"s, "utf-16", "h\xE2\x82\xAC"},
        {"UTF-16BE label, surrogate pair", "\xD8\x3D\xDE\x00"s, "UTF-16BE", "\xF0\x9F\x98\x80"},
        {"UTF-16 lone surrogate and odd byte", "\x00\xD8h\0!"s, "utf-16le",
         "\xEF\xBF\xBDh\xEF\xBF\xBD"},
        {"iso-8859-1 is windows-1252", "caf\xE9 \x80\x81\x9F", "iso-8859-1",
         "caf\xC3\xA9 \xE2\x82\xAC\xC2\x81\xC5\xB8"},
        {"latin1", "\xE9", "latin1", "\xC3\xA9"},
        {"ascii is windows-1252", "\x93q\x94", "ascii", "\xE2\x80\x9Cq\xE2\x80\x9D"},
        {"us-ascii", "\xA0", "us-ascii", "\xC2\xA0"},
        {"label case and blanks", "\xE9", " \tISO-8859-1\r\n", "\xC3\xA9"},
        {"windows-1251 through ICU", "\xCF\xF0\xE8", "cp1251", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"ISO-8859-2", "\xB1", "latin2", "\xC4\x85"},
        {"KOI8-R", "\xF0", "koi8-r", "\xD0\x9F"},
        {"Shift_JIS", "\x82\xA0", "sjis", "\xE3\x81\x82"},
        {"EUC-JP", "\xA4\xA2", "euc-jp", "\xE3\x81\x82"},
        {"ISO-2022-JP", "\x1B$B$\"\x1B(B", "iso-2022-jp", "\xE3\x81\x82"},
        {"GBK", "\xC4\xE3", "gb2312", "\xE4\xBD\xA0"},
        {"gb18030 four bytes", "\x81\x30\x81\x30", "gb18030", "\xC2\x80"},
        {"Big5", "\xA4\x40", "big5", "\xE4\xB8\x80"},
        {"EUC-KR", "\xB0\xA1", "korean", "\xEA\xB0\x80"},
        {"unassigned byte", "a\xC1z", "iso-8859-8", "a\xEF\xBF\xBDz"},
        {"latin10 is no label", "\xA4\xAA\x80", "latin10", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ISO-8859-16", "\xA4\xAA\x80\xFF", "iso-8859-16", "\xE2\x82\xAC\xC8\x98\xC2\x80\xC3\xBF"},
        {"malformed Shift_JIS", "\x82", "shift_jis", "\xEF\xBF\xBD"},
        {"x-user-defined", "a\x80\xFF", "x-user-defined", "a\xEF\x9E\x80\xEF\x9F\xBF"},
        {"replacement", "anything", "iso-2022-kr", "\xEF\xBF\xBD"},
        {"replacement of nothing", "", "hz-gb-2312", ""},
        {"empty", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto got = km::decode_text(c.bytes, c.label);
        EXPECT_EQ(got, c.text) << c.what;
        EXPECT_TRUE(km::valid_utf8(got)) << c.what;
    }
}

// Malformed UTF-8 as the Encoding Standard decodes it: each maximal part of
// a sequence that cannot be completed is one U+FFFD.
TEST(DecodeText, MalformedUtf8BecomesOneReplacementPerMaximalPart) {
    const std::string r = "\xEF\xBF\xBD";
    // What counts is how far a sequence could still have become valid. F0 9F 98 is a good start of
    // four bytes, so cut off by "A" it is one U+FFFD. E0 must be followed by A0 to BF, so in E0 80
    // 80 the lead fails alone and each 80 is a further error: three in all. Some literals are
    // split because a hex escape takes every hex digit after it, and "\xBFb" would swallow the
    // "b".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x80", r},
        {"a\xBF\xBF"
         "b",
         "a" + r + r + "b"},
        {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
        {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xF0\x9F\x98"
         "A",
         r + "A"},        // truncated, then ASCII
        {"\xE2\x82", r},  // truncated at the end
        {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
        {"\xF5\xFF", r + r},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"12345678\xC3\xA9"
         "12345678",
         "12345678\xC3\xA9"
         "12345678"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(km::decode_text(bytes, std::nullopt), text);
}

// Labels ignore ASCII case, and many name a wider encoding than they say: the Latin-1 and ASCII
// labels all mean windows-1252, and a bare "utf-16" means little-endian.
TEST(EncodingForLabel, NamesTheEncodingOfEveryKindOfLabel) {
    EXPECT_EQ(km::encoding_for_label("utf8"), "UTF-8");
    EXPECT_EQ(km::encoding_for_label("Unicode-1-1-UTF-8"), "UTF-8");
    EXPECT_EQ(km::encoding_for_label("latin1"), "windows-1252");
    EXPECT_EQ(km::encoding_for_label("ascii"), "windows-1252");
    EXPECT_EQ(km::encoding_for_label("us-ascii"), "windows-1252");
    EXPECT_EQ(km::encoding_for_label("iso-8859-1"), "windows-1252");
    EXPECT_EQ(km::encoding_for_label("iso-8859-9"), "windows-1254");
    EXPECT_EQ(km::encoding_for_label("tis-620"), "windows-874");
    EXPECT_EQ(km::encoding_for_label("utf-16"), "UTF-16LE");
    // A known label whose encoding is "replacement", which differs from no match at all:
    // decode_text treats an unknown label as UTF-8 but answers this kind with U+FFFD.
    EXPECT_EQ(km::encoding_for_label("iso-2022-cn"), "replacement");
    EXPECT_EQ(km::encoding_for_label("x-mac-ukrainian"), "x-mac-cyrillic");
    EXPECT_EQ(km::encoding_for_label("utf-7"), std::nullopt);
    EXPECT_EQ(km::encoding_for_label("utf-32"), std::nullopt);
    // Blanks are ignored around a label, as the decoding table shows, but not inside it.
    EXPECT_EQ(km::encoding_for_label("latin 1"), std::nullopt);
    EXPECT_EQ(km::encoding_for_label("\xC3\xA9"), std::nullopt);
}

// Every legacy encoding of the Standard decodes ASCII as itself and a high
// byte to one character (or U+FFFD): so each has a converter behind it.
TEST(DecodeIn, EveryEncodingOfTheStandardDecodes) {
    // These encodings use one byte per character, so 0xE0 by itself has to give a whole character.
    for (const char* encoding :
         {"IBM866",       "ISO-8859-2",   "ISO-8859-3",    "ISO-8859-4",   "ISO-8859-5",
          "ISO-8859-6",   "ISO-8859-7",   "ISO-8859-8",    "ISO-8859-8-I", "ISO-8859-10",
          "ISO-8859-13",  "ISO-8859-14",  "ISO-8859-15",   "ISO-8859-16",  "KOI8-R",
          "KOI8-U",       "macintosh",    "windows-874",   "windows-1250", "windows-1251",
          "windows-1252", "windows-1253", "windows-1254",  "windows-1255", "windows-1256",
          "windows-1257", "windows-1258", "x-mac-cyrillic"}) {
        const auto text = km::decode_in("Az \xE0", encoding);
        EXPECT_TRUE(text.starts_with("Az ")) << encoding;
        // "Az " takes three bytes, so a longer text means that the high byte was not silently
        // dropped.
        EXPECT_GT(text.size(), 3u) << encoding;
        EXPECT_NE(text, "Az \xEF\xBF\xBD") << encoding << " has no converter";
    }
    // In the multi-byte encodings 0xE0 alone is no complete character, so these are probed with
    // ASCII only.
    for (const char* encoding :
         {"GBK", "gb18030", "Big5", "EUC-JP", "ISO-2022-JP", "Shift_JIS", "EUC-KR"}) {
        EXPECT_EQ(km::decode_in("plain ascii", encoding), "plain ascii") << encoding;
    }
}

}  // namespace
