#pragma once
// The Email objects that reach the browser (message-list pages, first-load
// slices, threads) carry no HTML that the gateway has not converted.
//
// A part typed text/html is HTML wherever the message lists it: mail servers
// list the HTML part of an HTML-only message in "textBody" as well (RFC 8621),
// and there it does not count as text. A message without a usable text body
// (no "textBody" part of another type, or without a type, whose body value is
// non-blank) gets its HTML bodies (the "htmlBody" parts, then the text/html
// parts of "textBody" that "htmlBody" does not list) converted into one
// synthetic text part "_sanitized_html" and "htmlConverted": true. Then no
// text/html part stays in "textBody"; the body value of every text/html part
// (of "textBody", "htmlBody" or "attachments") and of every "htmlBody" part
// that "textBody" does not name is removed; and "htmlBody" goes. Every other
// member passes unchanged.
#include "core/json.hpp"

namespace keldmarch_mail {

// The sanitized form of `email`; a value that is not an object comes back
// unchanged, and members of an unexpected type are left alone.
[[nodiscard]] Json sanitize_email_item(Json email);

}  // namespace keldmarch_mail
