/*
 * Keeps a mail-server error's cause away from the browser: backend returns a fixed text with
 * status 502, which answer turns into JSON.
 */
#include "core/failure.hpp"

#include <cstdio>

#include "core/audit.hpp"
#include "core/env.hpp"

namespace keldmarch_mail {

Failure Failure::backend(Error cause) {
    // Recorded whatever the debug setting, with a fixed detail that omits the cause.
    tenant::audit_event("jmap.upstream", "error", "JMAP call failed");
    if (debug_output_enabled()) {
        std::string line = "JMAP error: " + cause.joined(": ") + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return {
        "The mail server could not complete the request. Check the mailbox and server queue "
        "before retrying.",
        502};
}

Answer Failure::answer() const {
    return Answer::json(JsonObject{{"error", message}}, http_status);
}

}  // namespace keldmarch_mail
