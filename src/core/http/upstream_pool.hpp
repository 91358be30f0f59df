#pragma once
// The connections of the upstream client and the keep-alive pool of each
// event loop.
//
// A connection belongs to the loop that opened it and is only ever used on
// that loop's thread, so nothing here locks. An idle connection waits in its
// loop's pool with no operation pending on it (a loop with nothing else to do
// still ends its `run`); it is checked once more when it is taken out.
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/http/runtime.hpp"

namespace keldmarch_mail::http {

using Tcp = boost::asio::ip::tcp;
using TlsStream = boost::asio::ssl::stream<Tcp::socket>;

// One connection to one origin: a plain TCP socket, or TLS over one, and the
// bytes read from it that no answer has used yet.
class UpstreamConnection {
  public:
    explicit UpstreamConnection(Tcp::socket socket) : plain_(std::move(socket)) {
        buffer.reserve(read_size);
    }
    UpstreamConnection(Tcp::socket socket, boost::asio::ssl::context& tls)
        : tls_(std::in_place, std::move(socket), tls) {
        buffer.reserve(read_size);
    }
    UpstreamConnection(const UpstreamConnection&) = delete;
    UpstreamConnection& operator=(const UpstreamConnection&) = delete;

    // The TCP socket underneath, TLS or not.
    Tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
    // Exactly one of the two is set.
    TlsStream* tls() { return tls_ ? &*tls_ : nullptr; }
    Tcp::socket* plain() { return plain_ ? &*plain_ : nullptr; }

    // The bytes received and not yet consumed; empty between answers. Each
    // read asks for as much as the buffer has room for (at most 64 KiB), so
    // it starts with room for that much: message lists of a few hundred
    // kilobytes then take a handful of reads instead of hundreds.
    static constexpr std::size_t read_size = 64 * 1024;
    boost::beast::flat_buffer buffer;

    // When the connection went idle, and whether it may carry another
    // request now: still open, nothing left over from the last answer, and
    // nothing arrived since (neither the peer's end of the connection, nor
    // stray bytes, nor a TLS alert). Never blocks.
    std::chrono::steady_clock::time_point idle_since;
    [[nodiscard]] bool reusable();

  private:
    std::optional<Tcp::socket> plain_;
    std::optional<TlsStream> tls_;
};

// The idle connections of one event loop, by key (the client and the origin).
// Taking gives the most recently used connection that is still `reusable`
// and not idle for longer than `max_idle`, and closes those that are not;
// putting keeps at most `max_idle_per_key` for each key, the newest.
class UpstreamPool final : public boost::asio::execution_context::service {
  public:
    static inline boost::asio::execution_context::id id;
    static constexpr std::size_t max_idle_per_key = 32;
    static constexpr std::chrono::seconds max_idle{30};

    explicit UpstreamPool(boost::asio::execution_context& context) : service(context) {}

    // The pool of the loop that runs `executor`.
    static UpstreamPool& of(const Executor& executor);

    [[nodiscard]] std::unique_ptr<UpstreamConnection> take(const std::string& key);
    void put(const std::string& key, std::unique_ptr<UpstreamConnection> connection);

  private:
    // The loop is going away: the idle connections close with it.
    void shutdown() override { idle_.clear(); }

    std::unordered_map<std::string, std::vector<std::unique_ptr<UpstreamConnection>>> idle_;
};

}  // namespace keldmarch_mail::http
