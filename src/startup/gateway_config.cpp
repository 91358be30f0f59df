// The gateway settings and the single sign-on settings of the configuration.
#include <algorithm>
#include <array>

#include "core/helpers.hpp"
#include "core/secret_file.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "oauth/https_url.hpp"
#include "startup/config.hpp"

namespace keldmarch_mail {
namespace {

// In minutes, unlike the session timeout kept in the settings, which is in seconds.
constexpr std::uint64_t default_session_minutes = 20;
constexpr std::string_view default_org_name = "Keldmarch Mail";
constexpr std::string_view mail_scope = "urn:ietf:params:oauth:scope:mail";
constexpr std::array<std::string_view, 6> supported_scopes = {
    "openid",
    "urn:ietf:params:oauth:scope:mail",
    "urn:ietf:params:oauth:scope:contacts",
    "urn:stalwart:oauth:scope:full",
    "urn:stalwart:oauth:scope:settings",
    "urn:stalwart:oauth:scope:security",
};
// In bytes; bounds both the client ID and the client secret.
constexpr std::size_t max_client_text = 4096;

// Builds the space-separated scope text, in order of first appearance and without duplicates. The
// mail scope is put in front when it was not listed: "openid, openid" gives
// "urn:ietf:params:oauth:scope:mail openid". A missing or blank variable gives the mail scope
// alone.
Result<std::string> scopes_from(const Env& env) {
    auto value = env_text(env, "MAIL_OAUTH_SCOPES");
    const std::string_view trimmed = value ? trim(*value) : std::string_view{};
    if (trimmed.empty()) return std::string(mail_scope);

    // Views into `value`, which lives until the function returns; the result is copied into its
    // own string at the end.
    std::vector<std::string_view> taken;
    std::size_t start = 0;
    // Runs one step past the last character, so that the final piece is closed although no
    // separator follows it.
    for (std::size_t i = 0; i <= trimmed.size(); ++i) {
        if (i < trimmed.size() &&
            std::string_view("\t\n\f\r ,").find(trimmed[i]) == std::string_view::npos)
            continue;
        const std::string_view piece = trim(trimmed.substr(start, i - start));
        start = i + 1;
        // Neighbouring separators, as in ", ", leave an empty piece between them.
        if (piece.empty()) continue;
        if (std::find(supported_scopes.begin(), supported_scopes.end(), piece) ==
            supported_scopes.end())
            return fail("unsupported OAuth scope in MAIL_OAUTH_SCOPES: " + std::string(piece));
        if (std::find(taken.begin(), taken.end(), piece) == taken.end()) taken.push_back(piece);
    }
    if (std::find(taken.begin(), taken.end(), mail_scope) == taken.end())
        taken.insert(taken.begin(), mail_scope);

    std::string scope;
    for (const auto& s : taken) {
        if (!scope.empty()) scope += ' ';
        scope += s;
    }
    return scope;
}

// The organization domain, or else the one fixed mailbox of the fixed lab
// mode, into `settings` (whose mode is already known).
Result<void> read_mailbox_scope(const Env& env, tenant::GatewaySettings& settings) {
    // The mode is read from sign_on alone, so the caller must have filled it in before this call.
    const bool production = settings.sign_on.has_value();
    std::optional<std::string> domain;
    if (auto value = env_text(env, "MAIL_ORG_DOMAIN")) domain = ascii_lower(*value);
    // The mere presence of MAIL_FIXED_PILOT is refused in production, whatever its value.
    if (production && (!domain || env_present(env, "MAIL_FIXED_PILOT")))
        return fail("production requires one organization domain and forbids fixed lab mode");
    if (domain) {
        // The domain is tested as part of a sample address, which puts it through the same check
        // as a mailbox address.
        if (!address("mailbox@" + *domain)) return fail("invalid MAIL_ORG_DOMAIN");
        if (env_present(env, "MAIL_EMAIL") || env_present(env, "MAIL_PASSWORD_FILE"))
            return fail("do not configure a fixed mailbox when organization sign-in is enabled");
        // Also reached without a public origin: a local gateway may have an organization domain
        // and no single sign-on settings.
        settings.org_domain = std::move(domain);
        return {};
    }
    // Only the exact text "1" opts in; "true" or a missing variable is refused.
    if (env("MAIL_FIXED_PILOT") != std::optional<std::string>("1"))
        return fail("set MAIL_ORG_DOMAIN, or explicitly opt in to MAIL_FIXED_PILOT=1");
    auto email = env_var(env, "MAIL_EMAIL");
    if (!email) return pass_up(email, "set MAIL_EMAIL");
    if (!address(*email)) return fail("invalid MAIL_EMAIL");
    auto path = env_var(env, "MAIL_PASSWORD_FILE");
    if (!path) return pass_up(path, "set MAIL_PASSWORD_FILE");
    auto password = read_secret_file(*path);
    if (!password) return pass_up(password);
    if (password->empty()) return fail("empty mailbox password");
    settings.fixed_mailbox = tenant::FixedMailbox{std::move(*email), std::move(*password)};
    return {};
}

// The idle timeout in seconds. A missing or blank variable gives 20 * 60 = 1200.
Result<std::uint64_t> session_timeout_from(const Env& env) {
    const auto value = env_text(env, "MAIL_SESSION_MINUTES");
    const std::string_view trimmed = value ? trim(*value) : std::string_view{};
    if (trimmed.empty()) return default_session_minutes * 60;
    auto minutes = parse_u64(trimmed);
    if (!minutes) return pass_up(minutes, "invalid MAIL_SESSION_MINUTES");
    // Both ends are accepted, giving 300 to 28800 seconds; the upper bound also keeps the
    // multiplication below from overflowing.
    if (*minutes < 5 || *minutes > 480)
        return fail("MAIL_SESSION_MINUTES must be between 5 and 480");
    return *minutes * 60;
}

Result<std::string> org_name_from(const Env& env) {
    const auto value = env_text(env, "MAIL_ORG_NAME");
    const std::string_view trimmed = value ? trim(*value) : std::string_view{};
    if (trimmed.empty()) return std::string(default_org_name);
    // The length is counted in bytes after trimming, so a name with non-ASCII letters reaches 64
    // with fewer characters.
    if (trimmed.size() > 64 || has_control_char(trimmed)) return fail("invalid MAIL_ORG_NAME");
    return std::string(trimmed);
}

// Downloads are allowed unless switched off: " No " is trimmed and lowered to "no" and gives
// false, a blank value gives true. An unknown word is an error, so a misspelt attempt to forbid
// downloads does not leave them on.
Result<bool> downloads_from(const Env& env) {
    const auto value = env_text(env, "MAIL_ALLOW_ATTACHMENT_DOWNLOADS");
    if (!value) return true;
    const std::string word = ascii_lower(trim(*value));
    if (word.empty() || word == "1" || word == "true" || word == "yes") return true;
    if (word == "0" || word == "false" || word == "no") return false;
    return fail("MAIL_ALLOW_ATTACHMENT_DOWNLOADS must be true or false");
}

}  // namespace

Result<tenant::GatewaySettings> read_gateway_settings(const Env& env, boost::urls::url jmap_url,
                                                      std::string_view listen_address,
                                                      std::vector<std::string> allowed_to,
                                                      AttachmentLimits limits) {
    tenant::GatewaySettings settings;

    // A published origin means production.
    if (auto origin_text = env_text(env, "MAIL_PUBLIC_ORIGIN")) {
        if (env_present(env, "MAIL_DEBUG")) return fail("MAIL_DEBUG must not be set in production");
        auto origin = oauth::public_origin(*origin_text);
        if (!origin) return pass_up(origin);
        settings.public_origin = std::move(origin->origin);
        settings.public_host = std::move(origin->host);
        // The JMAP URL is only lent here, for the comparison with the issuer; it is moved into the
        // settings at the end, once nothing needs it any more.
        auto sign_on = read_sign_on(env, settings.public_origin, jmap_url);
        if (!sign_on) return pass_up(sign_on);
        settings.sign_on = std::move(*sign_on);
    } else {
        settings.public_origin = "http://" + std::string(listen_address);
        settings.public_host = std::string(listen_address);
    }

    if (auto scope = read_mailbox_scope(env, settings); !scope) return pass_up(scope);

    auto timeout = session_timeout_from(env);
    if (!timeout) return pass_up(timeout);
    settings.session_timeout = *timeout;
    auto name = org_name_from(env);
    if (!name) return pass_up(name);
    settings.org_name = std::move(*name);
    auto downloads = downloads_from(env);
    if (!downloads) return pass_up(downloads);
    settings.allow_attachment_downloads = *downloads;

    settings.jmap_url = std::move(jmap_url);
    settings.allowed_to = std::move(allowed_to);
    settings.limits = limits;
    return settings;
}

Result<tenant::SignOnSettings> read_sign_on(const Env& env, std::string_view public_origin,
                                            const boost::urls::url& jmap_url) {
    tenant::SignOnSettings settings;

    auto issuer_text = env_var(env, "MAIL_OAUTH_ISSUER");
    if (!issuer_text) return pass_up(issuer_text, "set MAIL_OAUTH_ISSUER");
    auto issuer = oauth::https_url(*issuer_text);
    if (!issuer) return pass_up(issuer);
    // The endpoints below are placed directly under the issuer's root, so an issuer with a path of
    // its own, such as "/realm", is refused.
    if (issuer->encoded_path() != "/" || !same_origin(*issuer, jmap_url))
        return fail("issuer must be the same HTTPS origin as JMAP");
    settings.issuer = std::move(*issuer);

    auto client_id = env_var(env, "MAIL_OAUTH_CLIENT_ID");
    if (!client_id) return pass_up(client_id, "set MAIL_OAUTH_CLIENT_ID");
    // Trimming serves only to detect a blank ID; the value is stored with any surrounding spaces.
    if (trim(*client_id).empty() || client_id->size() > max_client_text)
        return fail("invalid OAuth client ID");
    settings.client_id = std::move(*client_id);

    auto scope = scopes_from(env);
    if (!scope) return pass_up(scope);
    settings.scope = std::move(*scope);

    // The secret is optional, but once a file is named it must be readable and must not be empty.
    if (auto path = env("MAIL_OAUTH_SECRET_FILE")) {
        auto secret = read_secret_file(*path);
        if (!secret) return pass_up(secret);
        if (secret->empty() || secret->size() > max_client_text)
            return fail("invalid OAuth client secret");
        settings.client_secret = std::move(*secret);
    }

    auto authorize = resolve_reference(settings.issuer, "/login");
    if (!authorize) return pass_up(authorize);
    settings.authorize_url = std::move(*authorize);
    auto token = resolve_reference(settings.issuer, "/auth/token");
    if (!token) return pass_up(token);
    settings.token_url = std::move(*token);
    auto origin = oauth::https_url(public_origin);
    if (!origin) return pass_up(origin);
    // This path must match the "/oauth/callback" route in build_routes, or the browser's return
    // from sign-on finds no handler.
    auto redirect = resolve_reference(*origin, "/oauth/callback");
    if (!redirect) return pass_up(redirect);
    settings.redirect_uri = std::move(*redirect);
    return settings;
}

}  // namespace keldmarch_mail
