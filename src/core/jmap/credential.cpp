// The Authorization value of a request to the mail server.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "core/jmap/app.hpp"

namespace keldmarch_mail {

void Credential::apply(UpstreamRequest& request, std::string_view login_address) const {
    if (kind_ == Kind::Bearer) {
        SecretString value("Bearer ");
        value.append(secret_.view());
        request.authorization = std::move(value);
        return;
    }
    // HTTP Basic: the standard Base64 alphabet with padding over the UTF-8
    // bytes of "login:password". Every intermediate buffer is a secret too.
    SecretString plain(login_address);
    plain.append(":");
    plain.append(secret_.view());
    const std::size_t encoded_size = 4 * ((plain.size() + 2) / 3);
    auto encoded = std::make_unique<unsigned char[]>(encoded_size + 1);
    EVP_EncodeBlock(encoded.get(), reinterpret_cast<const unsigned char*>(plain.c_str()),
                    static_cast<int>(plain.size()));
    SecretString value("Basic ");
    value.append(std::string_view(reinterpret_cast<const char*>(encoded.get()), encoded_size));
    OPENSSL_cleanse(encoded.get(), encoded_size + 1);
    request.authorization = std::move(value);
}

}  // namespace keldmarch_mail
