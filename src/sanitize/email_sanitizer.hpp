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
//
// The same rules read either form of an upstream document (core/json_dom.hpp):
// the tree, changed in place, or simdjson's DOM, whose sanitized text is
// written without a tree in between.
#include <string>

#include "core/json.hpp"

namespace simdjson::dom {
class element;
}

namespace keldmarch_mail {

// The sanitized form of `email`; a value that is not an object comes back
// unchanged, and members of an unexpected type are left alone.
[[nodiscard]] Json sanitize_email_item(Json email);

// Appends the text that write_json(sanitize_email_item(...)) gives for the
// tree of the same document, read from its DOM (core/json_dom.hpp).
void write_sanitized_email(const simdjson::dom::element& email, std::string& out);

}  // namespace keldmarch_mail
