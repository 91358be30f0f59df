// The upstream client's TLS: versions, server name indication, host-name and
// peer verification, against a small OpenSSL server of the test's own whose
// protocol versions are chosen per case and which records what each
// handshake carried.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/http/upstream_client.hpp"
#include "support/dropping_server.hpp"
#include "support/loopback_listener.hpp"
#include "support/run_task.hpp"
#include "support/test_ca.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::run_task;
using keldmarch_test::TestCa;
using namespace std::chrono_literals;

namespace {

// Serves on 127.0.0.1, a thread per connection, with the CA's server
// certificate, TLS versions from `min_version` to `max_version`, answering
// every GET with "ok" and keeping the connection open.
class TlsServer {
  public:
    // The body finishes the context before it starts thread_ in the last statement, because
    // serve() and the connection threads use context_ and listener_ without taking lock_. The
    // members declared after thread_, such as lock_ and requests_, are initialised by then too.
    TlsServer(const TestCa& ca, int min_version = TLS1_2_VERSION, int max_version = TLS1_3_VERSION)
        : context_(SSL_CTX_new(TLS_server_method())) {
        if (!context_) throw std::runtime_error("tls server: no context");
        // OpenSSL 3 refuses TLS 1.1 at security level 1 and above. Level 0 lets this server speak
        // it, so a failed handshake comes from the client's lower bound.
        if (min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(context_, 0);
        // The calls run left to right and stop at the first failure. The certificate goes before
        // the key because OpenSSL checks a loaded key against the certificate already present.
        if (!SSL_CTX_set_min_proto_version(context_, min_version) ||
            !SSL_CTX_set_max_proto_version(context_, max_version) ||
            SSL_CTX_use_certificate_chain_file(context_, ca.server_cert_file().c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, ca.server_key_file().c_str(), SSL_FILETYPE_PEM) !=
                1)
            throw std::runtime_error("tls server: cannot load the certificate");
        const auto listener = keldmarch_test::listen_on_loopback("tls server");
        listener_ = listener.fd;
        port_ = listener.port;
        thread_ = std::thread([this] { serve(); });
    }
    // On Linux, shutdown wakes the accept4 that serve() is blocked in; closing the descriptor
    // alone would not. Once thread_ is joined, no connection can be added, so the list taken below
    // is complete. The context goes last because talk() calls SSL_new on it.
    ~TlsServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        // The client's loop closes its end first; each connection ends then.
        std::vector<std::thread> connections;
        {
            // The threads are swapped out and joined without the lock, since talk() takes lock_ to
            // record a name and a join under it could wait for ever.
            std::lock_guard lock(lock_);
            connections.swap(connections_);
        }
        for (auto& t : connections) t.join();
        SSL_CTX_free(context_);
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::string url(std::string_view host) const {
        return "https://" + std::string(host) + ":" + std::to_string(port_) + "/jmap/session";
    }
    // The server name of each completed handshake ("" when none was sent).
    std::vector<std::string> names() const {
        std::lock_guard lock(lock_);
        return names_;
    }
    // A handshake that fails adds no name and is therefore not counted.
    std::size_t handshakes() const { return names().size(); }
    std::size_t requests() const { return requests_.load(); }

  private:
    // Ends at the first failed accept, which the destructor brings about. The lock covers the
    // insertion, as connections_ is shared with the destructor.
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(lock_);
            connections_.emplace_back([this, fd] { talk(fd); });
        }
    }

    void talk(int fd) {
        // Ten seconds without data make a blocked read fail, so SSL_accept or SSL_read returns and
        // a silent client cannot hold up the joins in the destructor.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            // The name is null when the client sent none, and a string must not be built from
            // null.
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            {
                // The inner scope releases the lock before answer(), which stays in its loop as
                // long as the connection is kept.
                std::lock_guard lock(lock_);
                names_.emplace_back(name ? name : "");
            }
            answer(ssl);
            SSL_shutdown(ssl);
        }
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
    }

    // Bytes after a header block stay in the buffer for the next round, so two requests read in
    // one chunk both get answers. Only headers are consumed, which suits requests without a body.
    void answer(SSL* ssl) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                const int n = SSL_read(ssl, chunk, sizeof chunk);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            buffer.erase(0, end + 4);
            // Counted before the reply is written, so a client that holds its answer finds the
            // request already in requests().
            ++requests_;
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) return;
        }
    }

    SSL_CTX* context_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;  // guards names_ and connections_
    std::vector<std::string> names_;
    std::vector<std::thread> connections_;
    std::atomic<std::size_t> requests_{0};
};

// Throws instead of asserting, because the fatal assertions of GoogleTest work only in functions
// that return void.
std::shared_ptr<km::UpstreamClient> client(std::optional<std::string> roots) {
    auto c = km::UpstreamClient::create({3000ms, std::move(roots)});
    if (!c) throw std::runtime_error(c.error().joined());
    return *c;
}

km::Result<km::UpstreamResponse> get(boost::asio::io_context& io, km::UpstreamClient& c,
                                     std::string url) {
    km::UpstreamRequest r;
    r.url = std::move(url);
    return run_task(io, c.send(std::move(r)));
}

// The fatal check keeps error() from being read on a success. It leaves only this helper, and the
// calling test goes on.
void expect_refused(const km::Result<km::UpstreamResponse>& answer, std::string_view reason) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), km::ErrorKind::transport);
    EXPECT_NE(answer.error().joined().find(reason), std::string::npos) << answer.error().joined();
}

}  // namespace

TEST(UpstreamTls, AHostNameIsSentAsServerNameAndAnAddressIsNot) {
    TestCa ca;  // for 127.0.0.1 and localhost
    TlsServer server(ca);
    auto c = client(ca.ca_pem());
    boost::asio::io_context io;
    for (const char* host : {"localhost", "127.0.0.1"}) {
        auto answer = get(io, *c, server.url(host));
        ASSERT_TRUE(answer) << host << ": " << answer.error().joined();
        EXPECT_EQ(answer->status, 200u);
        EXPECT_EQ(answer->body, "ok");
    }
    // The two hosts are different origins and so take two handshakes, recorded in request order
    // because each request finishes before the next starts.
    EXPECT_EQ(server.names(), (std::vector<std::string>{"localhost", ""}));
}

TEST(UpstreamTls, KeepsOneConnectionPerOriginAcrossRequests) {
    TestCa ca;
    TlsServer server(ca);
    auto c = client(ca.ca_pem());
    boost::asio::io_context io;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(io, *c, server.url("localhost")));
    EXPECT_EQ(server.requests(), 3u);
    EXPECT_EQ(server.handshakes(), 1u);
}

TEST(UpstreamTls, ACertificateForAnotherNameIsRefusedAndNothingIsSent) {
    TestCa ca({"DNS:other.example", "IP:127.0.0.2"});
    TlsServer server(ca);
    auto c = client(ca.ca_pem());
    boost::asio::io_context io;
    expect_refused(get(io, *c, server.url("localhost")), "certificate verify failed");
    expect_refused(get(io, *c, server.url("127.0.0.1")), "certificate verify failed");
    EXPECT_EQ(server.requests(), 0u);
}

TEST(UpstreamTls, AnUnknownAuthorityIsRefusedAndAPrivateOneAccepted) {
    TestCa ca;
    TestCa other;
    TlsServer server(ca);
    boost::asio::io_context io;
    // A new client for each call keeps connections and trusted roots of one step out of the next.
    expect_refused(get(io, *client(std::nullopt), server.url("localhost")),
                   "certificate verify failed");
    expect_refused(get(io, *client(other.ca_pem()), server.url("localhost")),
                   "certificate verify failed");
    EXPECT_EQ(server.requests(), 0u);
    // Every certificate of the private file is a root: the server's CA
    // second of two.
    auto answer = get(io, *client(other.ca_pem() + ca.ca_pem()), server.url("localhost"));
    ASSERT_TRUE(answer) << answer.error().joined();
    EXPECT_EQ(server.requests(), 1u);
}

TEST(UpstreamTls, SpeaksTls12And13AndNothingOlder) {
    TestCa ca;
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        // Equal lower and upper bounds pin the server to one version, so a success shows that the
        // client speaks exactly that one.
        TlsServer server(ca, version, version);
        boost::asio::io_context io;
        auto answer = get(io, *client(ca.ca_pem()), server.url("localhost"));
        ASSERT_TRUE(answer) << version << ": " << answer.error().joined();
        EXPECT_EQ(server.requests(), 1u);
    }
    TlsServer old(ca, TLS1_1_VERSION, TLS1_1_VERSION);
    boost::asio::io_context io;
    expect_refused(get(io, *client(ca.ca_pem()), old.url("localhost")), "TLS handshake failed");
    EXPECT_EQ(old.requests(), 0u);
}

TEST(UpstreamTls, TheTimeLimitCoversAHandshakeThatNeverEnds) {
    // A plain server waits for a request line that a TLS client never sends.
    keldmarch_test::DroppingServer silent(
        [](const auto&, const auto&) -> std::optional<std::string> { return std::nullopt; });
    auto c = km::UpstreamClient::create({300ms, std::nullopt});
    ASSERT_TRUE(c);
    const std::string url = "https" + silent.base_url().substr(4) + "/";  // http -> https
    boost::asio::io_context io;
    const auto started = std::chrono::steady_clock::now();
    expect_refused(get(io, **c, url),
                   "timed out after 300 milliseconds while doing the TLS handshake");
    // The bound is far above 300 ms to allow for a slow machine; the exact limit is checked by the
    // message.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(silent.requests().size(), 0u);
}
