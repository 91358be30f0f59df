/*
 * Draws 16 random bytes, fixes the version and variant bits and writes them as hexadecimal; a
 * failed draw throws, so no token is made from unfilled bytes.
 */
#include "core/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace keldmarch_mail {

std::string random_token() {
    std::array<unsigned char, 16> b;
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw std::runtime_error("secure random source unavailable");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    // Byte 6 fills digits 12 and 13, counted from zero, so digit 12 is '4'.
    for (std::size_t i = 0; i < b.size(); ++i) {
        out[2 * i] = hex[b[i] >> 4];
        out[2 * i + 1] = hex[b[i] & 0xF];
    }
    return out;
}

}  // namespace keldmarch_mail
