/*
 * Checks how a multipart/form-data body is cut into parts, how media types and boundaries are
 * judged, and how a request without a usable form is refused. Most bodies go through read_all,
 * which drives the reader in the order a caller would: next for a part's headers, content for its
 * bytes, failed once next has returned false. Other reader tests make those calls by hand, where
 * skipped content, repeated calls or the address of a view matter. The last test enters through a
 * whole request instead.
 */
#include "core/http/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/http/multipart_body.hpp"

namespace km = keldmarch_mail;
using namespace std::string_literals;

namespace {

// What the reader made of a form: one line per part ("name|file|type|content",
// "-" for an absent file name or type, "?" for content that could not be read)
// and how it ended.
struct Read {
    std::vector<std::string> parts;
    bool failed = false;
};

// Name, file name, type and content are copied into strings, so the result stays valid after the
// body is gone. The default boundary is the one the table's bodies are written for; the
// OtherBoundary case fails because of it.
Read read_all(std::string_view body, std::string_view boundary = "XyZ") {
    km::MultipartReader form(body, boundary);
    Read out;
    km::MultipartPart part;
    // Content has to be asked for before the next call, which moves on to the following part. A
    // part whose content cannot be read still leaves a line: in MissingFinalBoundary the headers
    // are complete, so "to|-|-|?" is recorded, and only the following next returns false.
    while (form.next(part)) {
        const auto content = form.content();
        std::string line(part.name);
        line += '|';
        line += part.file_name ? std::string(*part.file_name) : "-";
        line += '|';
        // A Content-Type header that does not parse looks the same as an absent one: "no-slash"
        // gives "a|-|-|v" and does not fail the form.
        line += part.content_type ? part.content_type->text() : "-";
        line += '|';
        // Empty content leaves nothing after the last bar, which keeps it apart from the "?" of
        // unreadable content.
        line += content ? std::string(*content) : "?";
        out.parts.push_back(line);
    }
    // next returns false both at the closing delimiter and on an error, so this flag is what tells
    // a finished form from a broken one.
    out.failed = form.failed();
    return out;
}

struct FormCase {
    const char* name;
    // A std::string rather than a C string, since a body may hold NUL bytes.
    // BinaryContentKeptByteForByte needs the s suffix on its literals; without it the text would
    // end at the first NUL.
    std::string body;
    std::vector<std::string> parts;
    bool failed;
};

class MultipartForms : public testing::TestWithParam<FormCase> {};

TEST_P(MultipartForms, ReadPartByPart) {
    const auto& c = GetParam();
    const auto got = read_all(c.body);
    EXPECT_EQ(got.parts, c.parts);
    EXPECT_EQ(got.failed, c.failed);
}

// Ends without a line break because the CRLF before a delimiter belongs to the delimiter, not to
// the content. Each case therefore adds its own ending, right or wrong.
const std::string to_part = "Content-Disposition: form-data; name=\"to\"\r\n\r\na@example.test";

// Failing cases differ in what is left before the failure: no line when the headers are bad, a "?"
// line when the content has no proper end, a full line when the body stops after a later
// delimiter. In ContentHoldingCrLfAndLookalikes three CRLFs follow "--Xy"; the last belongs to the
// delimiter, so two stay in the content. The lambda makes the name field part of the test name, so
// names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MultipartForms,
    testing::Values(
        FormCase{
            "OnePart", "--XyZ\r\n" + to_part + "\r\n--XyZ--\r\n", {"to|-|-|a@example.test"}, false},
        FormCase{"NoPartsAtAll", "--XyZ--\r\n", {}, false},
        FormCase{"CloseDelimiterWithoutCrlfAndEpilogue",
                 "--XyZ\r\n" + to_part + "\r\n--XyZ--garbage\r\n--XyZ\r\nnot read",
                 {"to|-|-|a@example.test"},
                 false},
        FormCase{"PreambleIsSkipped",
                 "ignored text\r\n--XyZ\r\n" + to_part + "\r\n--XyZ--",
                 {"to|-|-|a@example.test"},
                 false},
        FormCase{"PaddingAfterDelimiter",
                 "--XyZ \t\r\n" + to_part + "\r\n--XyZ\t\r\n" + to_part + "\r\n--XyZ--",
                 {"to|-|-|a@example.test", "to|-|-|a@example.test"},
                 false},
        FormCase{
            "FileWithTypeAndEmptyContent",
            "--XyZ\r\ncontent-disposition: form-data; name=attachments; "
            "filename=\"C:\\Users\\me\\a b.txt\"\r\nContent-Type: Image/PNG\r\n\r\n\r\n--XyZ--",
            {"attachments|C:\\Users\\me\\a b.txt|image/png|"},
            false},
        FormCase{"ContentHoldingCrLfAndLookalikes",
                 "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n"
                 "line\r\n-XyZ\r\n--Xy\r\n\r\n\r\n--XyZ--",
                 {"t|-|-|line\r\n-XyZ\r\n--Xy\r\n\r\n"},
                 false},
        FormCase{"ContentHoldingBareLfDelimiter",
                 "--XyZ\r\n" + to_part + "\n--XyZ\r\nmore\r\n--XyZ--",
                 {"to|-|-|a@example.test\n--XyZ\r\nmore"},
                 false},
        FormCase{"BinaryContentKeptByteForByte",
                 "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\0\r\xFF-\r\n-"s
                 "\r\n--XyZ--",
                 {"f|-|-|\0\r\xFF-\r\n-"s},
                 false},
        FormCase{"PartWithoutHeaders", "--XyZ\r\n\r\nvalue\r\n--XyZ--", {"|-|-|value"}, false},
        FormCase{"FirstOfRepeatedHeadersAndParameters",
                 "--XyZ\r\nContent-Disposition: form-data; NAME=\"a\"; name=\"b\"; filename=x; "
                 "filename=y\r\nContent-Disposition: form-data; name=\"c\"\r\nContent-Type: "
                 "text/plain; charset=\"utf-8\"\r\nContent-Type: image/png\r\n\r\nv\r\n--XyZ--",
                 {"a|x|text/plain; charset=utf-8|v"},
                 false},
        FormCase{"UnclosedQuoteEndsTheParameters",
                 "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; "
                 "filename=\"open\r\n\r\nv\r\n--XyZ--",
                 {"a|-|-|v"},
                 false},
        FormCase{"UnparsableContentTypeIsNone",
                 "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type: "
                 "no-slash\r\n\r\nv\r\n--XyZ--",
                 {"a|-|-|v"},
                 false},
        FormCase{"MissingFinalBoundary", "--XyZ\r\n" + to_part + "\r\n", {"to|-|-|?"}, true},
        FormCase{"BodyEndsAfterDelimiterLine",
                 "--XyZ\r\n" + to_part + "\r\n--XyZ\r\n",
                 {"to|-|-|a@example.test"},
                 true},
        FormCase{"BodyEndsInsideHeaders", "--XyZ\r\nContent-Disposition: form-data", {}, true},
        FormCase{"DelimiterFollowedByText",
                 "--XyZ\r\n" + to_part + "\r\n--XyZz\r\n\r\nv\r\n--XyZ--",
                 {"to|-|-|?"},
                 true},
        FormCase{"BareLfAfterDelimiter", "--XyZ\n" + to_part + "\r\n--XyZ--", {}, true},
        FormCase{"BareLfEndsHeaderLines",
                 "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\n\nv\r\n--XyZ--",
                 {},
                 true},
        FormCase{"HeaderWithoutColon", "--XyZ\r\nnot a header\r\n\r\nv\r\n--XyZ--", {}, true},
        FormCase{"FoldedHeaderLine",
                 "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nv\r\n--XyZ--",
                 {},
                 true},
        FormCase{"NoDelimiterAnywhere", "just text", {}, true}, FormCase{"EmptyBody", "", {}, true},
        FormCase{"OtherBoundary", "--Other\r\n" + to_part + "\r\n--Other--", {}, true}),
    [](const auto& info) { return info.param.name; });

TEST(MultipartReader, SkipsContentNotAskedForAndGivesTheSameViewTwice) {
    const std::string body = "--XyZ\r\n" + to_part + "\r\n--XyZ\r\n" +
                             "Content-Disposition: form-data; name=\"cc\"\r\n\r\nb@example.test" +
                             "\r\n--XyZ--";
    km::MultipartReader form(body, "XyZ");
    km::MultipartPart part;
    ASSERT_TRUE(form.next(part));
    EXPECT_EQ(part.name, "to");
    ASSERT_TRUE(form.next(part));  // the content of "to" is skipped
    EXPECT_EQ(part.name, "cc");
    const auto first = form.content();
    const auto second = form.content();
    // Both results are dereferenced below, so the test has to stop here if either is missing.
    ASSERT_TRUE(first && second);
    // Equal addresses show that asking again neither moves the reader on nor builds a new buffer.
    EXPECT_EQ(first->data(), second->data());
    EXPECT_EQ(*first, "b@example.test");
    EXPECT_EQ(first->data(), body.data() + body.find("b@example.test"));  // a view, no copy
    EXPECT_FALSE(form.next(part));
    EXPECT_FALSE(form.failed());
    EXPECT_FALSE(form.next(part));  // stays at the end
}

TEST(MultipartReader, SkippingAnUnterminatedPartIsAReadError) {
    // The headers are complete but no delimiter follows, so the first next succeeds. The second
    // has to look for the end of the content it skips, and fails there.
    const std::string body = "--XyZ\r\n" + to_part;
    km::MultipartReader form(body, "XyZ");
    km::MultipartPart part;
    ASSERT_TRUE(form.next(part));
    EXPECT_FALSE(form.next(part));
    EXPECT_TRUE(form.failed());
    EXPECT_FALSE(form.content());
}

TEST(MultipartReader, AFormCutAtAnyByteFailsAndNeverReadsPastTheCut) {
    // As the server leaves a body that went past the request-body limit.
    const std::string body = "--XyZ\r\n" + to_part + "\r\n--XyZ\r\n" +
                             "Content-Disposition: form-data; name=\"attachments\"; "
                             "filename=\"a.bin\"\r\n\r\n0123456789\r\n--XyZ--";
    // The cut stops one byte short of the full body, so the last round ends in "--XyZ-", which
    // must not pass for a closing delimiter. The bytes after the cut are still in memory behind
    // the view; a reader that ran past its end would find the real ending and report success.
    for (std::size_t cut = 0; cut < body.size(); ++cut) {
        const auto got = read_all(std::string_view(body).substr(0, cut));
        EXPECT_TRUE(got.failed) << cut;
    }
    EXPECT_FALSE(read_all(body).failed);
}

struct MediaTypeCase {
    std::string value;
    std::optional<std::string> text;  // nothing: does not parse
};

TEST(ParseMediaType, Table) {
    // The expected text is the normal form: type, subtype and parameter names in lower case,
    // values with their case kept, quotes only where the value needs them. So "utf-8" loses its
    // quotes while a value with a space and an escaped quote keeps them. Empty parameters, as in
    // ";;" or a trailing ";", are dropped, but a name without a value makes the whole type
    // invalid.
    const std::vector<MediaTypeCase> cases = {
        {"image/png", "image/png"},
        {"  Image/PNG  ", "image/png"},
        {"text/plain; Charset=UTF-8", "text/plain; charset=UTF-8"},
        {"text/plain;charset=\"utf-8\"", "text/plain; charset=utf-8"},
        {"text/plain ; a=1 ;b=\"x y\\\"z\";", "text/plain; a=1; b=\"x y\\\"z\""},
        {"text/plain;;a=1", "text/plain; a=1"},
        {"text/plain; a", std::nullopt},
        {"text/plain; a=", std::nullopt},
        {"text/plain; a=\"open", std::nullopt},
        {"text/plain; a=\"x\\\x01\"", std::nullopt},  // a control byte even after a backslash
        {"text/plain; a=\"x\x01\"", std::nullopt},
        {"text/plain x", std::nullopt},
        {"text/", std::nullopt},
        {"/plain", std::nullopt},
        {"text", std::nullopt},
        {"te xt/plain", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = km::parse_media_type(c.value);
        // Comparing optionals makes a wrongly accepted value fail as well as a wrong text.
        EXPECT_EQ(parsed ? std::optional(parsed->text()) : std::nullopt, c.text) << c.value;
    }
    // The name is written in capitals and looked up in lower case, and an absent parameter gives
    // nothing rather than an empty value.
    const auto parsed = km::parse_media_type("multipart/form-data; BOUNDARY=abc");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->essence, "multipart/form-data");
    EXPECT_EQ(parsed->parameter("boundary"), "abc");
    EXPECT_EQ(parsed->parameter("charset"), std::nullopt);
}

TEST(MultipartBoundary, Rfc2046Characters) {
    EXPECT_TRUE(km::valid_multipart_boundary("----WebKitFormBoundary7MA4YWxkTrZu0gW"));
    // A space is allowed inside a boundary but not as its last character, as the refused "ends in
    // space " below shows.
    EXPECT_TRUE(km::valid_multipart_boundary("a'()+_,-./:=? b"));
    // The longest length allowed is 70; the next line is one over.
    EXPECT_TRUE(km::valid_multipart_boundary(std::string(70, 'x')));
    EXPECT_FALSE(km::valid_multipart_boundary(std::string(71, 'x')));
    EXPECT_FALSE(km::valid_multipart_boundary(""));
    EXPECT_FALSE(km::valid_multipart_boundary("ends in space "));
    EXPECT_FALSE(km::valid_multipart_boundary("semi;colon"));
    EXPECT_FALSE(km::valid_multipart_boundary("line\r\nbreak"));
}

TEST(MultipartBody, RefusesRequestsThatAreNoForm) {
    // Each of these gets the same answer, whether the header is missing, names another type, does
    // not parse or carries a boundary that is not allowed.
    const std::vector<std::optional<std::string>> refused = {
        std::nullopt,
        "application/json",
        "multipart/mixed; boundary=abc",
        "multipart/form-data",
        "multipart/form-data; boundary=",
        "multipart/form-data; boundary=\"\"",
        "multipart/form-data; boundary=" + std::string(71, 'x'),
        "multipart/form-data; boundary",
    };
    for (const auto& type : refused) {
        km::Request request;
        // The empty optional stands for a request with no such header at all.
        if (type) request.headers.add("content-type", *type);
        auto form = km::multipart_body(request);
        // The checks below read the error, which is there only if the call was refused.
        ASSERT_FALSE(form) << type.value_or("(none)");
        EXPECT_EQ(form.error().status, 400u);
        EXPECT_EQ(form.error().body,
                  "Failed to read the multipart/form-data body: invalid `boundary` for "
                  "`multipart/form-data` request");
        EXPECT_EQ(form.error().headers.first("content-type"), "text/plain; charset=utf-8");
    }

    km::Request request;
    // Header name and media type are in mixed case and the boundary is quoted, and the form must
    // still open. The boundary itself keeps its case and loses its quotes, to match "--XyZ" in the
    // body.
    request.headers.add("Content-Type", "Multipart/Form-Data; boundary=\"XyZ\"");
    request.body = "--XyZ\r\n" + to_part + "\r\n--XyZ--";
    auto form = km::multipart_body(request);
    ASSERT_TRUE(form);
    km::MultipartPart part;
    ASSERT_TRUE(form->next(part));
    EXPECT_EQ(part.name, "to");
}

}  // namespace
