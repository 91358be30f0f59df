#include "startup/config.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/helpers.hpp"
#include "core/text.hpp"

namespace keldmarch_mail {
namespace {

Result<std::uint64_t> read_limit(const Env& env, std::string_view name, std::uint64_t fallback) {
    auto text = env_text(env, name);
    if (!text) return fallback;
    return parse_u64(*text);
}

Result<std::vector<std::string>> read_allowed_to(const Env& env) {
    auto text = env_var(env, "MAIL_ALLOWED_TO");
    if (!text) return std::unexpected(std::move(text.error()).context("set MAIL_ALLOWED_TO"));
    std::vector<std::string> rules;
    for (auto rule : comma_list(*text)) rules.emplace_back(rule);
    if (rules.empty()) return fail("invalid MAIL_ALLOWED_TO list");
    for (const auto& rule : rules) {
        if (valid_allowed_rule(rule)) continue;
        // "*" alone is the production mode's open rule.
        if (rules.size() == 1 && rule == "*" && env_present(env, "MAIL_PUBLIC_ORIGIN")) break;
        return fail("invalid MAIL_ALLOWED_TO list");
    }
    return rules;
}

Result<boost::urls::url> read_jmap_url(const Env& env) {
    auto text = env_var(env, "MAIL_JMAP");
    if (!text) return std::unexpected(std::move(text.error()).context("set MAIL_JMAP"));
    auto parsed = boost::urls::parse_absolute_uri(*text);
    if (!parsed) return fail(parsed.error().message());
    boost::urls::url url(*parsed);
    url.normalize_scheme();
    url.normalize_authority();
    const bool https = url.scheme_id() == boost::urls::scheme::https;
    const bool local_http = url.scheme_id() == boost::urls::scheme::http && loopback(url);
    if (!url.encoded_user().empty() || url.has_password() || !(https || local_http))
        return fail("JMAP requires HTTPS except for the local test on 127.0.0.1");
    if (url.encoded_path() == "/.well-known/jmap") url.set_encoded_path("/jmap/session");
    return url;
}

}  // namespace

bool loopback(const boost::urls::url_view& url) {
    return url.has_authority() && url.encoded_host() == "127.0.0.1";
}

Result<std::uint16_t> read_port(const Env& env) {
    auto text = env_text(env, "MAIL_WEB_PORT");
    if (!text) return std::uint16_t{8081};
    return parse_u16(*text);
}

Result<StartupConfig> read_startup_config(const Env& env) {
    StartupConfig config;

    auto port = read_port(env);
    if (!port) return std::unexpected(std::move(port.error()));
    if (*port == 0) return fail("use a fixed nonzero web port");
    config.port = *port;
    config.listen_address = "127.0.0.1:" + std::to_string(*port);

    auto rules = read_allowed_to(env);
    if (!rules) return std::unexpected(std::move(rules.error()));
    config.allowed_to = std::move(*rules);

    auto count = read_limit(env, "MAIL_MAX_ATTACHMENTS", config.limits.max_attachments);
    if (!count) return std::unexpected(std::move(count.error()));
    auto per_file =
        read_limit(env, "MAIL_MAX_ATTACHMENT_BYTES", config.limits.max_attachment_bytes);
    if (!per_file) return std::unexpected(std::move(per_file.error()));
    auto total = read_limit(env, "MAIL_MAX_TOTAL_ATTACHMENT_BYTES",
                            config.limits.max_total_attachment_bytes);
    if (!total) return std::unexpected(std::move(total.error()));
    if (*count == 0 || *per_file == 0 || *per_file > *total)
        return fail("invalid attachment limits");
    config.limits = {*count, *per_file, *total};

    auto url = read_jmap_url(env);
    if (!url) return std::unexpected(std::move(url.error()));
    config.jmap_url = std::move(*url);
    return config;
}

Result<std::optional<std::string>> read_private_ca(const Env& env) {
    auto path = env(std::string_view("MAIL_PRIVATE_CA_FILE"));
    if (!path) return std::optional<std::string>{};
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
        const int err = errno;
        return std::unexpected(
            Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")")
                .context("read explicit organization CA certificate"));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        return std::unexpected(
            Error("read failed").context("read explicit organization CA certificate"));
    return std::optional<std::string>(content.str());
}

}  // namespace keldmarch_mail
