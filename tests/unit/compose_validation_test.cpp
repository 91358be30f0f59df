/*
 * Runs drafts through the checks made before sending and before saving, and tests the recipient
 * rules on their own. The main table starts from a draft that passes everything, applies one
 * change, and states the message expected from each of the two checks; the status follows from the
 * message. Small limits and two recipient rules are shared by the cases. A separate test reads the
 * audit log to see which refusals leave a record.
 */
#include "mail/compose_validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/audit.hpp"

namespace km = keldmarch_mail;

namespace {

const char* const to_invalid = "Enter up to 50 valid recipient addresses.";
const char* const list_invalid = "Enter valid comma-separated email addresses (up to 50).";
const char* const combined = "Enter at most 50 combined To, Cc, and Bcc recipients.";
const char* const field_invalid = "Enter a valid address, subject, and plain-text message.";
const char* const draft_invalid = "Draft contains invalid fields.";
const char* const blocked =
    "This recipient is not permitted by your organization’s sending policy.";
const char* const limit = "Attachment limit exceeded. Remove files or use smaller attachments.";

// At most 3 files, 100 bytes for one file and 150 bytes in total. Sizes 100 and 50 meet the last
// two exactly, 101 breaks the second, 100 and 51 break the third with 151, and four files of one
// byte break only the first.
const km::AttachmentLimits limits{3, 100, 150};
// Addresses that a case expects to be sendable must match one of these, or the policy refusal
// appears in place of the expected result.
const std::vector<std::string> rules{"*@example.test", "boss@partner.test"};

// Passes both checks as it stands, so whatever a case reports comes from its own change.
km::Draft valid() {
    km::Draft d;
    d.to = "a@example.test";
    d.subject = "Hello";
    d.text = "Body";
    return d;
}

std::string addresses(int n, const std::string& domain = "example.test") {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + ("u" + std::to_string(i) + "@" + domain);
    return out;
}

std::vector<km::Attachment> files(std::vector<std::size_t> sizes) {
    std::vector<km::Attachment> out;
    for (auto size : sizes)
        out.push_back({"f.bin", "application/octet-stream", std::string(size, 'x')});
    return out;
}

// The references are all equal, which also shows that repeated blob ids are counted one by one.
std::vector<km::ExistingBlobRef> refs(std::size_t n) {
    return std::vector<km::ExistingBlobRef>(n, km::ExistingBlobRef{"B", "n", ""});
}

struct Case {
    const char* name;
    std::function<void(km::Draft&)> change;
    std::vector<std::size_t> new_files;
    std::string send;   // "" : accepted
    std::string draft;  // "" : accepted
};

// Status 0 stands for acceptance, so accepted and refused results can be compared in the same way.
struct Answer {
    std::string message;
    int status = 0;
};

template <class T>
Answer answer_of(const km::Outcome<T>& got) {
    if (got) return {};
    return {got.error().message, got.error().http_status};
}

// Derives the status from the message, which spares the table a column. A new message with a
// status other than 400 needs a line here. Comparing a std::string with these pointers compares
// the text.
int status_of(const std::string& message) {
    if (message.empty()) return 0;
    if (message == blocked) return 403;
    if (message == limit) return 413;
    return 400;
}

class ComposeChecks : public testing::TestWithParam<Case> {};

TEST_P(ComposeChecks, InOrderForSendingAndDrafts) {
    const auto& c = GetParam();
    km::Draft d = valid();
    c.change(d);
    const auto attachments = files(c.new_files);

    const auto sent = answer_of(km::send_checks(d, attachments, rules, limits));
    EXPECT_EQ(sent.message, c.send) << "send";
    EXPECT_EQ(sent.status, status_of(c.send));
    // No rules are passed, so a draft with a recipient outside the policy can still be saved.
    const auto saved = answer_of(km::draft_checks(d, attachments, limits));
    EXPECT_EQ(saved.message, c.draft) << "draft";
    EXPECT_EQ(saved.status, status_of(c.draft));
}

// Sending checks the recipient lists first, then the combined count, the other fields, the policy
// and last the attachment limits; rows with two faults show which one wins. Saving is looser: an
// empty To, a blank subject or text and more than 50 combined recipients pass. It is stricter in
// one point, since a NUL in the text is refused only for drafts. Four kept blobs are an invalid
// field, while three kept blobs plus one new file exceed the attachment limit.
INSTANTIATE_TEST_SUITE_P(
    Table, ComposeChecks,
    testing::Values(
        Case{"Valid", [](km::Draft&) {}, {}, "", ""},
        Case{"ListWithBlanksAndEmptyPieces",
             [](km::Draft& d) { d.to = " a@example.test , ,b@example.test,"; }, {}, "", ""},
        Case{"ToOnlyCommas", [](km::Draft& d) { d.to = " , ,, "; }, {}, to_invalid, ""},
        Case{"ToEmpty", [](km::Draft& d) { d.to = ""; }, {}, to_invalid, ""},
        Case{"To51", [](km::Draft& d) { d.to = addresses(51); }, {}, to_invalid, list_invalid},
        Case{"To50", [](km::Draft& d) { d.to = addresses(50); }, {}, "", ""},
        Case{"ToInvalidEntry", [](km::Draft& d) { d.to = "a@example.test, not an address"; }, {},
             to_invalid, list_invalid},
        Case{"CcInvalidAndSubjectBlank",
             [](km::Draft& d) {
                 // Both fields are invalid, and the message about the address list has to win.
                 d.cc = "x@";
                 d.subject = " ";
             },
             {}, list_invalid, list_invalid},
        Case{"BccInvalid", [](km::Draft& d) { d.bcc = "a@b"; }, {}, list_invalid, list_invalid},
        Case{"Combined51",
             [](km::Draft& d) {
                 // 30 + 15 + 6 = 51: each list is within its own 50, so only the combined count
                 // can fail.
                 d.to = addresses(30);
                 d.cc = addresses(15);
                 d.bcc = addresses(6);
             },
             {}, combined, ""},
        Case{"SameAddressThriceCounts",
             [](km::Draft& d) {
                 // 3 + 48 = 51: repeated addresses count each time.
                 d.to = "a@example.test,a@example.test,a@example.test";
                 d.cc = addresses(48);
             },
             {}, combined, ""},
        Case{"DraftIdTooLong", [](km::Draft& d) { d.draft_id = std::string(513, 'd'); }, {},
             field_invalid, draft_invalid},
        Case{"DraftId512", [](km::Draft& d) { d.draft_id = std::string(512, 'd'); }, {}, "", ""},
        Case{"ForwardOfControl", [](km::Draft& d) { d.forward_of = "f\n1"; }, {}, field_invalid,
             draft_invalid},
        Case{"IdentityBlank", [](km::Draft& d) { d.identity_email = "   "; }, {}, field_invalid,
             draft_invalid},
        Case{"IdentityTrimmed", [](km::Draft& d) { d.identity_email = " me@example.test "; }, {},
             "", ""},
        Case{"IdentityInvalid", [](km::Draft& d) { d.identity_email = "me"; }, {}, field_invalid,
             draft_invalid},
        Case{"ReplyWithBrackets", [](km::Draft& d) { d.reply = "<m@example.test>"; }, {},
             field_invalid, draft_invalid},
        Case{"ReplyValid", [](km::Draft& d) { d.reply = "m.1@example.test"; }, {}, "", ""},
        Case{"SubjectBlank", [](km::Draft& d) { d.subject = "  "; }, {}, field_invalid, ""},
        Case{"SubjectEmpty", [](km::Draft& d) { d.subject = ""; }, {}, field_invalid, ""},
        Case{"Subject200", [](km::Draft& d) { d.subject = std::string(200, 's'); }, {}, "", ""},
        Case{"Subject201", [](km::Draft& d) { d.subject = std::string(201, 's'); }, {},
             field_invalid, draft_invalid},
        Case{"SubjectLineFeed", [](km::Draft& d) { d.subject = "a\nb"; }, {}, field_invalid,
             draft_invalid},
        Case{"SubjectNextLine", [](km::Draft& d) { d.subject = "a\xC2\x85" "b"; }, {},
             field_invalid, draft_invalid},
        Case{"TextBlank", [](km::Draft& d) { d.text = " \n\t"; }, {}, field_invalid, ""},
        Case{"Text24000", [](km::Draft& d) { d.text = std::string(24000, 't'); }, {}, "", ""},
        Case{"Text24001", [](km::Draft& d) { d.text = std::string(24001, 't'); }, {},
             field_invalid, draft_invalid},
        Case{"TextNul", [](km::Draft& d) { d.text = std::string("a\0b", 3); }, {}, "",
             draft_invalid},
        Case{"TextOtherControls", [](km::Draft& d) { d.text = "a\x01\x7F" "b"; }, {}, "", ""},
        Case{"KeepBlobsOverTheCount", [](km::Draft& d) { d.keep_blobs = refs(4); }, {},
             field_invalid, draft_invalid},
        Case{"KeepBlobsAtTheCountPlusAFile", [](km::Draft& d) { d.keep_blobs = refs(3); }, {1},
             limit, limit},
        Case{"KeepBlobsAtTheCount", [](km::Draft& d) { d.keep_blobs = refs(3); }, {}, "", ""},
        Case{"FilesAtEveryLimit", [](km::Draft&) {}, {100, 50}, "", ""},
        Case{"FileOneByteOver", [](km::Draft&) {}, {101}, limit, limit},
        Case{"TotalOneByteOver", [](km::Draft&) {}, {100, 51}, limit, limit},
        Case{"FourFiles", [](km::Draft&) {}, {1, 1, 1, 1}, limit, limit},
        Case{"RecipientOutsideRules", [](km::Draft& d) { d.bcc = "x@other.test"; }, {}, blocked,
             ""},
        Case{"PolicyBeforeLimits", [](km::Draft& d) { d.cc = "x@other.test"; }, {101}, blocked,
             limit},
        Case{"FieldsBeforePolicy",
             [](km::Draft& d) {
                 // The recipient is outside the rules, but the empty subject is reported first.
                 d.to = "x@other.test";
                 d.subject = "";
             },
             {}, field_invalid, ""},
        Case{"AddressRuleInOtherCase", [](km::Draft& d) { d.to = "BOSS@Partner.Test"; }, {}, "",
             ""}),
    [](const auto& info) { return info.param.name; });

TEST(ComposeChecks, ListsAsParsed) {
    km::Draft d = valid();
    // Blanks are trimmed and the empty piece is dropped, while order and letter case stay. The two
    // addresses differ only in case and are both kept.
    d.to = " a@example.test ,,A@example.test";
    d.cc = "c@example.test";
    d.bcc = "";
    auto lists = km::send_checks(d, {}, rules, limits);
    ASSERT_TRUE(lists);
    EXPECT_EQ(lists->to, (std::vector<std::string>{"a@example.test", "A@example.test"}));
    EXPECT_EQ(lists->cc, (std::vector<std::string>{"c@example.test"}));
    EXPECT_TRUE(lists->bcc.empty());
    d.to = "";
    auto saved = km::draft_checks(d, {}, limits);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->to.empty());
}

TEST(ComposeChecks, PolicyRefusalWritesOneAuditRecordAndOthersNone) {
    // The log is shared with whatever else runs in this process, so the test compares counts
    // before and after instead of expecting a fixed number. The checks inside the loop apply to
    // each mail.submit event found, not only to the one written here.
    const auto count = [] {
        std::size_t n = 0;
        for (const auto& e : km::tenant::recent_audit_events())
            if (e.at("event").as_string() == "mail.submit") {
                EXPECT_EQ(e.at("outcome").as_string(), "blocked");
                EXPECT_EQ(e.at("detail").as_string(), "recipient outside MAIL_ALLOWED_TO");
                ++n;
            }
        return n;
    };
    // Has to come before the first check, because the audit record is also written to stderr and
    // is examined there at the end.
    testing::internal::CaptureStderr();
    const auto before = count();
    km::Draft d = valid();
    // Three recipients in two lists break the policy, yet the count below may grow by only one.
    d.to = "x@other.test,y@other.test";
    d.cc = "z@other.test";
    EXPECT_FALSE(km::send_checks(d, {}, rules, limits));
    EXPECT_EQ(count(), before + 1);
    EXPECT_FALSE(km::draft_checks(km::Draft{}, files({101}), limits));
    // The blank subject now stops the send before the policy is consulted, so no record is written
    // although the recipients are still outside the rules.
    d.subject = "";
    EXPECT_FALSE(km::send_checks(d, {}, rules, limits));
    EXPECT_TRUE(km::draft_checks(d, {}, limits));
    EXPECT_EQ(count(), before + 1);
    const auto err = testing::internal::GetCapturedStderr();
    // The text matches only if `detail` comes directly before `event`, so it also fixes the key
    // order of the record.
    EXPECT_NE(err.find(R"("detail":"recipient outside MAIL_ALLOWED_TO","event":"mail.submit")"),
              std::string::npos);
    EXPECT_EQ(err.find("x@other.test"), std::string::npos);  // the record names no address
}

TEST(RecipientPermitted, Rules) {
    struct Case {
        std::vector<std::string> rules;
        std::string address;
        bool permitted;
    };
    // One matching rule is enough, and an empty list permits nobody. Letter case is ignored. A
    // rule starting with "*@" compares the whole domain, so a subdomain, a longer domain and
    // "xexample.test" all fail, and an address without "@" never matches it.
    const std::vector<Case> cases = {
        {{"*"}, "anyone@anywhere.test", true},
        {{}, "a@example.test", false},
        {{"*@example.test"}, "a@EXAMPLE.Test", true},
        {{"*@example.test"}, "a@sub.example.test", false},
        {{"*@example.test"}, "a@example.test.evil", false},
        {{"*@example.test"}, "a@xexample.test", false},
        {{"*@example.test"}, "*@example.test", true},
        {{"boss@partner.test"}, "Boss@Partner.TEST", true},
        {{"boss@partner.test"}, "boss@partner.tes", false},
        {{"*@"}, "a@", true},  // an empty domain matches only an empty domain
        {{"*@"}, "a@b.test", false},
        {{"*@a.test"}, "no-at-sign", false},
        {{"x@a.test", "*@b.test"}, "y@b.test", true},
        {{"*x"}, "ax", false},  // no other wildcard
    };
    for (const auto& c : cases)
        EXPECT_EQ(km::recipient_permitted(c.rules, c.address), c.permitted) << c.address;
}

}  // namespace
