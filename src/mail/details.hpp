#pragma once
// GET /api/mail/details?id=...: the transport and sender-authentication
// headers of one message, the SPF/DKIM/DMARC verdicts read from them, and the
// message's whole conversation thread with every member made HTML-free.
//
// Read-only: nothing on the mail server changes (the message is not marked
// read), and nothing is kept between requests.
#include <string>
#include <string_view>
#include <vector>

#include "core/http/message.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail {

// The query string of the request.
struct DetailsQuery {
    std::string id;  // the JMAP Email id of the message
};

// One header field of `message` as a list of trimmed, non-empty texts: the
// JMAP property (an array of texts, or one text) when it yields anything,
// else the entries of the raw "headers" list whose name equals `header_name`
// under ASCII case-insensitive comparison, in their order.
[[nodiscard]] std::vector<std::string> header_values(const Json& message, std::string_view property,
                                                     std::string_view header_name);

// The details answer of a signed-in user's message (see above); the user's
// App comes from request.auth.
Task<Answer> mail_details(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail
