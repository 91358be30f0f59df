/*
 * Makes the secret verifier from two random tokens and derives its challenge by hashing the
 * verifier's text and encoding the digest. The challenge depends on the verifier's exact bytes, so
 * the verifier must be complete before it is hashed.
 */
#include "oauth/pkce.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include "core/random.hpp"

namespace keldmarch_mail::oauth {
namespace {

constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url_unpadded(const unsigned char* data, std::size_t size) {
    std::string out;
    // Rounds size * 8 / 6 up: a 32-byte digest gives (128 + 2) / 3 = 43 characters.
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += url_alphabet[(v >> 18) & 63];
        out += url_alphabet[(v >> 12) & 63];
        out += url_alphabet[(v >> 6) & 63];
        out += url_alphabet[v & 63];
    }
    // The tail of 32 bytes is two bytes after ten groups of three: 40 + 3 characters. The unused
    // low bits of the last character are zero.
    if (size - i == 1) {
        const unsigned v = data[i] << 16;
        out += url_alphabet[(v >> 18) & 63];
        out += url_alphabet[(v >> 12) & 63];
    } else if (size - i == 2) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += url_alphabet[(v >> 18) & 63];
        out += url_alphabet[(v >> 12) & 63];
        out += url_alphabet[(v >> 6) & 63];
    }
    return out;
}

}  // namespace

SecretString code_verifier() {
    std::string first = random_token();
    std::string second = random_token();
    SecretString verifier = SecretString::take(first);
    verifier.append(second);
    // The verifier holds its own copy by now; unwiped, this string would leave half of the secret
    // in memory.
    wipe_string(second);
    return verifier;
}

std::string code_challenge(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    std::string challenge = base64url_unpadded(digest.data(), digest.size());
    // The digest of a secret is a secret too until it is sent.
    OPENSSL_cleanse(digest.data(), digest.size());
    return challenge;
}

}  // namespace keldmarch_mail::oauth
