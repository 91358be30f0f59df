#pragma once
// URL steps of the JMAP client: resolving the mail server's URL references
// against the session URL and comparing origins.
#include <boost/url/url.hpp>
#include <string_view>

#include "core/error.hpp"

namespace keldmarch_mail::jmap {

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

}  // namespace keldmarch_mail::jmap
