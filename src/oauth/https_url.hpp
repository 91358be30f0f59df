#pragma once
// The URL checks of single sign-on: the clean https URLs of the issuer and
// of the published origin.
#include <boost/url/url.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace keldmarch_mail::oauth {

// The published origin: "https://host[:port]" and "host[:port]".
struct PublicOrigin {
    std::string origin;
    std::string host;
};

// Parses an absolute URL and accepts it only as a clean https URL: a host, no
// user name or password, no query and no fragment (a bare "?" or "#" counts).
// Fails with the URL parser's own message, or "expected a clean https URL".
// The URL comes back with its scheme and host lower-cased, a default port 443
// dropped and an empty path written as "/".
[[nodiscard]] Result<boost::urls::url> https_url(std::string_view text);

// The value of MAIL_PUBLIC_ORIGIN as an origin and a host. Fails as
// `https_url` does, or with "MAIL_PUBLIC_ORIGIN must not contain a path".
[[nodiscard]] Result<PublicOrigin> public_origin(std::string_view text);

}  // namespace keldmarch_mail::oauth
