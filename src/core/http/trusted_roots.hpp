#pragma once
// The trusted root certificates of the upstream client: the public roots of
// the bundle shipped with the system's ca-certificates package (the client's
// built-in set; no other certificate store or directory is consulted) plus
// every certificate of an extra PEM text.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace keldmarch_mail::http {

// The file that holds the built-in public roots.
inline constexpr std::string_view public_roots_file = "/etc/ssl/certs/ca-certificates.crt";

// Checks and re-encodes every certificate of `pem`: one or more CERTIFICATE
// sections, each a well-formed X.509 certificate usable as a trust anchor.
// Sections of other kinds are ignored. Fails with "parse organization CA
// certificate" over OpenSSL's reason.
[[nodiscard]] Result<std::string> parse_extra_roots(std::string_view pem);

// The public roots (empty when the bundle file is absent) followed by the
// checked extra roots, as one PEM text for the TLS layer.
[[nodiscard]] Result<std::string> trusted_roots_pem(const std::optional<std::string>& extra_pem);

}  // namespace keldmarch_mail::http
