#pragma once
// The checks that every compose request passes before anything goes to the
// mail server: the recipient lists, the fields, the organization's recipient
// rules (sending only) and the attachment limits, each in a fixed order whose
// first failure is the answer.
//
//     auto lists = send_checks(draft, attachments, app.allowed_to, app.limits);
//     if (!lists) co_return std::move(lists).error();     // 400, 403 or 413
//
// Lengths are bytes of UTF-8; trimming removes white space at both ends; a
// control character is U+0000 to U+001F or U+007F to U+009F.
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/jmap/app.hpp"
#include "mail/compose_input.hpp"

namespace keldmarch_mail {

// The To, Cc and Bcc entries of a request that passed its checks: one address
// per entry, in the order written, repeated entries included.
struct RecipientLists {
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
};

// The To list of a message to send (comma-list rule): 1 to 50 entries, each
// an `address`; else 400 "Enter up to 50 valid recipient addresses.".
[[nodiscard]] Outcome<std::vector<std::string>> recipients(std::string_view text);

// Any other list: 0 to 50 entries, each an `address`; else 400 "Enter valid
// comma-separated email addresses (up to 50).".
[[nodiscard]] Outcome<std::vector<std::string>> optional_recipients(std::string_view text);

// Whether one of `rules` (`MAIL_ALLOWED_TO`, in order) permits `address`:
// "*" every address; "*@" and a domain every address whose part after its
// last '@' is that domain; any other rule that address. Compared ignoring
// ASCII case; no rules permit nothing.
[[nodiscard]] bool recipient_permitted(const std::vector<std::string>& rules,
                                       std::string_view address);

// The attachment limits: new files plus kept references at most
// `max_attachments`, each new file at most `max_attachment_bytes`, the new
// files together at most `max_total_attachment_bytes`; else 413 "Attachment
// limit exceeded. Remove files or use smaller attachments.".
[[nodiscard]] Outcome<void> check_attachment_limits(const AttachmentLimits& limits,
                                                    const Draft& draft,
                                                    const std::vector<Attachment>& attachments);

// Every check of sending, in order: To, Cc, Bcc, at most 50 in all, the
// fields (400 "Enter a valid address, subject, and plain-text message."),
// the recipient rules (403, with the audit record "mail.submit" "blocked"),
// the attachment limits (413).
[[nodiscard]] Outcome<RecipientLists> send_checks(const Draft& draft,
                                                  const std::vector<Attachment>& attachments,
                                                  const std::vector<std::string>& rules,
                                                  const AttachmentLimits& limits);

// Every check of saving a draft, in order: To, Cc and Bcc (each 0 to 50), the
// fields (400 "Draft contains invalid fields."), the attachment limits (413).
// The recipient rules are not applied to drafts.
[[nodiscard]] Outcome<RecipientLists> draft_checks(const Draft& draft,
                                                   const std::vector<Attachment>& attachments,
                                                   const AttachmentLimits& limits);

}  // namespace keldmarch_mail
