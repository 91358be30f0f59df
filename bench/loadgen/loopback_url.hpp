#pragma once
// The target of a load tool: an http:// URL whose host is a 127.x.x.x
// address and whose port is given.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

struct LoopbackUrl {
    std::string host;
    std::uint16_t port = 0;
    std::string path = "/";  // with the query, "/" when the URL has none
};

// The parts of `url`, or nothing for any other scheme, a missing or out of
// range port, or a host that is no IPv4 loopback address.
[[nodiscard]] inline std::optional<LoopbackUrl> parse_loopback_url(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (!url.starts_with(kScheme)) return std::nullopt;
    url.remove_prefix(kScheme.size());
    const std::size_t slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    LoopbackUrl out;
    if (slash != std::string_view::npos) out.path = std::string(url.substr(slash));
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(0, colon));
    const long port = std::strtol(std::string(authority.substr(colon + 1)).c_str(), nullptr, 10);
    if (port <= 0 || port > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(port);
    in_addr a{};
    if (::inet_pton(AF_INET, out.host.c_str(), &a) != 1) return std::nullopt;
    if ((ntohl(a.s_addr) >> 24) != 127) return std::nullopt;
    return out;
}

}  // namespace bench
