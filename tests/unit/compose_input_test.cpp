/*
 * Feeds compose forms, built in memory as multipart bodies or JSON requests, to the compose
 * parsers and checks the draft, the attachments or the refusal that comes back. Multipart cases
 * are lists of parts that are joined with one shared boundary and read back with the same
 * boundary; cases about cut or malformed bodies skip the joining and hand raw bytes to the parser.
 * Send mode demands certain fields, so cases about something else often use draft mode, where even
 * a form with no parts is accepted. JSON cases need no boundary, but they do need a JSON content
 * type on the request.
 */
#include "mail/compose_input.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/http/multipart_body.hpp"

namespace km = keldmarch_mail;
using namespace std::string_literals;

namespace {

// Shared by the code that writes bodies and the code that reads them, so the two must not drift
// apart. On the wire two more dashes go in front, so each delimiter line starts with six.
const std::string boundary = "----formB0undary";

// One part of a form: its header lines (each without CRLF) and content.
struct Part {
    // An empty list is allowed and gives a part with no Content-Disposition at all, which the
    // table below expects to be refused.
    std::vector<std::string> headers;
    std::string content;
};

// An empty `type` leaves the Content-Type header out rather than sending it empty, which is how
// the cases without a declared charset are made.
Part text(std::string name, std::string value, std::string type = {}) {
    Part p{{"Content-Disposition: form-data; name=\"" + name + "\""}, std::move(value)};
    if (!type.empty()) p.headers.push_back("Content-Type: " + type);
    return p;
}

// The file name goes between the quotes unescaped: a quote or line break in it would change the
// header, while a Windows path arrives with single backslashes. As with text parts, an empty
// `type` means no Content-Type header. The default field name is the one the parser collects files
// from.
Part file(std::string filename, std::string content, std::string type = "image/png",
          std::string name = "attachments") {
    Part p{{"Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\""},
           std::move(content)};
    if (!type.empty()) p.headers.push_back("Content-Type: " + type);
    return p;
}

// Each part is a delimiter line, its headers, a blank line and the content. The CRLF after the
// content belongs to the next delimiter, so content that itself ends in CRLF keeps its own. With
// no parts the result is the close delimiter alone, which still counts as a readable form, unlike
// an empty body.
std::string body_of(const std::vector<Part>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body += "--" + boundary + "\r\n";
        for (const auto& h : p.headers) body += h + "\r\n";
        body += "\r\n" + p.content + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

// Takes the finished bytes, so a test can pass a body that body_of would never produce, such as
// one cut in the middle of a part.
km::Outcome<km::ComposeForm> parse_body(const std::string& body, km::ComposeMode mode) {
    return km::parse_compose_multipart(km::MultipartReader(body, boundary), mode);
}

km::Outcome<km::ComposeForm> parse(const std::vector<Part>& parts,
                                   km::ComposeMode mode = km::ComposeMode::send) {
    return parse_body(body_of(parts), mode);
}

// Exactly the parts that send mode requires. Cases append one more part to it, so a refusal can
// only come from that addition.
std::vector<Part> minimal_send() {
    return {text("to", "a@example.test"), text("subject", "Hi"), text("text", "Hello")};
}

// Every refusal of a multipart form is expected to carry status 400, so the check sits here once.
// It is an EXPECT because ASSERT macros cannot be used in a function that returns a value; the
// message is still returned after a wrong status. The text for an accepted form equals no expected
// message, so an unexpected success shows up as a mismatch.
std::string refusal(const km::Outcome<km::ComposeForm>& got) {
    if (got) return "(accepted)";
    EXPECT_EQ(got.error().http_status, 400);
    return got.error().message;
}

TEST(ComposeMultipart, SendModeWithTheThreeRequiredParts) {
    auto got = parse(minimal_send());
    ASSERT_TRUE(got) << got.error().message;
    const auto& d = got->draft;
    EXPECT_EQ(d.to, "a@example.test");
    EXPECT_EQ(d.subject, "Hi");
    EXPECT_EQ(d.text, "Hello");
    // Fields without a part come back as empty strings, so in the draft itself an absent optional
    // field looks the same as one sent empty.
    for (const auto* empty :
         {&d.draft_id, &d.identity_email, &d.cc, &d.bcc, &d.reply, &d.forward_of})
        EXPECT_EQ(*empty, "");
    EXPECT_TRUE(d.keep_blobs.empty());
    EXPECT_TRUE(got->attachments.empty());
}

TEST(ComposeMultipart, EveryTextFieldAndFilesInFormOrder) {
    // Files stand between text fields on purpose: their order must depend only on the other files.
    // The keep_blobs value mixes both accepted notations, an object with named members and an
    // array in the order blob_id, name, media_type.
    auto got = parse(
        {text("draft_id", " d1 "), text("identity_email", "me@example.test"),
         text("to", " a@x.test,"), file("a.png", "PNG1"), text("cc", "c@x.test"),
         text("bcc", "b@x.test"), text("subject", "  Re: hi  "),
         text("text", "line 1\r\nline 2\r\n"), file("a.png", "PNG2", "text/plain"),
         text("reply", "m@x.test"), text("forward_of", "f1"),
         text("keep_blobs", R"([{"blob_id":"B1","name":"n.pdf"},["B2","m.txt","text/plain"]])")},
        km::ComposeMode::draft);
    ASSERT_TRUE(got) << got.error().message;
    const auto& d = got->draft;
    EXPECT_EQ(d.draft_id, " d1 ");  // exactly as received
    EXPECT_EQ(d.identity_email, "me@example.test");
    EXPECT_EQ(d.to, " a@x.test,");
    EXPECT_EQ(d.cc, "c@x.test");
    EXPECT_EQ(d.bcc, "b@x.test");
    EXPECT_EQ(d.subject, "  Re: hi  ");
    // The final CRLF is the user's and has to survive; only the one that introduces the next
    // delimiter is removed.
    EXPECT_EQ(d.text, "line 1\r\nline 2\r\n");
    EXPECT_EQ(d.reply, "m@x.test");
    EXPECT_EQ(d.forward_of, "f1");
    ASSERT_EQ(d.keep_blobs.size(), 2u);
    EXPECT_EQ(d.keep_blobs[0].blob_id, "B1");
    EXPECT_EQ(d.keep_blobs[0].name, "n.pdf");
    // A media type left out of the object is accepted and becomes empty. An explicit null is
    // refused, as a row of the table below shows.
    EXPECT_EQ(d.keep_blobs[0].media_type, "");
    EXPECT_EQ(d.keep_blobs[1].blob_id, "B2");
    EXPECT_EQ(d.keep_blobs[1].media_type, "text/plain");
    // Two files of the same name are both kept, in form order.
    ASSERT_EQ(got->attachments.size(), 2u);
    EXPECT_EQ(got->attachments[0].name, "a.png");
    EXPECT_EQ(got->attachments[0].media_type, "image/png");
    EXPECT_EQ(got->attachments[0].bytes, "PNG1");
    EXPECT_EQ(got->attachments[1].media_type, "text/plain");
    EXPECT_EQ(got->attachments[1].bytes, "PNG2");
}

// One form and the message expected for it. The value of `name` becomes part of the test name, so
// it must be unique in the table and hold only letters, digits and underscores.
struct RefusalCase {
    const char* name;
    std::vector<Part> parts;
    km::ComposeMode mode;
    std::string error;  // empty: accepted
};

class ComposeMultipartRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(ComposeMultipartRefusals, FirstFailureDecides) {
    const auto& c = GetParam();
    const auto got = parse(c.parts, c.mode);
    // An accepted form is turned into the empty string before refusal() is reached, which is why a
    // row with an empty `error` passes only if the form is accepted.
    EXPECT_EQ(got ? "" : refusal(got), c.error);
}

// Both lists are taken by value, so a temporary can be extended and returned. The extra parts go
// last, so the parser has already met the complete required fields when it reaches them.
std::vector<Part> with(std::vector<Part> parts, std::vector<Part> more) {
    parts.insert(parts.end(), more.begin(), more.end());
    return parts;
}

using km::ComposeMode;
const char* const unsupported = "Message form contains an unsupported field.";
const char* const duplicate = "Message form contains duplicate fields.";
const char* const unsafe_name = "Each attachment needs a safe file name.";
const char* const bad_keep = "Invalid existing attachment metadata.";

// The rows fix which refusal wins. Required fields are reported in the order to, subject, text,
// and only their presence counts: three empty parts pass here. Invalid keep_blobs metadata is
// reported ahead of an absent `to`. Field names are case-sensitive, and a repeated field is
// refused even when both copies are equal or empty. File names are measured after trimming, so 255
// letters with a blank on each side pass while 256 letters fail. A file part with an empty or
// absent file name is dropped, but one of only blanks is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ComposeMultipartRefusals,
    testing::Values(
        RefusalCase{"NoPartsDraft", {}, ComposeMode::draft, ""},
        RefusalCase{"NoPartsSend", {}, ComposeMode::send, "Enter a recipient address."},
        RefusalCase{
            "NoToNoSubject", {text("text", "x")}, ComposeMode::send, "Enter a recipient address."},
        RefusalCase{"NoSubject",
                    {text("to", "a@x.test"), text("text", "x")},
                    ComposeMode::send,
                    "Enter a subject."},
        RefusalCase{"NoText",
                    {text("to", "a@x.test"), text("subject", "s")},
                    ComposeMode::send,
                    "Enter a message."},
        RefusalCase{"EmptyRequiredPartsPass",
                    {text("to", ""), text("subject", ""), text("text", "")},
                    ComposeMode::send,
                    ""},
        RefusalCase{"NameInOtherCase", with(minimal_send(), {text("To", "a@x.test")}),
                    ComposeMode::send, unsupported},
        RefusalCase{"SubjectInOtherCase", {text("Subject", "s")}, ComposeMode::draft, unsupported},
        RefusalCase{"PartWithoutName",
                    with(minimal_send(), {Part{{"Content-Disposition: form-data"}, "x"}}),
                    ComposeMode::send, unsupported},
        RefusalCase{"PartWithoutDisposition", {Part{{}, "x"}}, ComposeMode::draft, unsupported},
        RefusalCase{"FileThenUnsupportedField",
                    {file("a.png", "x"), text("other", "y")},
                    ComposeMode::draft,
                    unsupported},
        RefusalCase{"TwoEqualSubjects", with(minimal_send(), {text("subject", "Hi")}),
                    ComposeMode::send, duplicate},
        RefusalCase{"TwoEmptyReplies",
                    {text("reply", ""), text("reply", "")},
                    ComposeMode::draft,
                    duplicate},
        RefusalCase{"TwoKeepBlobs",
                    {text("keep_blobs", "[]"), text("keep_blobs", "[]")},
                    ComposeMode::draft,
                    duplicate},
        RefusalCase{
            "FileNameOnTextPartIgnored",
            {Part{{"Content-Disposition: form-data; name=\"to\"; filename=\"x.txt\""}, "a@x.test"},
             text("subject", "s"), text("text", "t")},
            ComposeMode::send,
            ""},
        RefusalCase{"NoFileChosenIsDropped", with(minimal_send(), {file("", "", "")}),
                    ComposeMode::send, ""},
        RefusalCase{
            "FilePartWithoutFileNameIsDropped",
            with(minimal_send(),
                 {Part{{"Content-Disposition: form-data; name=\"attachments\""}, "ignored"}}),
            ComposeMode::send, ""},
        RefusalCase{"FileNameOfOnlyBlanks", {file("   ", "x")}, ComposeMode::draft, unsafe_name},
        RefusalCase{"FileNameEndingInSlash", {file("dir/", "x")}, ComposeMode::draft, unsafe_name},
        RefusalCase{"FileNameOf256Bytes",
                    {file(std::string(256, 'n'), "x")},
                    ComposeMode::draft,
                    unsafe_name},
        RefusalCase{"FileNameOf255BytesAfterTrimming",
                    {file(" " + std::string(255, 'n') + " ", "x")},
                    ComposeMode::draft,
                    ""},
        RefusalCase{"FileNameWithControlCharacter",
                    {file("a\x7F.png", "x")},
                    ComposeMode::draft,
                    unsafe_name},
        RefusalCase{"FileNameNotUtf8", {file("caf\xE9.txt", "x")}, ComposeMode::draft, unsafe_name},
        RefusalCase{"KeepBlobsBlank", {text("keep_blobs", " \t\r\n ")}, ComposeMode::draft, ""},
        RefusalCase{"KeepBlobsEmptyArray", {text("keep_blobs", "[]")}, ComposeMode::draft, ""},
        RefusalCase{"KeepBlobsExtraMember",
                    {text("keep_blobs", R"([{"blob_id":"B","name":"n","size":3}])")},
                    ComposeMode::draft,
                    ""},
        RefusalCase{"KeepBlobsNull", {text("keep_blobs", "null")}, ComposeMode::draft, bad_keep},
        RefusalCase{"KeepBlobsObject",
                    {text("keep_blobs", R"({"blob_id":"B","name":"n"})")},
                    ComposeMode::draft,
                    bad_keep},
        RefusalCase{"KeepBlobsElementWithoutName",
                    {text("keep_blobs", R"([{"blob_id":"B"}])")},
                    ComposeMode::draft,
                    bad_keep},
        RefusalCase{"KeepBlobsNullMediaType",
                    {text("keep_blobs", R"([{"blob_id":"B","name":"n","media_type":null}])")},
                    ComposeMode::draft,
                    bad_keep},
        RefusalCase{
            "KeepBlobsTrailingText", {text("keep_blobs", "[] []")}, ComposeMode::draft, bad_keep},
        RefusalCase{"KeepBlobsRepeatedMember",
                    {text("keep_blobs", R"([{"blob_id":"B","name":"n","name":"m"}])")},
                    ComposeMode::draft,
                    bad_keep},
        RefusalCase{"KeepBlobsTooManyPositional",
                    {text("keep_blobs", R"([["B","n","t","x"]])")},
                    ComposeMode::draft,
                    bad_keep},
        RefusalCase{"InvalidKeepBlobsBeforeMissingTo",
                    {text("subject", "s"), text("text", "t"), text("keep_blobs", "null")},
                    ComposeMode::send,
                    bad_keep}),
    [](const auto& info) { return info.param.name; });

TEST(ComposeMultipart, FileNamesAndMediaTypes) {
    // `filename` and `type` are what the form sends; `name` and `media_type` are what the
    // attachment must end up with.
    struct Case {
        std::string filename, type, name, media_type;
    };
    // Only the last path segment is kept, for backslashes as well as slashes, and outer blanks are
    // trimmed while inner ones stay. A media type is lowercased if it is a bare type/subtype; an
    // absent or malformed one, or one with parameters, becomes application/octet-stream, so
    // "image/png; charset=binary" does not turn into image/png.
    const std::vector<Case> cases = {
        {"C:\\Users\\me\\Documents\\report.pdf", "application/pdf", "report.pdf",
         "application/pdf"},
        {"/home/me/a.txt", "text/plain", "a.txt", "text/plain"},
        {"  spaced name.png  ", "image/png", "spaced name.png", "image/png"},
        {"a.png", "image/png; charset=binary", "a.png", "application/octet-stream"},
        {"a.png", "", "a.png", "application/octet-stream"},
        {"a.png", "not a type", "a.png", "application/octet-stream"},
        {"a.png", "IMAGE/PNG", "a.png", "image/png"},
        {"\xC3\xA9t\xC3\xA9.txt", "text/plain", "\xC3\xA9t\xC3\xA9.txt", "text/plain"},
    };
    for (const auto& c : cases) {
        auto got = parse({file(c.filename, "x", c.type)}, km::ComposeMode::draft);
        // Stops the test at a refusal, because the lines below read the parsed form and an outcome
        // that holds an error has none.
        ASSERT_TRUE(got) << c.filename << ": " << got.error().message;
        ASSERT_EQ(got->attachments.size(), 1u);
        EXPECT_EQ(got->attachments[0].name, c.name);
        EXPECT_EQ(got->attachments[0].media_type, c.media_type) << c.type;
    }
}

TEST(ComposeMultipart, TextPartsDecodedByTheirCharset) {
    struct Case {
        std::string bytes, type, text;
    };
    // A byte order mark wins over the declared charset and is removed: FF FE selects UTF-16LE
    // without any header, and EF BB BF overrides windows-1252. The label latin1 is read as
    // windows-1252, so byte 80 becomes the euro sign. An unknown label falls back to UTF-8, where
    // a lone E9 is invalid and becomes the replacement character EF BF BD. The `s` suffix on the
    // first row keeps the NUL bytes; a plain literal would end after "h".
    const std::vector<Case> cases = {
        {"\xFF\xFEh\0i\0"s, "", "hi"},
        {"caf\xE9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9"},
        {"\x80", "text/plain; charset=\"latin1\"", "\xE2\x82\xAC"},
        {"caf\xC3\xA9", "text/plain; charset=no-such-label", "caf\xC3\xA9"},
        {"caf\xE9", "", "caf\xEF\xBF\xBD"},
        {"caf\xE9", "text/plain; charset", "caf\xEF\xBF\xBD"},  // unparsable: UTF-8
        {"\xEF\xBB\xBF"
         "Hi",
         "text/plain; charset=windows-1252", "Hi"},
    };
    for (const auto& c : cases) {
        // The case bytes travel in the subject; the other two parts are there only because the
        // default send mode would refuse the form without them.
        auto got =
            parse({text("to", "a@x.test"), text("subject", c.bytes, c.type), text("text", "t")});
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->draft.subject, c.text) << c.type;
    }
}

TEST(ComposeMultipart, UnreadableFormsAndTheReadInProgress) {
    const auto form = "Could not read the message form.";
    const auto attachment = "Could not read an attachment.";
    const std::string good = body_of(minimal_send());
    // The body ends (as at the request-body limit) inside a text part, inside
    // a file part, between parts.
    const std::string with_file = body_of({text("to", "a@x.test"), file("a.bin", "0123456789")});
    // Keeps the file content up to "01234", so the body ends inside the file part. This is the one
    // cut that must be reported as an attachment failure.
    const auto cut_in_file = with_file.substr(0, with_file.find("0123456789") + 5);
    // Leaves "He" of the message text, with no delimiter after it.
    const auto cut_in_text = good.substr(0, good.find("Hello") + 2);
    const auto cut_between =
        good.substr(0, good.find("--" + boundary, 1) + 2 + boundary.size() + 2);
    struct Case {
        std::string body, error;
    };
    const std::vector<Case> cases = {
        {cut_in_file, attachment}, {cut_in_text, form},
        {cut_between, form},       {"", form},
        {"garbage", form},         {good.substr(0, good.size() - 4), form},  // no close delimiter
    };
    for (const auto& c : cases) {
        // Draft mode requires no fields, so a refusal here can only come from reading the body,
        // not from a field the cut has removed.
        const auto got = parse_body(c.body, km::ComposeMode::draft);
        EXPECT_EQ(refusal(got), c.error) << c.body;
    }
    // An unterminated part that is dropped fails the form, not the attachment.
    const std::string dropped = body_of({text("to", "a@x.test")});
    // Written out by hand because body_of would append the close delimiter. The empty file name
    // means the part's content is not wanted, yet it still has to be read to its end, and that is
    // where the failure appears.
    const auto no_file = "--" + boundary +
                         "\r\nContent-Disposition: form-data; name=\"attachments\"; "
                         "filename=\"\"\r\n\r\nunterminated";
    EXPECT_EQ(refusal(parse_body(no_file, km::ComposeMode::draft)), form);
    // A duplicate field whose second copy cannot be read: the read decides.
    const auto second_cut =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"to\"\r\n\r\nx\r\n--" +
        boundary + "\r\nContent-Disposition: form-data; name=\"to\"\r\n\r\nunterminated";
    // The first `to` is complete and the second has no delimiter after it. Getting the duplicate
    // message instead would mean that the repeated name was checked before the content was read.
    EXPECT_EQ(refusal(parse_body(second_cut, km::ComposeMode::draft)), form);
    // A complete form with the single field `to` is accepted in draft mode, so the refusals above
    // are due to how those bodies end.
    EXPECT_TRUE(parse_body(dropped, km::ComposeMode::draft));
}

TEST(ComposeMultipart, FileBytesKeptExactlyWithEmptyContentAccepted) {
    std::string binary;
    // Covers every byte value, including NUL, CR and LF, so any text decoding or line ending
    // conversion of file content would show.
    for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
    // CRLF, the dashes and all but the last letter of the boundary: a reader that matched only a
    // prefix of the delimiter would end the file here.
    binary += "\r\n--" + boundary.substr(0, boundary.size() - 1) + "\r\n";  // almost a delimiter
    auto got = parse({file("bin.dat", binary, "application/octet-stream"), file("empty.txt", "")},
                     km::ComposeMode::draft);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->attachments.size(), 2u);
    EXPECT_EQ(got->attachments[0].bytes, binary);
    // An empty file that has a name is kept as an attachment. What makes the parser drop a part is
    // the absent file name, not the absent content.
    EXPECT_EQ(got->attachments[1].bytes, "");
}

// --- the JSON body -------------------------------------------------------------

km::Request json_request(std::string body) {
    km::Request r;
    r.method = "POST";
    // Without this header the body would not be looked at as JSON; the last check on refused
    // bodies shows that another type gives 415.
    r.headers.add("content-type", "application/json");
    r.body = std::move(body);
    return r;
}

// Only to, subject and text are required. Unknown members are ignored both at the top level
// (`extra`) and inside a keep_blobs element (`other`), and the spaces around the subject are kept.
TEST(DraftBody, RequiredOptionalAndIgnoredMembers) {
    auto got = km::draft_body(json_request(
        R"({"to":"a@x.test","subject":" s ","text":"t","extra":1,"keep_blobs":[{"blob_id":"B","name":"n","other":true}]})"));
    ASSERT_TRUE(got) << got.error().body;
    EXPECT_EQ(got->to, "a@x.test");
    EXPECT_EQ(got->subject, " s ");
    EXPECT_EQ(got->cc, "");
    EXPECT_EQ(got->draft_id, "");
    ASSERT_EQ(got->keep_blobs.size(), 1u);
    EXPECT_EQ(got->keep_blobs[0].blob_id, "B");
    EXPECT_EQ(got->keep_blobs[0].media_type, "");
}

TEST(DraftBody, PositionalForm) {
    // A JSON array is read by position. Seven elements are enough, since reply, forward_of and
    // keep_blobs follow the last required one. The checks pin draft_id to index 0, identity_email
    // to 1 and text to 6; the longer array below adds forward_of at 8 and keep_blobs at 9.
    // Reordering the fields of the draft would therefore change what existing arrays mean.
    auto got = km::draft_body(json_request(R"(["d","me@x.test","a@x.test","","","s","t"])"));
    ASSERT_TRUE(got) << got.error().body;
    EXPECT_EQ(got->draft_id, "d");
    EXPECT_EQ(got->identity_email, "me@x.test");
    EXPECT_EQ(got->text, "t");
    EXPECT_EQ(got->reply, "");
    EXPECT_TRUE(got->keep_blobs.empty());

    // The element inside keep_blobs is positional too and stops after the name, which leaves its
    // media type out.
    auto full = km::draft_body(
        json_request(R"(["","","a@x.test","","","s","t","r@x.test","f",[["B","n"]]])"));
    ASSERT_TRUE(full) << full.error().body;
    EXPECT_EQ(full->forward_of, "f");
    ASSERT_EQ(full->keep_blobs.size(), 1u);
    EXPECT_EQ(full->keep_blobs[0].name, "n");
}

TEST(DraftBody, RefusedByTheJsonRejection) {
    struct Case {
        std::string body, detail;
    };
    // Null is not the same as absent: without `cc` the draft gets an empty string, with null it is
    // refused. An error below the top level ends with its path, such as `keep_blobs[0].name`,
    // whereas an absent or repeated top-level field is only named. In the positional form a short
    // array is reported by field name as well: six elements end before `text`.
    const std::vector<Case> cases = {
        {R"({"to":"a","text":"t"})", "missing field `subject`"},
        {R"({"to":"a","subject":"s","text":"t","cc":null})",
         "invalid type: null, expected a string at `cc`"},
        {R"({"to":"a","subject":"s","text":"t","to":"b"})", "duplicate field `to`"},
        {R"({"to":1,"subject":"s","text":"t"})",
         "invalid type: integer, expected a string at `to`"},
        {R"({"to":"a","subject":"s","text":"t","keep_blobs":null})",
         "invalid type: null, expected an array at `keep_blobs`"},
        {R"({"to":"a","subject":"s","text":"t","keep_blobs":[{"blob_id":"B"}]})",
         "missing field `name` at `keep_blobs[0]`"},
        {R"({"to":"a","subject":"s","text":"t","keep_blobs":[{"blob_id":"B","name":2}]})",
         "invalid type: integer, expected a string at `keep_blobs[0].name`"},
        {R"({"to":"a","subject":"s","text":"t","keep_blobs":["B"]})",
         "invalid type: string, expected an object or an array at `keep_blobs[0]`"},
        {R"({"to":"a","subject":"s","text":"t","keep_blobs":[["B","n","text/plain","x"]]})",
         "invalid length 4, expected at most 3 elements at `keep_blobs[0]`"},
        {R"(["","","a","","","s"])", "missing field `text`"},
        {R"({"to":"a","subject":"s","text":"t"} x)", "invalid JSON: trailing characters"},
    };
    for (const auto& c : cases) {
        auto got = km::draft_body(json_request(c.body));
        ASSERT_FALSE(got) << c.body;
        EXPECT_EQ(got.error().status, 400u);
        // Unlike the multipart parser, draft_body fails with a complete response, so the test
        // compares its status and body, prefix included.
        EXPECT_EQ(got.error().body, "Failed to deserialize the JSON body: " + c.detail) << c.body;
    }
    km::Request plain = json_request(R"({"to":"a","subject":"s","text":"t"})");
    // The JSON is valid, so the content type alone causes the refusal, and the status is 415
    // instead of 400.
    plain.headers.set("content-type", "text/plain");
    auto got = km::draft_body(plain);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 415u);
}

}  // namespace
