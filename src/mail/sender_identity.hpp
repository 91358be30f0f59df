#pragma once
// The JMAP Identity under which a message may go out, and its From address.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace keldmarch_mail {

struct SenderIdentity {
    std::string identity_id;
    // {"email": the Identity's address as the mail server holds it, "name":
    // its name trimmed, left out when it is blank or not a text}.
    JsonObject from;
};

// Sends Identity/get (call id "i", with the submission capability) and picks
// the Identity of the requested sender: `identity_email` trimmed, or the
// login address when that is empty. With an organization domain, the
// sender's part after its last '@' must be that domain (ASCII case ignored);
// the Identity is the first whose "email" equals the sender ignoring ASCII
// case. Errors: those of the call and of `method`, "missing identities",
// "sender identity outside organization domain", "sender identity does not
// match an authorized mailbox identity", "missing id". The arguments must
// outlive the task.
[[nodiscard]] Task<Result<SenderIdentity>> resolve_sender_identity(
    const Session& session, std::string_view login_address, std::string_view identity_email,
    std::optional<std::string_view> org_domain);

}  // namespace keldmarch_mail
