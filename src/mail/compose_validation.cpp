/*
 * Checks a compose request and yields its parsed recipient lists. `send_checks` and `draft_checks`
 * follow one pattern: split and check the lists, test the fields as one group, then apply the
 * attachment limits; sending also caps the combined recipients and applies the organization's
 * rules. The first failure is returned at once, so the order of the steps decides which status and
 * message the user sees. Nothing is kept between calls, and the one side effect is the audit
 * record of a blocked recipient.
 */
#include "mail/compose_validation.hpp"

#include "core/audit.hpp"
#include "core/helpers.hpp"
#include "core/text.hpp"

namespace keldmarch_mail {
namespace {

// Applied to a single list in `address_list` and to the three together in `send_checks`: 30 To and
// 21 Cc entries pass the first test and fail the second with 51.
constexpr std::size_t most_recipients = 50;
constexpr std::size_t most_subject_bytes = 200;
// Compared with the size in bytes, so a letter that takes two bytes in UTF-8 counts twice: 12,000
// of them fill the limit.
constexpr std::size_t most_text_bytes = 24'000;

const char* const invalid_list = "Enter valid comma-separated email addresses (up to 50).";
const char* const invalid_message = "Enter a valid address, subject, and plain-text message.";
const char* const invalid_draft = "Draft contains invalid fields.";

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The entries of a list when there are at most 50 and each is an address.
std::optional<std::vector<std::string>> address_list(std::string_view text) {
    const auto pieces = comma_list(text);
    if (pieces.size() > most_recipients) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(pieces.size());
    for (const auto piece : pieces) {
        // One bad entry rejects the whole list, so a mistyped address is reported and not silently
        // dropped.
        if (!address(piece)) return std::nullopt;
        out.emplace_back(piece);
    }
    return out;
}

// The checks that sending and drafts share: the two identifiers, the sender
// and the reply.
bool ids_and_sender_valid(const Draft& draft) {
    // An empty identifier or sender means that none was given and passes; a value that is present
    // must be well formed.
    if (!draft.draft_id.empty() && !safe_id(draft.draft_id)) return false;
    if (!draft.forward_of.empty() && !safe_id(draft.forward_of)) return false;
    if (!draft.identity_email.empty() && !address(trim(draft.identity_email))) return false;
    return valid_reply_id(draft.reply);
}

bool subject_fits(std::string_view subject) {
    return subject.size() <= most_subject_bytes && !has_control_char(subject);
}

Outcome<RecipientLists> lists(const Draft& draft, bool to_required) {
    RecipientLists out;
    if (to_required) {
        auto to = recipients(draft.to);
        if (!to) return std::unexpected(std::move(to).error());
        out.to = std::move(*to);
    } else {
        auto to = optional_recipients(draft.to);
        if (!to) return std::unexpected(std::move(to).error());
        out.to = std::move(*to);
    }
    auto cc = optional_recipients(draft.cc);
    if (!cc) return std::unexpected(std::move(cc).error());
    auto bcc = optional_recipients(draft.bcc);
    if (!bcc) return std::unexpected(std::move(bcc).error());
    out.cc = std::move(*cc);
    out.bcc = std::move(*bcc);
    return out;
}

}  // namespace

Outcome<std::vector<std::string>> recipients(std::string_view text) {
    auto list = address_list(text);
    // Too many entries, a malformed entry and an empty list share one message; the empty case is
    // what sets To apart from `optional_recipients`.
    if (!list || list->empty())
        return std::unexpected(Failure{"Enter up to 50 valid recipient addresses.", 400});
    return std::move(*list);
}

Outcome<std::vector<std::string>> optional_recipients(std::string_view text) {
    auto list = address_list(text);
    if (!list) return std::unexpected(Failure{invalid_list, 400});
    return std::move(*list);
}

bool recipient_permitted(const std::vector<std::string>& rules, std::string_view address) {
    const auto at = address.rfind('@');
    const std::optional<std::string_view> domain =
        at == std::string_view::npos ? std::nullopt : std::optional(address.substr(at + 1));
    for (const auto& rule : rules) {
        if (rule == "*") return true;
        if (rule.starts_with("*@")) {
            if (domain && iequal(*domain, std::string_view(rule).substr(2))) return true;
            // A domain rule that did not match must not fall through to the comparison with the
            // whole address.
            continue;
        }
        if (iequal(rule, address)) return true;
    }
    return false;
}

Outcome<void> check_attachment_limits(const AttachmentLimits& limits, const Draft& draft,
                                      const std::vector<Attachment>& attachments) {
    const Failure exceeded{"Attachment limit exceeded. Remove files or use smaller attachments.",
                           413};
    // Kept references count toward the number of files but not toward the byte total below: with a
    // limit of 10, 6 new files and 5 kept ones are refused.
    if (attachments.size() + draft.keep_blobs.size() > limits.max_attachments)
        return std::unexpected(exceeded);
    std::uint64_t total = 0;
    for (const auto& file : attachments) {
        if (file.bytes.size() > limits.max_attachment_bytes) return std::unexpected(exceeded);
        total += file.bytes.size();  // each at most the per-file limit: no overflow
    }
    if (total > limits.max_total_attachment_bytes) return std::unexpected(exceeded);
    return {};
}

Outcome<RecipientLists> send_checks(const Draft& draft, const std::vector<Attachment>& attachments,
                                    const std::vector<std::string>& rules,
                                    const AttachmentLimits& limits) {
    auto out = lists(draft, true);
    if (!out) return out;
    if (out->to.size() + out->cc.size() + out->bcc.size() > most_recipients)
        return std::unexpected(
            Failure{"Enter at most 50 combined To, Cc, and Bcc recipients.", 400});

    // Trimming serves the emptiness tests alone; the length limits apply to the text as received,
    // outer blanks included. Too many kept references are caught here with 400, before the
    // attachment check could answer 413.
    const bool fields_valid = ids_and_sender_valid(draft) && !trim(draft.subject).empty() &&
                              subject_fits(draft.subject) && !trim(draft.text).empty() &&
                              draft.text.size() <= most_text_bytes &&
                              draft.keep_blobs.size() <= limits.max_attachments;
    if (!fields_valid) return std::unexpected(Failure{invalid_message, 400});

    for (const auto* list : {&out->to, &out->cc, &out->bcc}) {
        for (const auto& entry : *list) {
            // One recipient outside the rules blocks the whole message, and the return right after
            // the audit call means one record per refused request.
            if (recipient_permitted(rules, entry)) continue;
            tenant::audit_event("mail.submit", "blocked", "recipient outside MAIL_ALLOWED_TO");
            return std::unexpected(Failure{
                "This recipient is not permitted by your organization’s sending policy.", 403});
        }
    }

    if (auto limit = check_attachment_limits(limits, draft, attachments); !limit)
        return std::unexpected(std::move(limit).error());
    return out;
}

Outcome<RecipientLists> draft_checks(const Draft& draft, const std::vector<Attachment>& attachments,
                                     const AttachmentLimits& limits) {
    auto out = lists(draft, false);
    if (!out) return out;

    // Subject and text may be empty, so an unfinished draft can be saved. The NUL search covers
    // the text, since `subject_fits` already refuses control characters in the subject.
    const bool fields_valid = ids_and_sender_valid(draft) && subject_fits(draft.subject) &&
                              draft.text.size() <= most_text_bytes &&
                              draft.text.find('\0') == std::string::npos &&
                              draft.keep_blobs.size() <= limits.max_attachments;
    if (!fields_valid) return std::unexpected(Failure{invalid_draft, 400});

    if (auto limit = check_attachment_limits(limits, draft, attachments); !limit)
        return std::unexpected(std::move(limit).error());
    return out;
}

}  // namespace keldmarch_mail
