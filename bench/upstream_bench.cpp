// The cost of one exchange through the upstream client, on the caller's own
// event loop, against a canned keep-alive server on 127.0.0.1 (a thread of
// its own that answers every request with the same bytes).
//
// - Get/<bytes>: GET with a Basic credential, answered with a JSON body of
//   <bytes> (1 KiB: a session resource or a small method answer; 80 KiB: a
//   page of messages);
// - Post/<bytes>: a JMAP API request (a 300-byte body) answered the same way.
//
// Real time is the figure (the server's share is the same for every client);
// CPU time is the client thread's alone. Run it pinned, the server apart:
//     taskset -c 4,5 build/release/bench/upstream_bench
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/http/upstream_client.hpp"

namespace km = keldmarch_mail;

namespace {

// Answers every request on every connection with `reply`, one thread per
// connection, until destroyed.
class CannedServer {
  public:
    explicit CannedServer(std::size_t body_bytes) {
        std::string body = R"({"methodResponses":[["Email/get",{"list":[)";
        while (body.size() + 8 < body_bytes) body += R"({"id":"M1234567","subject":"x"},)";
        body.resize(body_bytes - 8, ' ');
        body += "]},\"g\"]]";
        body.resize(body_bytes, '}');
        reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            throw std::runtime_error("canned server: cannot listen");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~CannedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard lock(lock_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : connections_) t.join();
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

  private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(lock_);
            open_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string buffer;
        char chunk[16384];
        for (;;) {
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                const auto n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            std::size_t length = 0;
            for (const char* name : {"Content-Length:", "content-length:"})
                if (auto at = buffer.find(name); at != std::string::npos && at < head_end)
                    length = std::strtoul(buffer.c_str() + at + 15, nullptr, 10);
            while (buffer.size() < head_end + 4 + length) {
                const auto n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            buffer.erase(0, head_end + 4 + length);
            if (::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(reply_.size()))
                return;
        }
    }

    std::string reply_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<int> open_;
    std::vector<std::thread> connections_;
};

km::UpstreamRequest request_for(const std::string& url, bool post) {
    km::UpstreamRequest r;
    r.url = url;
    r.authorization = km::SecretString("Basic dXNlckBleGFtcGxlLnRlc3Q6cGFzc3dvcmQ=");
    if (post) {
        r.method = "POST";
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = R"({"methodCalls":[["Email/query",{"accountId":"acc1","filter":{"inMailbox":)"
                 R"("mb-inbox"},"limit":50,"sort":[{"isAscending":false,"property":)"
                 R"("receivedAt"}]},"q"],["Email/get",{"#ids":{"name":"Email/query","path":)"
                 R"("/ids","resultOf":"q"},"accountId":"acc1"},"g"]],"using":[)"
                 R"("urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]})";
    }
    return r;
}

// Every iteration is one exchange, awaited by one coroutine on one loop.
void exchange(benchmark::State& state, bool post) {
    CannedServer server(static_cast<std::size_t>(state.range(0)));
    auto created = km::UpstreamClient::create({});
    if (!created) {
        state.SkipWithError(created.error().joined().c_str());
        return;
    }
    auto client = *created;
    const std::string url = server.url(post ? "/jmap/api" : "/jmap/session");
    boost::asio::io_context io(1);
    std::string failure;
    boost::asio::co_spawn(
        io,
        [&]() -> km::Task<void> {
            for (auto _ : state) {
                auto answer = co_await client->send(request_for(url, post));
                if (!answer || answer->status != 200) {
                    failure = answer ? "status " + std::to_string(answer->status)
                                     : answer.error().joined();
                    break;
                }
                benchmark::DoNotOptimize(answer->body.data());
            }
        },
        boost::asio::detached);
    io.run();
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Get(benchmark::State& state) {
    exchange(state, false);
}
void BM_Post(benchmark::State& state) {
    exchange(state, true);
}

BENCHMARK(BM_Get)->Arg(1024)->Arg(80 * 1024)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Post)->Arg(1024)->Arg(80 * 1024)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
