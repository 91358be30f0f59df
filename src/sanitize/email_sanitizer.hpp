#pragma once
// The Email objects that reach the browser (message-list pages, first-load
// slices, threads) carry no HTML body that the gateway has not converted or
// that the mail server did not list as the message's text body.
//
// A message without a usable text body (no "textBody" part whose body value
// is non-blank) gets its HTML bodies converted into one synthetic text part
// "_sanitized_html" and "htmlConverted": true. Then every "htmlBody" part's
// body value that "textBody" does not name is removed, and "htmlBody" goes.
// Every other member passes unchanged.
#include "core/json.hpp"

namespace keldmarch_mail {

// The sanitized form of `email`; a value that is not an object comes back
// unchanged, and members of an unexpected type are left alone.
[[nodiscard]] Json sanitize_email_item(Json email);

// Each element of `list` sanitized, in order; the empty list when `list` is
// not a list (null included).
[[nodiscard]] JsonArray sanitize_email_list(const Json& list);

}  // namespace keldmarch_mail
