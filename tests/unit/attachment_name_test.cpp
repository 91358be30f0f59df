/*
 * Table tests for three helpers that turn attachment data into values fit for use: media_type
 * gives a plain lower-case type or a fallback, file_name gives the last path part or nothing, and
 * percent_segment encodes text for one URL path segment. Each table runs on its own and shares no
 * state with the others.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/helpers.hpp"

using namespace keldmarch_mail;

TEST(MediaType, Table) {
    struct Case {
        std::optional<std::string> in;
        std::string out;
    };
    const std::string fallback = "application/octet-stream";
    // Blanks around the type are trimmed, including the Unicode ones U+00A0 and U+3000, and
    // capitals are lowered. A parameter is not cut off: "text/plain; charset=utf-8" as a whole
    // becomes the fallback. Further slashes after the first are accepted, but both the part before
    // it and the part after it must be non-empty.
    const std::vector<Case> cases = {
        {std::nullopt, fallback},
        {"", fallback},
        {"   ", fallback},
        {"text/plain", "text/plain"},
        {"  image/png\t", "image/png"},
        {"\xC2\xA0image/png\xE3\x80\x80", "image/png"},
        {"Application/VND.MS-Excel", "application/vnd.ms-excel"},
        {"application/vnd.api+json", "application/vnd.api+json"},
        {"a!#$&+-.^_/b!#$&+-.^_", "a!#$&+-.^_/b!#$&+-.^_"},
        {"a/b/c", "a/b/c"},
        {"a//", "a//"},
        {"/plain", fallback},
        {"text/", fallback},
        {"/", fallback},
        {"text", fallback},
        {"text/plain; charset=utf-8", fallback},
        {"text/plain;", fallback},
        {"text /plain", fallback},
        {"text/\"plain\"", fallback},
        {"text/pl=ain", fallback},
        {"text/pl\xC3\xA4in", fallback},
        {"text/plain\r\nX-Evil: 1", fallback},
    };
    for (const auto& c : cases) {
        // The view borrows the string held in the table, which outlives the call. An absent value
        // stays distinct from an empty one.
        const std::optional<std::string_view> in =
            c.in ? std::optional<std::string_view>(*c.in) : std::nullopt;
        EXPECT_EQ(media_type(in), c.out) << c.in.value_or("(none)");
    }
}

TEST(FileName, Table) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;
    };
    // The length limit applies to what is left after the directories are cut: "dir/" plus 255
    // letters passes, 256 letters alone give nothing. Control characters, U+0085 among them, and
    // invalid UTF-8 refuse the whole name instead of being removed. The literals are split after
    // \x85 and \xA0 because the following "b" would be read as one more hex digit.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"report.pdf", "report.pdf"},
        {"  report final.pdf ", "report final.pdf"},
        {"C:\\Users\\me\\Desktop\\plan.xlsx", "plan.xlsx"},
        {"/home/me/notes.txt", "notes.txt"},
        {"../../etc/passwd", "passwd"},
        {"dir\\sub/mixed\\last.doc", "last.doc"},
        {"dir/", std::nullopt},
        {"dir\\", std::nullopt},
        {"dir/  ", std::nullopt},
        {"..", ".."},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {std::string(255, 'n'), std::string(255, 'n')},
        {std::string(256, 'n'), std::nullopt},
        {"dir/" + std::string(255, 'n'), std::string(255, 'n')},
        {"a\tb.txt", std::nullopt},
        {"a\xC2\x85"
         "b.txt",
         std::nullopt},
        {"a\xC2\xA0"
         "b.txt",
         "a\xC2\xA0"
         "b.txt"},
        {"evil\r\n.txt", std::nullopt},
        {"bad\xFF.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<std::string_view> in =
            c.in ? std::optional<std::string_view>(*c.in) : std::nullopt;
        EXPECT_EQ(file_name(in), c.out) << c.in.value_or("(none)");
    }
}

TEST(PercentSegment, Table) {
    struct Case {
        std::string in, out;
    };
    // Encoding works on bytes, with capital hex digits: the two bytes of the accented letter
    // become %C3%A9. A percent sign is encoded too, so "%e" becomes "%25e" and text that is
    // already encoded gets encoded again.
    const std::vector<Case> cases = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"},
        {"+&=;:@,'\"", "%2B%26%3D%3B%3A%40%2C%27%22"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_segment(c.in), c.out) << c.in;
}
