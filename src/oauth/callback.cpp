/*
 * Turns the issuer's redirect back into a gateway session through a chain of checks, where the
 * first refusal ends the coroutine. The state is compared with the handshake cookie before it is
 * taken from the flow's table, so a request without the matching cookie leaves the pending sign-in
 * in place. The error, issuer and code are looked at only after that. Two awaited exchanges
 * follow, the token request and the mailbox lookup, and the session is issued last.
 */
#include "oauth/callback.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "core/audit.hpp"
#include "core/env.hpp"
#include "core/http/query.hpp"
#include "core/jmap/app.hpp"
#include "core/secret.hpp"
#include "oauth/handshake_cookie.hpp"
#include "oauth/issuer_check.hpp"
#include "oauth/mailbox_address.hpp"
#include "oauth/token.hpp"
#include "tenant/flow.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail::oauth {
namespace {

constexpr std::size_t state_bytes = 32;
constexpr std::size_t max_code_bytes = 4096;
// Also given for a state of the wrong length, not only for the cookie.
constexpr std::string_view cookie_mismatch = "browser cookie missing or mismatched";
// Shared by an `error` parameter and a wrong `iss`, so the debug line does not tell the two apart.
constexpr std::string_view issuer_mismatch = "authorization denied or issuer did not match";

// The refusal of steps that have nothing worth printing.
Failure quiet_refusal(std::string_view detail) {
    // No debug line is written on this path, whatever the setting.
    tenant::audit_event("oauth.callback", "denied", detail);
    return Failure{std::string(sign_in_refusal), 401};
}

void debug_line(std::string_view stage, std::string_view cause) {
    if (!debug_output_enabled()) return;
    std::string line = "OAuth ";
    line += stage;
    line += ": ";
    line += cause;
    line += '\n';
    // The finished line goes out in one call, so lines from other threads of this process do not
    // end up inside it.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The body of the token answer is wiped once read, whatever the outcome.
struct WipedBody {
    // A reference, so the string must outlive this object. `callback` declares the guard after
    // `sent`, and it is therefore destroyed first.
    std::string& body;
    ~WipedBody() { wipe_string(body); }
};

}  // namespace

Failure oauth_failure(std::string_view stage, std::string_view cause) {
    tenant::audit_event("oauth.callback", "denied", stage);
    debug_line(stage, cause);
    return Failure{std::string(sign_in_refusal), 401};
}

Task<Answer> callback(tenant::Gateway& state, Request& request) {
    auto query = Query::parse(request);
    // Each lookup below has two layers: a failed result means the parameter could not be read, as
    // when it is given twice, and an empty optional inside it means the parameter was absent. All
    // four are read before the test for single sign-on, so a repeated one gets the same answer
    // with or without it.
    if (!query) co_return std::move(query).error();
    auto given_state = query->optional("state");
    if (!given_state) co_return std::move(given_state).error();
    auto code = query->optional("code");
    if (!code) co_return std::move(code).error();
    auto iss = query->optional("iss");
    if (!iss) co_return std::move(iss).error();
    auto error = query->optional("error");
    if (!error) co_return std::move(error).error();

    if (!state.flow) co_return Failure{"OAuth sign-in is unavailable.", 404}.answer();
    tenant::Flow& flow = *state.flow;

    if (!*given_state) co_return quiet_refusal("missing state or code").answer();
    const std::string& sign_in = **given_state;
    // The length is tested before the cookie: a state of 31 or 33 bytes is refused without a look
    // at the headers.
    if (sign_in.size() != state_bytes) co_return oauth_failure("state", cookie_mismatch).answer();
    const auto cookie = single_cookie(request.headers, handshake_cookie_name);
    if (!cookie || *cookie != sign_in) co_return oauth_failure("state", cookie_mismatch).answer();

    // From here on the pending entry is consumed, whatever happens next; its
    // verifier is wiped when `pending` goes out of scope.
    std::optional<tenant::Pending> pending = flow.take(sign_in);
    // An unknown, a used and an expired state look the same here, because `take` gives nothing for
    // each.
    if (!pending) co_return oauth_failure("state", "expired or already consumed").answer();

    // Tested after `take`, so a sign-in that came back with an error cannot be resumed with the
    // same state.
    if (*error) co_return oauth_failure("issuer", issuer_mismatch).answer();
    // An absent `iss` is accepted; one that is present must match.
    if (*iss && !issuer_matches(flow, **iss))
        co_return oauth_failure("issuer", issuer_mismatch).answer();
    if (!*code || (*code)->empty() || (*code)->size() > max_code_bytes)
        co_return quiet_refusal("missing state or code").answer();

    auto sent = co_await state.http_client->send(token_request(flow, **code, pending->verifier));
    // The verifier has served its purpose once the exchange is over; dropping it now keeps it from
    // living on through the mailbox lookup.
    pending.reset();
    if (!sent) co_return oauth_failure("token transport", sent.error().message()).answer();
    WipedBody wiped{sent->body};
    if (auto status = status_error(sent->status, flow.token_url.buffer()))
        co_return oauth_failure("token response", status->message()).answer();
    auto token = decode_token(sent->body);
    // The cause is a fixed text, so nothing from the answer's body reaches the debug line.
    if (!token) co_return oauth_failure("token shape", "error decoding response body").answer();
    if (!accept_token(*token))
        co_return oauth_failure("token", "missing scope, invalid scheme or expired").answer();
    // Taken while the token is still whole, since the next statement moves the access token out of
    // it.
    const std::uint64_t lifetime = session_lifetime(*token);

    auto app = std::make_shared<App>(App{Credential::bearer(std::move(token->access_token)),
                                         state.jmap_url,
                                         {},
                                         state.allowed_to,
                                         state.http_client,
                                         state.limits});
    if (!state.org_domain) co_return quiet_refusal("missing state or code").answer();

    auto address = co_await mailbox_address(*app, *state.org_domain);
    if (!address) {
        tenant::audit_event("oauth.callback", "denied", "mailbox identity");
        debug_line("mailbox identity", address.error().message());
        co_return Failure{std::string(sign_in_refusal), 401}.answer();
    }
    // Must be set before `issue`, which is handed the only pointer to `app`.
    app->login_address = std::move(*address);

    auto session_cookie = state.issue(request.headers, std::move(app), lifetime);
    // This failure keeps its own status instead of becoming the 401 of the refusals above.
    if (!session_cookie) co_return session_cookie.error().answer();

    Answer answer = Answer::redirect(303, "/");
    answer.headers.add("set-cookie", std::move(*session_cookie));
    // Only a completed sign-in deletes the handshake cookie. After a refusal past `take` the
    // browser may still send it, but its state no longer has an entry.
    answer.headers.add("set-cookie", handshake_cookie("", 0));
    co_return answer;
}

}  // namespace keldmarch_mail::oauth
