#pragma once
// The trusted root certificates of the upstream client: the public roots of
// the bundle shipped with the system's ca-certificates package (the client's
// built-in set; no other certificate store or directory is consulted) plus
// every certificate of an extra PEM text.
#include <openssl/types.h>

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

// Adds the public roots (none when the bundle file is absent) and every
// certificate of `extra_pem`, checked as `parse_extra_roots` checks it, to the
// trust store of a TLS client context. Fails as `parse_extra_roots` does.
[[nodiscard]] Result<void> add_trusted_roots(SSL_CTX* context,
                                             const std::optional<std::string>& extra_pem);

}  // namespace keldmarch_mail::http
