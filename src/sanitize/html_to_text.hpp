#pragma once
// Conversion of an HTML body to plain text for the browser.
//
// A single forward scan, tag-aware but no HTML parser: no tree is built, and
// every look-ahead is bounded or consumes what it looks at, so the time is
// linear in the input. Block tags become line breaks, list items bullets,
// table cells TABs; head, style and script elements and comments are dropped;
// a small fixed set of named entities and numeric references is decoded.
// Broken markup ends the conversion early (an unclosed tag, comment or
// skipped element drops the rest of the input).
#include <cstddef>
#include <string>
#include <string_view>

namespace keldmarch_mail::sanitize {

// The plain text (UTF-8) of `html`: no blank lines at the start or the end,
// at most one empty line in a row, no trailing white space on any line, no
// LF at the end. Never fails; the empty input gives the empty text.
[[nodiscard]] std::string html_to_plain_text(std::string_view html);

// Makes `text` end in at least `count` line feeds. Nothing happens to an
// empty text; otherwise trailing spaces and TABs go first, and if that leaves
// the text empty nothing more happens (so line breaks never start a text and
// never follow blanks).
void push_newline(std::string& text, std::size_t count);

}  // namespace keldmarch_mail::sanitize
