#pragma once
// The gateway's URL steps: resolving a URL reference against a base (the
// mail server's URLs against the JMAP session URL, the single sign-on
// endpoints against the issuer) and comparing origins.
#include <boost/url/url.hpp>
#include <string_view>

#include "core/error.hpp"

namespace keldmarch_mail {

// `text` parsed as a URL reference as a browser parses it (the URL
// Standard), and resolved against `base`. Before the parts are taken apart,
// C0 controls and spaces at both ends and every tab and line break are
// removed, and "\" before the query of an http or https URL is read as "/";
// in the path, the query and the fragment, a space, a byte outside ASCII and
// the rest of the Standard's percent-encode sets are percent-encoded rather
// than refused, and so are the characters that the Standard keeps but RFC
// 3986 has no room for ("[", "]", "^", "|", a "%" that starts no escape...).
// Escapes already in the text stay as they are ("%2F" is never decoded), and
// only the literal segments "." and ".." are dot segments. A text that still
// does not parse (a malformed authority) fails with the URL library's reason.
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
