#pragma once
// Helpers for tests that search what the gateway gave out for the secrets of
// the run: the Basic credential as it travels, and an answer as one text.
#include <openssl/evp.h>

#include <string>

#include "support/gateway_harness.hpp"

namespace keldmarch_test {

// `plain` in standard Base64, as inside an HTTP Basic credential.
inline std::string base64(const std::string& plain) {
    std::string out(4 * ((plain.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
    return out;
}

// The whole answer as received: status line, every header and the body.
inline std::string whole(const HttpAnswer& answer) {
    std::string out = std::to_string(answer.status) + "\n";
    for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\n";
    return out + answer.body;
}

}  // namespace keldmarch_test
