/*
 * Builds the request that trades an authorization code for a token, then reads and judges the
 * answer. decode_token checks only shape and types; accept_token applies the sign-in rules to what
 * it gives, so a decoded token is not yet an accepted one. session_lifetime does not repeat those
 * checks.
 */
#include "oauth/token.hpp"

#include <array>

#include "core/jmap/app.hpp"
#include "core/json_read.hpp"
#include "core/white_space.hpp"
#include "oauth/form_encoding.hpp"
#include "tenant/flow.hpp"

namespace keldmarch_mail::oauth {
namespace {

constexpr std::array<std::string_view, 2> mail_scopes = {"urn:ietf:params:oauth:scope:mail",
                                                         "urn:stalwart:oauth:scope:full"};

// Compares whole words, so a longer word that merely contains a wanted scope does not count.
// "openid urn:ietf:params:oauth:scope:mail" passes on its second word; an empty or blank scope
// gives false.
bool grants_mail(std::string_view scope) {
    while (!scope.empty()) {
        if (const std::size_t n = leading_white_space_char(scope)) {
            scope.remove_prefix(n);
            continue;
        }
        std::size_t end = 0;
        while (end < scope.size() && leading_white_space_char(scope.substr(end)) == 0) ++end;
        const std::string_view piece = scope.substr(0, end);
        for (std::string_view wanted : mail_scopes)
            if (piece == wanted) return true;
        scope.remove_prefix(end);
    }
    return false;
}

bool is_bearer(std::string_view type) {
    constexpr std::string_view bearer = "bearer";
    // Comes first so that the loop can index `type` by the length of "bearer".
    if (type.size() != bearer.size()) return false;
    for (std::size_t i = 0; i < bearer.size(); ++i) {
        char c = type[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != bearer[i]) return false;
    }
    return true;
}

}  // namespace

UpstreamRequest token_request(const tenant::Flow& flow, std::string_view code,
                              const SecretString& verifier) {
    UpstreamRequest request;
    request.method = "POST";
    request.url = std::string(flow.token_url.buffer());
    request.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    append_form_pair(request.body, "grant_type", "authorization_code");
    append_form_pair(request.body, "redirect_uri", flow.redirect_uri.buffer());
    append_form_pair(request.body, "code", code);
    append_form_pair(request.body, "code_verifier", verifier.view());
    // The client names itself in one place: the header with a secret, the body without. The copy
    // leaves the flow's own secret in place for later sign-ins.
    if (flow.client_secret) {
        // HTTP Basic of "client_id:secret", built (and wiped) like a mailbox
        // password credential.
        Credential::password(flow.client_secret->copy()).apply(request, flow.client_id);
    } else {
        append_form_pair(request.body, "client_id", flow.client_id);
    }
    return request;
}

Result<Token> decode_token(std::string_view body) {
    auto parsed = parse_browser_json(body);
    if (!parsed) return pass_up(parsed);
    if (const auto* array = parsed->if_array(); array && array->size() != 4) {
        // An array of the wrong length may still hold the access token, so this exit wipes too.
        wipe_strings(*parsed);
        return fail("invalid length " + std::to_string(array->size()) +
                    ", expected a token of 4 elements");
    }
    auto token = decode<Token>(
        *parsed,
        fields(field("access_token", &Token::access_token), field("token_type", &Token::token_type),
               field("expires_in", &Token::expires_in), field("scope", &Token::scope)));
    // Must follow the decoding, which reads from this tree. A failed decode passes through here as
    // well.
    wipe_strings(*parsed);
    return token;
}

bool accept_token(const Token& token) {
    if (!is_bearer(token.token_type)) return false;
    if (token.expires_in < min_token_lifetime_secs) return false;
    if (token.access_token.empty() || token.access_token.size() > max_access_token_bytes)
        return false;
    // An absent scope passes, since OAuth lets the issuer omit it when it grants what was asked.
    // An empty one is present and fails.
    if (token.scope && !grants_mail(*token.scope)) return false;
    return true;
}

std::uint64_t session_lifetime(const Token& token) {
    constexpr std::uint64_t margin = 5;
    // The test keeps the unsigned subtraction from wrapping: 3 gives 0, not a huge number. The
    // shortest accepted lifetime, 10, gives 5.
    return token.expires_in > margin ? token.expires_in - margin : 0;
}

}  // namespace keldmarch_mail::oauth
