#include "core/http/upstream_pool.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>

namespace keldmarch_mail::http {

bool UpstreamConnection::reusable() {
    if (buffer.size() != 0) return false;
    Tcp::socket& s = socket();
    if (!s.is_open()) return false;
    // TLS records that arrived with the last answer and were not read yet
    // (an alert, a stray record) are as good as stray bytes.
    if (tls_) {
        SSL* ssl = tls_->native_handle();
        if (SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) != 0) return false;
    }
    // A peek that would block: the peer has neither closed its side nor sent
    // anything since the last answer.
    char byte;
    const auto n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

UpstreamPool& UpstreamPool::of(const Executor& executor) {
    return boost::asio::use_service<UpstreamPool>(
        boost::asio::query(executor, boost::asio::execution::context));
}

std::unique_ptr<UpstreamConnection> UpstreamPool::take(const std::string& key) {
    const auto found = idle_.find(key);
    if (found == idle_.end()) return nullptr;
    auto& list = found->second;
    const auto now = std::chrono::steady_clock::now();
    while (!list.empty()) {
        std::unique_ptr<UpstreamConnection> connection = std::move(list.back());
        list.pop_back();
        if (now - connection->idle_since <= max_idle && connection->reusable()) return connection;
    }
    idle_.erase(found);
    return nullptr;
}

void UpstreamPool::put(const std::string& key, std::unique_ptr<UpstreamConnection> connection) {
    connection->idle_since = std::chrono::steady_clock::now();
    auto& list = idle_[key];
    // The oldest go first: they are the likeliest to have been closed by the
    // server meanwhile.
    const auto stale = std::find_if(list.begin(), list.end(), [&](const auto& c) {
        return connection->idle_since - c->idle_since <= max_idle;
    });
    list.erase(list.begin(), stale);
    if (list.size() >= max_idle_per_key) list.erase(list.begin());
    list.push_back(std::move(connection));
}

}  // namespace keldmarch_mail::http
