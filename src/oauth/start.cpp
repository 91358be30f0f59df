/*
 * Turns a sign-in request into a stored pending entry and the issuer's URL. One random state ties
 * the parts together: it keys the pending table, travels in the URL and is set in the cookie. The
 * verifier stays in the table and only its challenge goes into the URL. The entry is stored before
 * the answer is built, so a URL is handed out only for a sign-in that was recorded.
 */
#include "oauth/start.hpp"

#include <boost/url/url.hpp>

#include "core/audit.hpp"
#include "core/failure.hpp"
#include "core/random.hpp"
#include "oauth/form_encoding.hpp"
#include "oauth/handshake_cookie.hpp"
#include "oauth/pkce.hpp"
#include "tenant/flow.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail::oauth {

std::string authorization_url(const tenant::Flow& flow, std::string_view state,
                              std::string_view challenge) {
    // A copy, so that one sign-in's parameters never reach the shared flow. A query already in the
    // configured URL stays in front of them.
    boost::urls::url url = flow.authorize_url;
    auto params = url.encoded_params();
    const auto add = [&](std::string_view name, std::string_view value) {
        // The parameter list takes its text as already encoded. The views below refer to these two
        // strings, which must live until append has copied them.
        const std::string encoded_name = form_component(name);
        const std::string encoded_value = form_component(value);
        params.append({boost::urls::pct_string_view(encoded_name),
                       boost::urls::pct_string_view(encoded_value)});
    };
    add("response_type", "code");
    add("client_id", flow.client_id);
    add("redirect_uri", flow.redirect_uri.buffer());
    add("scope", flow.scope);
    add("state", state);
    add("code_challenge", challenge);
    add("code_challenge_method", "S256");
    return std::string(url.buffer());
}

Task<Answer> start(tenant::Gateway& state, Request& /*request*/) {
    if (!state.flow) co_return Failure{"OAuth sign-in is unavailable.", 404}.answer();
    if (!state.allow_login_attempt())
        co_return Failure{"Try signing in again in a minute.", 429}.answer();
    tenant::Flow& flow = *state.flow;
    // Runs before the capacity test below, so that entries it drops do not count towards the
    // limit.
    flow.prune();

    std::string sign_in = random_token();
    SecretString verifier = code_verifier();
    // Computed now because the verifier is moved into the table below.
    const std::string challenge = code_challenge(verifier.view());
    const Instant expires = add_seconds(flow.clock->now(), pending_lifetime_secs);

    const bool stored = flow.pending.with([&](tenant::Flow::PendingTable& table) {
        if (table.size() >= max_pending) {
            tenant::audit_event("oauth.start", "busy", "pending OAuth capacity reached");
            return false;
        }
        // A state already present (never, with random states) is replaced;
        // the old verifier is wiped with its entry.
        table.insert_or_assign(sign_in, tenant::Pending{std::move(verifier), expires});
        return true;
    });
    // The refusing branch returns before the move, so the verifier is still held here and has to
    // be cleared.
    if (!stored) {
        verifier.clear();
        co_return Failure{"Sign-in is busy.", 503}.answer();
    }

    const std::string url = authorization_url(flow, sign_in, challenge);
    tenant::audit_event("oauth.start", "ok", "issued PKCE challenge");
    Answer answer = Answer::json(JsonObject{{"redirect", url}});
    answer.headers.add("set-cookie", handshake_cookie(sign_in, pending_lifetime_secs));
    co_return answer;
}

}  // namespace keldmarch_mail::oauth
