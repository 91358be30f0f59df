/*
 * Builds the single sign-on settings from the environment and works on the table of started
 * sign-ins. `Flow::from_env` checks the issuer before it resolves the endpoints against it, and
 * hands the object out only when every step has passed. `https_url` brings each origin into one
 * normal form, on which the path comparisons here depend. `prune` and `take` reach the pending
 * table through its guard and judge expiry by the same clock.
 */
#include "oauth/flow.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include "core/jmap/url_check.hpp"
#include "core/secret_file.hpp"
#include "core/text.hpp"

namespace keldmarch_mail::oauth {
namespace {

constexpr std::string_view mail_scope = "urn:ietf:params:oauth:scope:mail";
// Compared byte for byte, so a scope written in another letter case is refused.
constexpr std::array<std::string_view, 6> supported_scopes = {
    "openid",
    "urn:ietf:params:oauth:scope:mail",
    "urn:ietf:params:oauth:scope:contacts",
    "urn:stalwart:oauth:scope:full",
    "urn:stalwart:oauth:scope:settings",
    "urn:stalwart:oauth:scope:security",
};
// An inclusive limit in bytes, for the client id and the client secret alike.
constexpr std::size_t max_client_text = 4096;

// The references passed in here start with a single "/", so they replace the whole path of `base`
// and keep its scheme, host and port.
Result<boost::urls::url> join(const boost::urls::url& base, std::string_view reference) {
    auto ref = boost::urls::parse_uri_reference(reference);
    if (!ref) return fail(ref.error().message());
    boost::urls::url out;
    auto done = boost::urls::resolve(base, *ref, out);
    if (!done) return fail(done.error().message());
    return out;
}

// Unset or blank text gives the mail scope alone. For "openid, openid" the pieces are "openid", an
// empty one between comma and blank, and "openid" again; the empty one and the repeat are dropped,
// the mail scope is put in front, and the result holds two scopes. One unsupported piece fails the
// whole setting.
Result<std::string> scopes_from(const Env& env) {
    auto value = env_text(env, "MAIL_OAUTH_SCOPES");
    const std::string_view trimmed = value ? trim(*value) : std::string_view{};
    if (trimmed.empty()) return std::string(mail_scope);

    std::vector<std::string_view> taken;
    std::size_t start = 0;
    // `i` runs one past the last character, so the end of the text closes the final piece as a
    // separator would: for "openid" that happens at i = 6.
    for (std::size_t i = 0; i <= trimmed.size(); ++i) {
        if (i < trimmed.size() &&
            std::string_view("\t\n\f\r ,").find(trimmed[i]) == std::string_view::npos)
            continue;
        const std::string_view piece = trim(trimmed.substr(start, i - start));
        start = i + 1;
        if (piece.empty()) continue;
        if (std::find(supported_scopes.begin(), supported_scopes.end(), piece) ==
            supported_scopes.end())
            return fail("unsupported OAuth scope in MAIL_OAUTH_SCOPES: " + std::string(piece));
        if (std::find(taken.begin(), taken.end(), piece) == taken.end()) taken.push_back(piece);
    }
    // The mail scope is put first only when it was not listed; otherwise the order given in the
    // setting stays.
    if (std::find(taken.begin(), taken.end(), mail_scope) == taken.end())
        taken.insert(taken.begin(), mail_scope);

    std::string scope;
    for (const auto& s : taken) {
        if (!scope.empty()) scope += ' ';
        scope += s;
    }
    return scope;
}

}  // namespace

Result<boost::urls::url> https_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return fail(parsed.error().message());
    boost::urls::url u(*parsed);
    u.normalize_scheme();
    const bool clean = u.scheme_id() == boost::urls::scheme::https && u.has_authority() &&
                       !u.encoded_host().empty() && u.encoded_user().empty() &&
                       u.encoded_password().empty() && !u.has_query() && !u.has_fragment();
    if (!clean) return fail("expected a clean https URL");
    if (u.has_port()) {
        // A view into `u` itself, so it must not be read once the port has been removed.
        const std::string_view port = u.port();
        std::uint32_t number = 0;
        for (char c : port) {
            number = number * 10 + static_cast<std::uint32_t>(c - '0');
            // Tested after each digit, so `number` is at most 655359 and cannot wrap, however long
            // the port text is.
            if (number > 65535) return fail("invalid port number");
        }
        if (port.empty() || number == 443) u.remove_port();
    }
    // An empty user part, a bare "@" before the host, passes the test above and is taken out here.
    if (u.has_userinfo()) u.remove_userinfo();
    u.normalize_authority();
    // No query or fragment is left, so an empty path ends the text. (Setting
    // the path through the URL object would write "/./" here.)
    if (u.encoded_path().empty()) u = boost::urls::url(std::string(u.buffer()) + "/");
    return u;
}

Result<PublicOrigin> public_origin(std::string_view text) {
    auto u = https_url(text);
    if (!u) return std::unexpected(std::move(u.error()));
    // One comparison is enough because `https_url` has already written an empty path as "/".
    if (u->encoded_path() != "/") return fail("MAIL_PUBLIC_ORIGIN must not contain a path");
    std::string origin = "https://" + std::string(u->encoded_host_and_port());
    if (!origin.starts_with("https://")) return fail("invalid public origin");
    std::string host = origin.substr(8);
    return PublicOrigin{std::move(origin), std::move(host)};
}

// A failure at any step returns its error and drops the half-filled object, so a caller never sees
// a `Flow` with some fields unset.
Result<std::unique_ptr<Flow>> Flow::from_env(std::string_view public_origin,
                                             const boost::urls::url& jmap_url, const Env& env,
                                             std::shared_ptr<const Clock> clock) {
    auto flow = std::make_unique<Flow>();
    flow->clock = std::move(clock);

    auto issuer_text = env_var(env, "MAIL_OAUTH_ISSUER");
    if (!issuer_text)
        return std::unexpected(std::move(issuer_text.error()).context("set MAIL_OAUTH_ISSUER"));
    auto issuer = https_url(*issuer_text);
    if (!issuer) return std::unexpected(std::move(issuer.error()));
    // An issuer path has to be refused, since the joins below would silently replace it.
    if (issuer->encoded_path() != "/" || !jmap::same_origin(*issuer, jmap_url))
        return fail("issuer must be the same HTTPS origin as JMAP");
    flow->issuer = std::move(*issuer);

    auto client_id = env_var(env, "MAIL_OAUTH_CLIENT_ID");
    if (!client_id)
        return std::unexpected(std::move(client_id.error()).context("set MAIL_OAUTH_CLIENT_ID"));
    // Trimming serves only to detect a blank id; the value is stored as given.
    if (trim(*client_id).empty() || client_id->size() > max_client_text)
        return fail("invalid OAuth client ID");
    flow->client_id = std::move(*client_id);

    auto scope = scopes_from(env);
    if (!scope) return std::unexpected(std::move(scope.error()));
    flow->scope = std::move(*scope);

    // Without the variable the client has no secret. Once it is set, an unreadable, empty or
    // oversized file is an error and does not fall back to a client without one.
    if (auto path = env("MAIL_OAUTH_SECRET_FILE")) {
        auto secret = read_secret_file(*path);
        if (!secret) return std::unexpected(std::move(secret.error()));
        if (secret->empty() || secret->size() > max_client_text)
            return fail("invalid OAuth client secret");
        flow->client_secret = std::move(*secret);
    }

    auto authorize = join(flow->issuer, "/login");
    if (!authorize) return std::unexpected(std::move(authorize.error()));
    flow->authorize_url = std::move(*authorize);
    auto token = join(flow->issuer, "/auth/token");
    if (!token) return std::unexpected(std::move(token.error()));
    flow->token_url = std::move(*token);
    // `public_origin` is the parameter here, which hides the function of the same name.
    auto origin = https_url(public_origin);
    if (!origin) return std::unexpected(std::move(origin.error()));
    auto redirect = join(*origin, "/oauth/callback");
    if (!redirect) return std::unexpected(std::move(redirect.error()));
    flow->redirect_uri = std::move(*redirect);
    return flow;
}

// The end is exclusive: an entry is removed when the clock reads exactly `expires`.
void Flow::prune() {
    pending.with([&](PendingTable& table) {
        std::erase_if(table,
                      [&](const auto& entry) { return clock->now() >= entry.second.expires; });
    });
}

std::optional<Pending> Flow::take(std::string_view state) {
    return pending.with([&](PendingTable& table) -> std::optional<Pending> {
        // Taking the node out and judging its expiry happen within one `with`, so of two requests
        // with the same state only one can get the entry. Expiry is tested here too, so the result
        // does not depend on `prune` having run.
        auto node = table.extract(std::string(state));
        if (node.empty()) return std::nullopt;
        if (clock->now() >= node.mapped().expires) return std::nullopt;  // wiped with the node
        return std::move(node.mapped());
    });
}

}  // namespace keldmarch_mail::oauth
