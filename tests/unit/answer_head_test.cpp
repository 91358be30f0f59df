/*
 * Checks the text that write_answer_head produces: status line, fields, length and connection
 * line, then the blank line that ends the head. with_fields builds the answers and head_of runs
 * the writer on them, so a test gets either the finished head to compare byte for byte or the
 * exception the writer threw. The body is not part of the expected text; it shows only through its
 * length.
 */
#include "core/http/answer_head.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace keldmarch_mail {
namespace {

Answer with_fields(unsigned status, std::initializer_list<Headers::Field> fields,
                   std::string body = "") {
    Answer answer;
    answer.status = status;
    for (const auto& f : fields) answer.headers.add(f.name, f.value);
    answer.body = std::move(body);
    return answer;
}

std::string head_of(const Answer& answer, unsigned version = 11, bool keep_alive = true) {
    // This text must be gone afterwards: the exact comparisons fail if the writer appends to the
    // string instead of replacing its content.
    std::string out = "left over from the previous answer";
    write_answer_head(out, answer, version, keep_alive);
    return out;
}

TEST(AnswerHeadTest, WritesStatusLineFieldsLengthAndConnection) {
    struct Case {
        Answer answer;
        unsigned version;
        bool keep_alive;
        std::string expected;
    };
    // The connection line appears where the wish differs from the version's default: version 11
    // writes it for close, version 10 for keep-alive. A length of 0 is written for 400 and 299,
    // but 101, 204 and 304 get no length line at all.
    const Case cases[] = {
        {Answer::empty(204), 11, true, "HTTP/1.1 204 No Content\r\n\r\n"},
        {Answer::empty(304), 11, false, "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"},
        {with_fields(200, {{"x-a", "1"}, {"X-B", "2"}}, "hello"), 11, true,
         "HTTP/1.1 200 OK\r\nx-a: 1\r\nX-B: 2\r\nContent-Length: 5\r\n\r\n"},
        // An empty body still has its length; the server's own fields are left out.
        {with_fields(
             404,
             {{"Content-Length", "99"}, {"connection", "x"}, {"Transfer-Encoding", "chunked"}}),
         11, true, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        // Values are sent without surrounding spaces and tabs.
        {with_fields(403, {{"x-pad", " \t v a \t"}, {"x-blank", "  "}}), 10, true,
         "HTTP/1.0 403 Forbidden\r\nx-pad: v a\r\nx-blank: \r\nContent-Length: 0\r\n"
         "Connection: keep-alive\r\n\r\n"},
        {Answer::empty(400), 10, false, "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
        {Answer::empty(101), 11, true, "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
        {Answer::empty(299), 11, true,
         "HTTP/1.1 299 <unknown-status>\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(head_of(c.answer, c.version, c.keep_alive), c.expected) << c.expected;
}

TEST(AnswerHeadTest, RefusesWhatCannotBeSent) {
    EXPECT_THROW(head_of(Answer::empty(1000)), std::invalid_argument);
    for (const char* name : {"", "bad name", "x:y", "caf\xc3\xa9"})
        EXPECT_THROW(head_of(with_fields(200, {{name, "v"}})), std::invalid_argument) << name;
    // The explicit length 3 keeps the zero byte in the string; built from the literal alone, it
    // would end after the "a".
    for (const std::string& value :
         {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)})
        EXPECT_THROW(head_of(with_fields(200, {{"x-v", value}})), std::invalid_argument);
    // A bad value in a field the server replaces is still refused.
    EXPECT_THROW(head_of(with_fields(200, {{"connection", "a\nb"}})), std::invalid_argument);
    // The limit is pinned from both sides: under this name 65534 bytes of value throw and 65533
    // pass. The type differs from the one for malformed input, so a caller can tell the two apart.
    EXPECT_THROW(head_of(with_fields(200, {{"x-big", std::string(65534, 'v')}})),
                 std::length_error);
    EXPECT_NO_THROW(head_of(with_fields(200, {{"x-big", std::string(65533, 'v')}})));
}

// Names and values are checked several bytes at a time: a bad byte is found
// at every position of names and values of every length around those widths,
// and the bytes next to the bad ones pass.
TEST(AnswerHeadTest, FindsABadByteAtEveryPosition) {
    const std::string name_bytes = "abc-XYZ09!#$%&'*+.^_`|~";
    // Holds the neighbours of the refused bytes: 0x0b follows the line feed, and 0x0c and 0x0e
    // stand on either side of the carriage return.
    const std::string value_bytes = "v a\t\x80\xff;'=\x0b\x0c\x0e\x01\x7f";
    for (std::size_t length = 1; length <= 40; ++length) {
        std::string name, value;
        for (std::size_t i = 0; i < length; ++i) {
            name.push_back(name_bytes[i % name_bytes.size()]);
            value.push_back(value_bytes[i % value_bytes.size()]);
        }
        EXPECT_NO_THROW(head_of(with_fields(200, {{name, value}}))) << length;
        for (std::size_t at = 0; at < length; ++at) {
            for (const char bad : {' ', ':', '\x7f', '\xe9'}) {
                std::string broken = name;
                // One byte of a string that passed just above is replaced, so a throw can only
                // come from that byte at that position.
                broken[at] = bad;
                EXPECT_THROW(head_of(with_fields(200, {{broken, "v"}})), std::invalid_argument)
                    << length << " " << at;
            }
            for (const char bad : {'\r', '\n', '\0'}) {
                std::string broken = value;
                // At the first and last position this also shows that line ends are refused and
                // not trimmed away like spaces and tabs.
                broken[at] = bad;
                EXPECT_THROW(head_of(with_fields(200, {{"x-v", broken}})), std::invalid_argument)
                    << length << " " << at;
            }
        }
    }
}

}  // namespace
}  // namespace keldmarch_mail
