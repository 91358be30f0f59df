/*
 * Answers from the session attached to the request without consulting the table, so the time left
 * is the figure stored there, not a new measurement.
 */
#include "tenant/session_status.hpp"

#include "core/failure.hpp"

namespace keldmarch_mail::tenant {

Task<Answer> session_status(Gateway&, Request& request) {
    // The App is tested too, because its address is read below.
    if (!request.auth || !request.auth->app)
        co_return Failure{"Sign in to your organization.", 401}.answer();
    const AuthenticatedSession& session = *request.auth;
    co_return Answer::json(JsonObject{{"authenticated", true},
                                      {"csrf", session.csrf_token},
                                      {"email", session.app->login_address},
                                      {"expiresInSecs", session.remaining_secs}});
}

}  // namespace keldmarch_mail::tenant
