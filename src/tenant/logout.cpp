#include "tenant/logout.hpp"

#include "core/audit.hpp"

namespace keldmarch_mail::tenant {

Task<Answer> logout(Gateway& state, Request& request) {
    if (state.forget(request.headers)) audit_event("auth.logout", "ok", "local session destroyed");
    Answer answer = Answer::json(JsonObject{{"csrf", state.gateway_csrf}, {"signedOut", true}});
    // An empty value with Max-Age 0 makes the browser drop its session cookie.
    answer.headers.add("set-cookie", state.set_cookie("", 0));
    co_return answer;
}

}  // namespace keldmarch_mail::tenant
