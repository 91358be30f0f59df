#include "core/url.hpp"

#include <boost/url/parse.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "core/text.hpp"

namespace keldmarch_mail {
namespace {

struct Origin {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const boost::urls::url_view_base& u) {
    Origin o;
    o.scheme = ascii_lower(u.scheme());
    std::uint16_t default_port = 0;
    if (o.scheme == "http")
        default_port = 80;
    else if (o.scheme == "https")
        default_port = 443;
    else
        return std::nullopt;
    switch (u.host_type()) {
        case boost::urls::host_type::name:
            o.host = ascii_lower(u.host());
            break;
        case boost::urls::host_type::ipv4:
            o.host = u.host_ipv4_address().to_string();
            break;
        case boost::urls::host_type::ipv6:
            o.host = "[" + u.host_ipv6_address().to_string() + "]";
            break;
        default:
            return std::nullopt;
    }
    if (o.host.empty()) return std::nullopt;
    if (!u.has_port() || u.port().empty()) {
        o.port = default_port;
    } else {
        o.port = u.port_number();
        // port_number() is 0 for a port text that does not fit 16 bits.
        if (o.port == 0 && u.port().find_first_not_of('0') != std::string_view::npos)
            return std::nullopt;
    }
    return o;
}

// RFC 3986, section 5.2.4, on the encoded path: only the literal segments
// "." and ".." are dot segments.
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            const auto cut = out.rfind('/');
            out.resize(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const auto next = in.find('/', 1);
            const auto n = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(0, n));
            in.remove_prefix(n);
        }
    }
    return out;
}

}  // namespace

// Reference resolution of RFC 3986, section 5.2.2, on the encoded parts. The
// URL library's own `resolve` (Boost 1.81) is not used: it decodes %2F and
// %2E in the path, which would let an encoded value split or remove segments.
Result<boost::urls::url> resolve_reference(const boost::urls::url_view_base& base,
                                           std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return fail("invalid URL: " + parsed.error().message());
    const boost::urls::url_view ref = *parsed;
    std::string target;
    std::string_view authority, query;
    bool has_authority = false, has_query = false;
    std::string path;
    if (ref.has_scheme()) {
        target = std::string(ref.scheme());
        has_authority = ref.has_authority();
        authority = ref.encoded_authority();
        path = remove_dot_segments(ref.encoded_path());
        has_query = ref.has_query();
        query = ref.encoded_query();
    } else {
        target = std::string(base.scheme());
        if (ref.has_authority()) {
            has_authority = true;
            authority = ref.encoded_authority();
            path = remove_dot_segments(ref.encoded_path());
            has_query = ref.has_query();
            query = ref.encoded_query();
        } else {
            has_authority = base.has_authority();
            authority = base.encoded_authority();
            const std::string_view ref_path = ref.encoded_path();
            if (ref_path.empty()) {
                path = std::string(base.encoded_path());
                has_query = ref.has_query() || base.has_query();
                query = ref.has_query() ? ref.encoded_query() : base.encoded_query();
            } else {
                if (ref_path.starts_with('/')) {
                    path = remove_dot_segments(ref_path);
                } else {
                    const std::string_view base_path = base.encoded_path();
                    std::string merged;
                    if (base.has_authority() && base_path.empty()) {
                        merged = "/";
                    } else if (const auto slash = base_path.rfind('/');
                               slash != std::string_view::npos) {
                        merged = std::string(base_path.substr(0, slash + 1));
                    }
                    merged += ref_path;
                    path = remove_dot_segments(merged);
                }
                has_query = ref.has_query();
                query = ref.encoded_query();
            }
        }
    }
    target += ':';
    if (has_authority) {
        target += "//";
        target += authority;
    }
    target += path;
    if (has_query) {
        target += '?';
        target += query;
    }
    if (ref.has_fragment()) {
        target += '#';
        target += ref.encoded_fragment();
    }
    auto resolved = boost::urls::parse_uri(target);
    if (!resolved) return fail("invalid URL: " + resolved.error().message());
    return boost::urls::url(*resolved);
}

bool same_origin(const boost::urls::url_view_base& a, const boost::urls::url_view_base& b) {
    const auto oa = origin_of(a);
    const auto ob = origin_of(b);
    return oa && ob && *oa == *ob;
}

bool has_credentials(const boost::urls::url_view_base& u) {
    return !u.encoded_user().empty() || !u.encoded_password().empty();
}

}  // namespace keldmarch_mail
