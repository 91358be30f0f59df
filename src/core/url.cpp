#include "core/url.hpp"

#include <algorithm>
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

// The parts of a URL text in which the URL Standard percent-encodes.
enum class Part { path, query, fragment };

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `c`, at the start of `rest`, is written percent-encoded in `part`:
// the bytes of the URL Standard's percent-encode set for that part (C0
// controls, space, bytes above 0x7E and the part's own characters; the query
// set is that of http and https), and besides them the characters that the
// Standard keeps as they are but an RFC 3986 URL cannot hold ("[", "]", "^",
// "|", "\", and in a query or fragment also "`", "{", "}" and "#"; a "%"
// that starts no escape), which a server reads the same.
bool encoded_in(Part part, unsigned char c, std::string_view rest) {
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '[':
        case ']':
        case '^':
        case '|':
        case '\\':
        case '`':
        case '{':
        case '}':
            return true;
        case '%':
            return rest.size() < 3 || !hex_digit(rest[1]) || !hex_digit(rest[2]);
        case '\'':
            return part == Part::query;
        case '#':
            return part == Part::fragment;
        default:
            return false;
    }
}

void append_encoded(std::string& out, std::string_view text, Part part) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!encoded_in(part, c, text.substr(i))) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
}

// The length of the scheme and its ":" at the start of `text`, or 0.
std::size_t scheme_length(std::string_view text) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !letter(text[0])) return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i + 1;
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

// `text` as the URL Standard's parser reads it, written so that an RFC 3986
// parser takes it the same way: C0 controls and spaces at both ends removed,
// every tab and line break removed, "\" read as "/" before the query of an
// http or https URL (or of a reference against one), and the characters
// that the Standard percent-encodes in the path, the query and the fragment
// encoded there. The scheme and the authority are kept as they are.
std::string browser_form(std::string_view text, bool base_special) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string in;
    in.reserve(text.size());
    for (const char c : text)
        if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);

    const std::size_t scheme = scheme_length(in);
    const std::string lower_scheme = ascii_lower(std::string_view(in).substr(0, scheme));
    const bool special =
        scheme == 0 ? base_special : lower_scheme == "http:" || lower_scheme == "https:";
    const std::size_t query_or_fragment = in.find_first_of("?#", scheme);
    if (special) {
        const std::size_t end = std::min(query_or_fragment, in.size());
        std::replace(in.begin() + static_cast<std::ptrdiff_t>(scheme),
                     in.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
    }

    std::string out(in, 0, scheme);
    std::string_view rest = std::string_view(in).substr(scheme);
    if (rest.starts_with("//")) {
        const std::size_t authority_end = std::min(rest.find_first_of("/?#", 2), rest.size());
        out.append(rest.substr(0, authority_end));
        rest.remove_prefix(authority_end);
    }
    const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
    append_encoded(out, rest.substr(0, path_end), Part::path);
    rest.remove_prefix(path_end);
    if (rest.starts_with('?')) {
        const std::size_t query_end = std::min(rest.find('#'), rest.size());
        out.push_back('?');
        append_encoded(out, rest.substr(1, query_end - 1), Part::query);
        rest.remove_prefix(query_end);
    }
    if (rest.starts_with('#')) {
        out.push_back('#');
        append_encoded(out, rest.substr(1), Part::fragment);
    }
    return out;
}

}  // namespace

// Reference resolution of RFC 3986, section 5.2.2, on the encoded parts of
// the reference in its browser form. The URL library's own `resolve` (Boost
// 1.81) is not used: it decodes %2F and %2E in the path, which would let an
// encoded value split or remove segments.
Result<boost::urls::url> resolve_reference(const boost::urls::url_view_base& base,
                                           std::string_view text) {
    const std::string base_scheme = ascii_lower(base.scheme());
    const std::string prepared =
        browser_form(text, base_scheme == "http" || base_scheme == "https");
    auto parsed = boost::urls::parse_uri_reference(prepared);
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
