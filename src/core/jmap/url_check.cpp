/*
 * Resolves URLs against a base and judges whether two URLs share an origin. Each URL is reduced to
 * a normalised scheme, host and port, and those are compared, so differences in spelling do not
 * count. Resolving does not restrict the origin: an absolute reference replaces the base's host,
 * so callers check the result separately.
 */
#include "core/jmap/url_check.hpp"

#include <boost/url/parse.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace keldmarch_mail::jmap {
namespace {

struct Origin {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
};

// Folds ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::optional<Origin> origin_of(const boost::urls::url_view_base& u) {
    Origin o;
    o.scheme = lowered(std::string(u.scheme()));
    std::uint16_t default_port = 0;
    if (o.scheme == "http")
        default_port = 80;
    else if (o.scheme == "https")
        default_port = 443;
    else
        return std::nullopt;
    // Addresses are printed from their parsed value, so [0:0:0:0:0:0:0:1] and [::1] give the same
    // host.
    switch (u.host_type()) {
        case boost::urls::host_type::name: o.host = lowered(u.host()); break;
        case boost::urls::host_type::ipv4: o.host = u.host_ipv4_address().to_string(); break;
        case boost::urls::host_type::ipv6: o.host = "[" + u.host_ipv6_address().to_string() + "]"; break;
        default: return std::nullopt;
    }
    if (o.host.empty()) return std::nullopt;
    if (!u.has_port() || u.port().empty()) {
        o.port = default_port;
    } else {
        o.port = u.port_number();
        // port_number() is 0 for a port text that does not fit 16 bits.
        if (o.port == 0 && u.port().find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    }
    return o;
}

}  // namespace

Result<boost::urls::url> resolve_reference(const boost::urls::url_view_base& base, std::string_view text) {
    auto ref = boost::urls::parse_uri_reference(text);
    if (!ref) return fail("invalid URL: " + ref.error().message());
    boost::urls::url out;
    if (auto r = boost::urls::resolve(base, *ref, out); !r) return fail("invalid URL: " + r.error().message());
    return out;
}

bool same_origin(const boost::urls::url_view_base& a, const boost::urls::url_view_base& b) {
    const auto oa = origin_of(a);
    const auto ob = origin_of(b);
    // A URL without a usable origin matches nothing, not even itself.
    return oa && ob && *oa == *ob;
}

bool has_credentials(const boost::urls::url_view_base& u) {
    return !u.encoded_user().empty() || !u.encoded_password().empty();
}

}  // namespace keldmarch_mail::jmap
