#pragma once
// The checks that every address, identifier, reply Message-ID, attachment
// name and media type passes on its way into the gateway, from the browser,
// the environment or the mail server alike.
//
// They keep no state and give a plain yes or no (or a safe fallback); the text
// a user sees on a refusal is always the calling handler's. Lengths are bytes
// of UTF-8.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldmarch_mail {

// The one e-mail address syntax: a local part of 1 to 64 bytes of A-Z a-z 0-9
// + . _ - (no leading, trailing or doubled full stop), one at sign, and a
// domain of at least two labels, each 1 to 63 bytes of A-Z a-z 0-9 and '-'
// not beginning or ending with '-'; at most 254 bytes in all. The text is
// judged as given (callers trim or lower-case it first where they need to).
[[nodiscard]] bool address(std::string_view text);

// An identifier sent by the browser (message, blob, draft, mailbox, account,
// queued message): 1 to 512 bytes, no control character.
[[nodiscard]] bool safe_id(std::string_view text);

// The Message-ID of the message being answered, without angle brackets:
// empty, or at most 250 bytes of visible ASCII other than '<' and '>' holding
// an at sign.
[[nodiscard]] bool valid_reply_id(std::string_view text);

// One recipient rule: "*@" followed by a domain that an address may carry,
// or an exact address. The lone "*" is not a rule here.
[[nodiscard]] bool valid_allowed_rule(std::string_view rule);

// The media type under which an attachment is stored or served: the trimmed
// text lower-cased when it is "type/subtype" made of A-Z a-z 0-9 and
// ! # $ & + - . / ^ _ only (no parameters), else "application/octet-stream".
[[nodiscard]] std::string media_type(std::optional<std::string_view> text);

// The safe name of an attachment: the part after the last '/' or '\',
// trimmed, kept when it is 1 to 255 bytes without a control character.
[[nodiscard]] std::optional<std::string> file_name(std::optional<std::string_view> text);

// `text` percent-encoded for one URL path segment: A-Z a-z 0-9 - . _ ~ are
// kept, every other byte becomes %XX (upper-case hexadecimal).
[[nodiscard]] std::string percent_segment(std::string_view text);

// A list given as one text: split at every comma, each piece trimmed, empty
// pieces dropped, order and duplicates kept. The views point into `text`.
[[nodiscard]] std::vector<std::string_view> comma_list(std::string_view text);

}  // namespace keldmarch_mail
