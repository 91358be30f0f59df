/*
 * Reduces a URL to one canonical https form and, for the public origin, splits that into origin
 * and host. Parts that are not allowed are refused first, and only then are the port, an empty
 * user part and an empty path tidied. `public_origin` relies on that form when it tests for a
 * path.
 */
#include "oauth/https_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <cstdint>

namespace keldmarch_mail::oauth {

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
        const std::string_view port = u.port();
        std::uint32_t number = 0;
        for (char c : port) {
            number = number * 10 + static_cast<std::uint32_t>(c - '0');
            // For "65536" the value passes 6553 and fails at the last digit; stopping there also
            // keeps a long port from overflowing.
            if (number > 65535) return fail("invalid port number");
        }
        // A colon without digits counts as no port.
        if (port.empty() || number == 443) u.remove_port();
    }
    if (u.has_userinfo()) u.remove_userinfo();
    u.normalize_authority();
    // No query or fragment is left, so an empty path ends the text. (Setting
    // the path through the URL object would write "/./" here.)
    if (u.encoded_path().empty()) u = boost::urls::url(std::string(u.buffer()) + "/");
    return u;
}

Result<PublicOrigin> public_origin(std::string_view text) {
    auto u = https_url(text);
    if (!u) return pass_up(u);
    if (u->encoded_path() != "/") return fail("MAIL_PUBLIC_ORIGIN must not contain a path");
    std::string origin = "https://" + std::string(u->encoded_host_and_port());
    if (!origin.starts_with("https://")) return fail("invalid public origin");
    // Copied out before `origin` is moved into the result.
    std::string host = origin.substr(8);
    return PublicOrigin{std::move(origin), std::move(host)};
}

}  // namespace keldmarch_mail::oauth
