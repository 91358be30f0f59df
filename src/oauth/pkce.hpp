#pragma once
// The PKCE pair of one single sign-on (method S256): a secret code verifier
// kept by the gateway and its challenge sent to the issuer.
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace keldmarch_mail::oauth {

// A new code verifier: two fresh random tokens one after the other, 64
// lower-case hexadecimal digits.
[[nodiscard]] SecretString code_verifier();

// The S256 challenge of a verifier: the SHA-256 digest of its bytes in Base64
// with the URL-safe alphabet and no padding (43 characters).
[[nodiscard]] std::string code_challenge(std::string_view verifier);

}  // namespace keldmarch_mail::oauth
