#pragma once
// The start-up values read before the gateway state: the listener port, the
// recipient rules, the attachment limits and the JMAP session URL, each
// checked in this order; the first failure ends start-up.
#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/attachment_limits.hpp"
#include "core/env.hpp"
#include "core/error.hpp"

namespace keldmarch_mail {

struct StartupConfig {
    std::uint16_t port = 8081;
    std::string listen_address;  // "127.0.0.1:<port>"
    std::vector<std::string> allowed_to;
    AttachmentLimits limits;
    boost::urls::url jmap_url;  // after the "/.well-known/jmap" rewrite
};

// Serve-mode steps 1 to 4.
[[nodiscard]] Result<StartupConfig> read_startup_config(const Env& env);

// MAIL_WEB_PORT, 8081 when unset; the health-check mode accepts 0.
[[nodiscard]] Result<std::uint16_t> read_port(const Env& env);

// The PEM text named by MAIL_PRIVATE_CA_FILE, if the variable is set.
[[nodiscard]] Result<std::optional<std::string>> read_private_ca(const Env& env);

// True when the URL's host is the address 127.0.0.1, in the dotted form or in
// one of the short and numeric forms that browsers read as it ("127.1",
// "0x7f.0.0.1"); never for a host name or another loopback address.
[[nodiscard]] bool loopback(const boost::urls::url_view& url);

}  // namespace keldmarch_mail
