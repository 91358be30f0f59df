/*
 * Turns PEM text into checked CA certificates and either writes them back as PEM or loads them
 * into a TLS context's trust store. Both entry points go through the same checking pass, so text
 * that one rejects, the other rejects with the same error. That pass stops at the first bad
 * section, and nothing of a partly good text is returned. OpenSSL reports reasons through a
 * per-thread error queue, which is cleared around the work so that no message comes from an
 * earlier call.
 */
#include "core/http/trusted_roots.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace keldmarch_mail::http {
namespace {

constexpr const char* parse_context = "parse organization CA certificate";

// Takes the oldest queued error, usually nearest the cause, and drops the rest. The fallback
// serves checks that fail without OpenSSL queueing anything.
std::string openssl_reason(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

std::unexpected<Error> parse_failure(std::string cause) {
    return std::unexpected(Error(std::move(cause)).context(parse_context));
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct OpenSslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};

// The certificates of `pem`, each checked: see parse_extra_roots.
Result<std::vector<std::unique_ptr<X509, X509Free>>> checked_certificates(std::string_view pem) {
    // A leftover error could otherwise be reported as the reason for a failure here.
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!in) return parse_failure(openssl_reason("out of memory"));
    std::vector<std::unique_ptr<X509, X509Free>> certificates;
    for (;;) {
        char* raw_name = nullptr;
        char* raw_header = nullptr;
        unsigned char* raw_data = nullptr;
        long length = 0;
        const int ok = PEM_read_bio(in.get(), &raw_name, &raw_header, &raw_data, &length);
        std::unique_ptr<char, OpenSslFree> name(raw_name), header(raw_header);
        std::unique_ptr<unsigned char, OpenSslFree> data(raw_data);
        if (!ok) {
            const unsigned long code = ERR_peek_last_error();
            // Running out of sections is reported as an error too, so this one reason ends the
            // loop normally. Text without any section also lands here and is caught by the empty
            // check below.
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();  // the end of the text
                break;
            }
            return parse_failure(openssl_reason("malformed PEM section"));
        }
        if (std::string_view(name.get()) != "CERTIFICATE") continue;
        const unsigned char* p = data.get();
        std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, length));
        // Decoding moves p past what it consumed; stopping short of the end means extra bytes
        // follow the certificate inside its section.
        if (!cert || p != data.get() + length)
            return parse_failure(openssl_reason("certificate does not decode as X.509"));
        // The number counts CERTIFICATE sections only: for a key, a CA and then a leaf, the
        // message names certificate 2.
        if (X509_check_ca(cert.get()) == 0)
            return parse_failure("certificate " + std::to_string(certificates.size() + 1) +
                                 " cannot serve as a trust anchor (not a CA certificate)");
        certificates.push_back(std::move(cert));
    }
    if (certificates.empty()) return parse_failure("no certificate found in PEM text");
    return certificates;
}

}  // namespace

Result<std::string> parse_extra_roots(std::string_view pem) {
    auto certificates = checked_certificates(pem);
    if (!certificates) return pass_up(certificates);
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out) return parse_failure(openssl_reason("out of memory"));
    for (const auto& cert : *certificates)
        if (!PEM_write_bio_X509(out.get(), cert.get()))
            return parse_failure(openssl_reason("cannot re-encode certificate"));
    char* bytes = nullptr;
    // The bytes still belong to the BIO, so they are copied into the string before it is freed.
    const long size = BIO_get_mem_data(out.get(), &bytes);
    return std::string(bytes, static_cast<std::size_t>(size));
}

Result<void> add_trusted_roots(SSL_CTX* context, const std::optional<std::string>& extra_pem) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    // Every root is a trust anchor, also one that is not self-signed (an
    // organization's intermediate CA given as its root).
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    std::error_code ignored;
    if (std::filesystem::is_regular_file(public_roots_file, ignored)) {
        // A certificate of the bundle that OpenSSL cannot load is left out,
        // as the system's other TLS clients leave it out.
        X509_STORE_load_file(store, std::string(public_roots_file).c_str());
        ERR_clear_error();
    }
    if (!extra_pem) return {};
    // On failure the store keeps the flag and public roots set above, but gains none of the extra
    // certificates.
    auto certificates = checked_certificates(*extra_pem);
    if (!certificates) return pass_up(certificates);
    for (const auto& cert : *certificates) {
        // The same root given twice (or already public) is no failure.
        if (!X509_STORE_add_cert(store, cert.get())) ERR_clear_error();
    }
    return {};
}

}  // namespace keldmarch_mail::http
