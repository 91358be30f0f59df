#pragma once
// The one configuration reader. Every MAIL_* variable is read here, once, at
// start-up, into one plain value; the gateway state and the single sign-on
// settings are built from it. The checks run in a fixed order and the first
// failure ends start-up:
//
//   1. MAIL_WEB_PORT          5. MAIL_PRIVATE_CA_FILE (read and parsed)
//   2. MAIL_ALLOWED_TO        6. the gateway settings (`read_gateway_settings`)
//   3. the attachment limits
//   4. MAIL_JMAP
//
// (MAIL_DEBUG is also read again at each mail-server failure, through the
// serving environment of core/env.hpp.)
#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/attachment_limits.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "tenant/flow.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail {

struct Config {
    std::uint16_t port = 8081;
    std::string listen_address;  // "127.0.0.1:<port>"
    // The certificates of MAIL_PRIVATE_CA_FILE, checked, as PEM text.
    std::optional<std::string> extra_roots_pem;
    // The recipient rules, the attachment limits, the JMAP session URL (after
    // the "/.well-known/jmap" rewrite) and everything else the state needs.
    tenant::GatewaySettings gateway;
};

// The whole configuration of the serve mode, in the order above.
[[nodiscard]] Result<Config> read_config(const Env& env);

// MAIL_WEB_PORT, 8081 when unset; the health-check mode accepts 0.
[[nodiscard]] Result<std::uint16_t> read_port(const Env& env);

// The gateway settings, given the values read before them: the sign-in mode with the
// public origin and the single sign-on settings, the organization domain or
// the fixed mailbox (whose password file is read), the idle timeout, the
// organization name and the download switch, in that order.
[[nodiscard]] Result<tenant::GatewaySettings> read_gateway_settings(
    const Env& env, boost::urls::url jmap_url, std::string_view listen_address,
    std::vector<std::string> allowed_to, AttachmentLimits limits);

// The single sign-on settings of the production mode: MAIL_OAUTH_ISSUER,
// MAIL_OAUTH_CLIENT_ID, MAIL_OAUTH_SCOPES and MAIL_OAUTH_SECRET_FILE (and the
// file it names), in that order. `public_origin` is the origin text given by
// `oauth::public_origin`.
[[nodiscard]] Result<tenant::SignOnSettings> read_sign_on(const Env& env,
                                                          std::string_view public_origin,
                                                          const boost::urls::url& jmap_url);

// True when the URL's host is the address 127.0.0.1, in the dotted form or in
// one of the short and numeric forms that browsers read as it ("127.1",
// "0x7f.0.0.1"); never for a host name or another loopback address.
[[nodiscard]] bool loopback(const boost::urls::url_view& url);

}  // namespace keldmarch_mail
