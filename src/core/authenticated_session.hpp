#pragma once
// What the sign-in gate of the request boundary hands to a request of a
// signed-in user (`Request::auth`): the user's App, the CSRF token the
// browser must send, and how long the session has left.
//
// The gateway state (tenant::Gateway::authenticate) makes it and the handlers
// of every layer read it, so it sits at the bottom beside the request; it
// keeps the name by which the whole gateway knows it,
// `tenant::AuthenticatedSession`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace keldmarch_mail {
struct App;
}

namespace keldmarch_mail::tenant {

struct AuthenticatedSession {
    std::string csrf_token;  // the session's token (the gateway token in the fixed lab mode)
    std::optional<std::string> refresh_cookie;  // Set-Cookie value to send again, if any
    std::shared_ptr<const App> app;
    std::uint64_t remaining_secs = 0;  // whole seconds until the (slid) idle deadline
};

}  // namespace keldmarch_mail::tenant
