#pragma once
// Password sign-in (POST /api/login): in the lab sign-in mode a user proves a
// mailbox address of the organization domain and its password by opening a
// JMAP session with them at the mail server, and gets a cookie session whose
// App keeps the password in memory for the later requests.
#include <string>

#include "core/http/message.hpp"
#include "core/secret.hpp"
#include "core/task.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail::tenant {

// The body of POST /api/login: {"email", "password"} or ["email", "password"].
// The password is used exactly as typed and is wiped when released.
struct Login {
    std::string email;
    SecretString password;
};

// The idle window is the configured timeout; the session ends after 8 hours.
inline constexpr std::uint64_t login_session_lifetime = Gateway::password_session_lifetime;

// Answers {"signedIn": true} with the new session's Set-Cookie, or a Failure:
// 404 outside the lab sign-in mode, 429 when the attempt window is full, one
// 401 for every credential problem (audited as "auth.lab_login"), or the
// failure of Gateway::issue. The request body is wiped once it has been read.
[[nodiscard]] Task<Answer> login(Gateway& state, Request& request);

}  // namespace keldmarch_mail::tenant
