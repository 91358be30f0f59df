#pragma once
// Whether the issuer named in an authorization response ("iss") is the one
// this gateway signs in with.
#include <string_view>

namespace keldmarch_mail::tenant {
class Flow;
}

namespace keldmarch_mail::oauth {

// True when `iss` is a clean https URL whose text, without its final solidi,
// equals the configured issuer's text without its final solidi. Letter case,
// an explicit ":443", a path or a bare "?" make it another issuer.
[[nodiscard]] bool issuer_matches(const tenant::Flow& flow, std::string_view iss);

}  // namespace keldmarch_mail::oauth
