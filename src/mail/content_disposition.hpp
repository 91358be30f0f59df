#pragma once
// The Content-Disposition of a downloaded attachment:
//
//     attachment; filename="<ASCII name>"; filename*=UTF-8''<percent-encoded name>
//
// The quoted ASCII form is for clients that do not read filename*; it holds
// only A-Z a-z 0-9 . - _ and the space, so no quotation mark, backslash,
// semicolon, control character or byte above 0x7F can end the parameter or
// the header early. The filename* form (RFC 5987/6266) carries the exact name.
#include <string>
#include <string_view>

namespace keldmarch_mail {

// Each character of `name` (a UTF-8 text) kept when it is A-Z a-z 0-9 . - _
// or the space, else one low line whatever its length in UTF-8; then the
// leading and trailing blanks removed.
[[nodiscard]] std::string ascii_file_name(std::string_view name);

// The header value for an attachment saved under `name` (a safe file name).
[[nodiscard]] std::string content_disposition(std::string_view name);

}  // namespace keldmarch_mail
