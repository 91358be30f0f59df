#include "startup/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/url/host_type.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <cerrno>
#include <limits>
#include <system_error>

#include "core/helpers.hpp"
#include "core/http/trusted_roots.hpp"
#include "core/text.hpp"

namespace keldmarch_mail {
namespace {

// The fallback stands in only for a missing value; text that does not parse is an error, so a
// mistyped limit stops start-up instead of quietly becoming the default.
Result<std::uint64_t> read_limit(const Env& env, std::string_view name, std::uint64_t fallback) {
    auto text = env_text(env, name);
    if (!text) return fallback;
    return parse_u64(*text);
}

// One part of an IPv4 host in the URL Standard's forms: decimal, octal with a
// leading "0", or hexadecimal with "0x"; an empty remainder is 0.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        // A lone "0" has size 1 and stays decimal, while "010" is read as octal and gives 8.
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // Refuses digits outside the base, such as the "8" in "08" or a letter in a decimal part.
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        // Checked after every digit, so the value is below 2^32 before each multiplication and a
        // part of any length cannot overflow the 64 bits.
        if (value > 0xFFFF'FFFFu) return std::nullopt;
    }
    return value;
}

// The address of a host written in one of the URL Standard's IPv4 forms
// ("127.1", "0x7f.0.0.1", "2130706433", "127.0.0.1."), as the browser and the
// URL Standard read it; nothing for a host name or a malformed number.
std::optional<std::uint32_t> ipv4_host(std::string_view host) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Drops one trailing dot: "127.0.0.1." splits into five parts and becomes four. An empty host
    // keeps its single empty part and "1.." keeps one of its two, so the loop below refuses both.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.empty() || parts.size() > 4) return std::nullopt;
    std::uint64_t address = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty()) return std::nullopt;
        auto number = ipv4_number(parts[i]);
        if (!number) return std::nullopt;
        // Every part but the last is one byte; the last fills the bytes left.
        if (i + 1 < parts.size()) {
            if (*number > 255) return std::nullopt;
            address += *number << (8 * (3 - i));
        } else {
            // With i parts before it, the last part may fill 4 - i bytes. For "127.1" the first
            // part gives 127 << 24 = 0x7F000000, then 1 is within 0xFFFFFF and is added, giving
            // 0x7F000001. A single number may use all 32 bits.
            if (*number > (0xFFFF'FFFFull >> (8 * i))) return std::nullopt;
            address += *number;
        }
    }
    // The cast loses nothing, since each part was held to its own bytes and the sum fits in 32
    // bits.
    return static_cast<std::uint32_t>(address);
}

Error os_error(int code) {
    return Error(std::generic_category().message(code) + " (os error " + std::to_string(code) +
                 ")");
}

// The whole file; a failure to open or to read it (a directory included) is
// the operating system's error.
Result<std::string> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::string content;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Saved before close, which may overwrite errno; at the end of the file (n is 0) the saved
        // code is not used.
        const int code = errno;
        ::close(fd);
        if (n < 0) return std::unexpected(os_error(code));
        return content;
    }
}

Result<std::vector<std::string>> read_allowed_to(const Env& env) {
    auto text = env_var(env, "MAIL_ALLOWED_TO");
    if (!text) return pass_up(text, "set MAIL_ALLOWED_TO");
    std::vector<std::string> rules;
    for (auto rule : comma_list(*text)) rules.emplace_back(rule);
    // An empty list is refused, so the gateway does not start without a recipient rule.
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
    if (!text) return pass_up(text, "set MAIL_JMAP");
    // A URI with a scheme; a fragment is kept like the query.
    auto parsed = boost::urls::parse_uri(*text);
    if (!parsed) return fail(parsed.error().message());
    boost::urls::url url(*parsed);
    // Brought to normal form, such as a lower-case host, before the checks below and before the
    // URL is handed on.
    url.normalize_scheme();
    url.normalize_authority();
    const bool https = url.scheme_id() == boost::urls::scheme::https;
    const bool local_http = url.scheme_id() == boost::urls::scheme::http && loopback(url);
    // A user name or password in the URL is refused whatever the scheme, with the same message as
    // a plain HTTP address that is not loopback.
    if (!url.encoded_user().empty() || url.has_password() || !(https || local_http))
        return fail("JMAP requires HTTPS except for the local test on 127.0.0.1");
    // Only this exact path is rewritten, straight to the session resource; any other path and the
    // query stay as given.
    if (url.encoded_path() == "/.well-known/jmap") url.set_encoded_path("/jmap/session");
    return url;
}

// The certificates of the file named by MAIL_PRIVATE_CA_FILE, checked; nothing
// when the variable is not set.
Result<std::optional<std::string>> read_private_ca(const Env& env) {
    auto path = env(std::string_view("MAIL_PRIVATE_CA_FILE"));
    if (!path) return std::optional<std::string>{};
    // Once the variable names a file, an unreadable or unparsable one ends start-up; there is no
    // falling back to running without the extra roots.
    auto content = read_whole_file(*path);
    if (!content) return pass_up(content, "read explicit organization CA certificate");
    auto roots = http::parse_extra_roots(*content);
    if (!roots) return pass_up(roots);
    return std::optional<std::string>(std::move(*roots));
}

}  // namespace

bool loopback(const boost::urls::url_view& url) {
    if (!url.has_authority()) return false;
    if (url.host_type() == boost::urls::host_type::ipv4) return url.encoded_host() == "127.0.0.1";
    // The short and numeric forms are not IPv4 literals to the URL parser and arrive as names, so
    // they are decoded here. An ordinary host name decodes to nothing, which compares unequal to
    // the address.
    return url.host_type() == boost::urls::host_type::name &&
           ipv4_host(url.host()) == std::uint32_t{0x7F00'0001};
}

Result<std::uint16_t> read_port(const Env& env) {
    auto text = env_text(env, "MAIL_WEB_PORT");
    if (!text) return std::uint16_t{8081};
    return parse_u16(*text);
}

Result<Config> read_config(const Env& env) {
    Config config;

    auto port = read_port(env);
    if (!port) return pass_up(port);
    // Port 0 would let the system choose a port at bind time, but the listen address, and the
    // local origin and host built from it, are fixed here beforehand.
    if (*port == 0) return fail("use a fixed nonzero web port");
    config.port = *port;
    config.listen_address = "127.0.0.1:" + std::to_string(*port);

    auto rules = read_allowed_to(env);
    if (!rules) return pass_up(rules);

    AttachmentLimits limits;
    auto count = read_limit(env, "MAIL_MAX_ATTACHMENTS", limits.max_attachments);
    if (!count) return pass_up(count);
    auto per_file = read_limit(env, "MAIL_MAX_ATTACHMENT_BYTES", limits.max_attachment_bytes);
    if (!per_file) return pass_up(per_file);
    auto total =
        read_limit(env, "MAIL_MAX_TOTAL_ATTACHMENT_BYTES", limits.max_total_attachment_bytes);
    if (!total) return pass_up(total);
    // A total of 0 needs no test of its own: the per-file limit is at least 1 by then and so
    // exceeds it. A per-file limit equal to the total is allowed.
    if (*count == 0 || *per_file == 0 || *per_file > *total)
        return fail("invalid attachment limits");
    limits = {*count, *per_file, *total};

    auto url = read_jmap_url(env);
    if (!url) return pass_up(url);

    auto roots = read_private_ca(env);
    if (!roots) return pass_up(roots);
    config.extra_roots_pem = std::move(*roots);

    auto gateway = read_gateway_settings(env, std::move(*url), config.listen_address,
                                         std::move(*rules), limits);
    if (!gateway) return pass_up(gateway);
    config.gateway = std::move(*gateway);
    return config;
}

}  // namespace keldmarch_mail
