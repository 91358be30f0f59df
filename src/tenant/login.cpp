#include "tenant/login.hpp"

#include <openssl/crypto.h>

#include <memory>
#include <utility>

#include "core/audit.hpp"
#include "core/failure.hpp"
#include "core/helpers.hpp"
#include "core/http/json_body.hpp"
#include "core/jmap/app.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace keldmarch_mail::tenant {
namespace {

constexpr std::size_t max_password_bytes = 1024;

// One answer for every credential problem, so a caller cannot tell a wrong
// password from an unknown mailbox or an unreachable mail server.
Answer refuse_credentials() {
    audit_event("auth.lab_login", "denied", "invalid lab mailbox credentials");
    return Failure{"Sign-in failed. Check this workspace, address, and mailbox password.", 401}
        .answer();
}

// Overwrites, in place, the password string of the parsed body (the
// "password" member, or the second element of the array form).
void wipe_password(Json& body) {
    Json* value = nullptr;
    if (auto* object = body.if_object()) {
        value = object->if_contains("password");
    } else if (auto* array = body.if_array(); array && array->size() >= 2) {
        value = &(*array)[1];
    }
    if (value && value->is_string()) {
        JsonString& text = value->get_string();
        OPENSSL_cleanse(text.data(), text.capacity());
        text.clear();
    }
}

// The Login body, or the framework's rejection. Whatever the outcome, the
// request body and the parsed copy of the password are wiped before return:
// from here on the password lives only in the SecretString.
Extracted<Login> read_login(Request& request) {
    auto json = json_body(request);
    wipe_string(request.body);
    if (!json) return std::unexpected(std::move(json).error());
    auto login = decode<Login>(
        *json, fields(field("email", &Login::email), field("password", &Login::password)));
    wipe_password(*json);
    if (!login) return std::unexpected(reject(Rejection::malformed_json, login.error().message()));
    return std::move(*login);
}

// Worth asking the mail server about: a well-formed address of exactly the
// organization domain (not a subdomain) and a password of 1 to 1024 bytes.
bool plausible(std::string_view email, std::string_view domain, const SecretString& password) {
    if (!address(email)) return false;
    if (email.substr(email.rfind('@') + 1) != domain) return false;
    return !password.empty() && password.size() <= max_password_bytes;
}

}  // namespace

Task<Answer> login(Gateway& state, Request& request) {
    auto body = read_login(request);
    if (!body) co_return std::move(body).error();

    if (state.flow) co_return Failure{"Use your organization’s sign-in.", 404}.answer();
    if (!state.org_domain) co_return Failure{"Sign-in is unavailable.", 404}.answer();
    if (!state.allow_login_attempt())
        co_return Failure{"Too many sign-in attempts. Try again in a minute.", 429}.answer();

    std::string email = ascii_lower(trim(body->email));
    if (!plausible(email, *state.org_domain, body->password)) co_return refuse_credentials();

    // The mail server is the judge of the pair: a JMAP session that opens with
    // it proves the password. The App now owns the password.
    auto app = std::make_shared<const App>(App{Credential::password(std::move(body->password)),
                                               state.jmap_url, std::move(email), state.allowed_to,
                                               state.http_client, state.limits});
    {
        auto session = co_await app->session();
        if (!session) {
            // The cause (wrong password, unreachable server, bad resource) is
            // dropped on purpose; releasing the App wipes the password.
            app.reset();
            co_return refuse_credentials();
        }
    }

    auto cookie = state.issue(request.headers, std::move(app), login_session_lifetime);
    if (!cookie) co_return cookie.error().answer();
    Answer answer = Answer::json(JsonObject{{"signedIn", true}});
    answer.headers.add("set-cookie", std::move(*cookie));
    co_return answer;
}

}  // namespace keldmarch_mail::tenant
