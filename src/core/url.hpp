#pragma once
// The gateway's URL steps: resolving a URL reference against a base (the
// mail server's URLs against the JMAP session URL, the single sign-on
// endpoints against the issuer) and comparing origins.
#include <boost/url/url.hpp>
#include <string_view>

#include "core/error.hpp"

namespace keldmarch_mail {

// `text` parsed as a URL reference and resolved against `base`; fails with
// the URL library's reason.
[[nodiscard]] Result<boost::urls::url> resolve_reference(const boost::urls::url_view_base& base,
                                                         std::string_view text);

// The origin test of the WHATWG URL Standard for http and https URLs:
// scheme, host and port equal, an omitted port counting as the scheme's
// default (80, 443). Any other scheme has an opaque origin and never matches.
[[nodiscard]] bool same_origin(const boost::urls::url_view_base& a,
                               const boost::urls::url_view_base& b);

// True when the URL carries a non-empty user name or password.
[[nodiscard]] bool has_credentials(const boost::urls::url_view_base& u);

}  // namespace keldmarch_mail
