// bench-flood: many large request bodies at once, for measuring what they
// make a server hold.
//
//   bench-flood --port PORT [-c N] [--bytes B] [--path /PATH] [--host HOST]
//               [--header "Name: value"]... [-d SECONDS]
//
// Opens N connections (default 40) at once; each sends "POST PATH" with the
// Host HOST (default 127.0.0.1:PORT), the extra header fields and a
// Content-Length of B bytes (default 27262976), then the body as fast as the
// server takes it, until the whole body is sent or the server answers or
// closes. It then reads the answer's status line. After every connection
// ended, or SECONDS (default 60), one line is printed:
//
//   answered= status=CODE:COUNT,... unanswered= sent_mb= seconds=
//
// sent_mb: the body bytes the server took over all connections. Only
// 127.0.0.1 is a target.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.hpp"

using bench::connect_to;

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
    int status = 0;  // 0: no answer
    std::uint64_t sent = 0;
};

// One connection: the head, then the body while the server takes it and has
// not answered, then the answer's status line.
Outcome flood_one(std::uint16_t port, const std::string& head, std::uint64_t bytes,
                  Clock::time_point deadline) {
    Outcome out;
    const int fd = connect_to(port);
    if (fd < 0) return out;
    const std::string chunk(64 * 1024, 'x');
    std::string answer;
    std::size_t head_sent = 0;
    bool sending = true;
    char buf[4096];
    while (Clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
            if (answer.find("\r\n") != std::string::npos) break;
            sending = false;  // the server answers: the rest of the body is not wanted
            continue;
        }
        if (!(p.revents & POLLOUT)) continue;
        ssize_t n;
        if (head_sent < head.size()) {
            n = ::send(fd, head.data() + head_sent, head.size() - head_sent, MSG_NOSIGNAL);
            if (n > 0) head_sent += static_cast<std::size_t>(n);
        } else {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - out.sent));
            n = ::send(fd, chunk.data(), piece, MSG_NOSIGNAL);
            if (n > 0) out.sent += static_cast<std::uint64_t>(n);
        }
        if (n <= 0) sending = false;
        if (head_sent == head.size() && out.sent == bytes) sending = false;
    }
    ::close(fd);
    if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12)
        out.status = std::atoi(answer.substr(9, 3).c_str());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 0, connections = 40;
    std::uint64_t bytes = 27'262'976;
    double seconds = 60;
    std::string path = "/healthz", host;
    std::vector<std::string> fields;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            port = std::strtol(value(), nullptr, 10);
        else if (a == "-c")
            connections = std::strtol(value(), nullptr, 10);
        else if (a == "--bytes")
            bytes = std::strtoull(value(), nullptr, 10);
        else if (a == "--path")
            path = value();
        else if (a == "--host")
            host = value();
        else if (a == "--header")
            fields.emplace_back(value());
        else if (a == "-d")
            seconds = std::strtod(value(), nullptr);
        else {
            std::fputs(
                "usage: bench-flood --port PORT [-c N] [--bytes B] [--path /PATH] [--host HOST] "
                "[--header \"Name: value\"]... [-d SECONDS]\n",
                stderr);
            return 2;
        }
    }
    if (port <= 0 || port > 65535 || connections <= 0 || connections > 1000 || seconds <= 0 ||
        seconds > 600 || path.empty() || path.front() != '/') {
        std::fputs("bench-flood: bad arguments\n", stderr);
        return 2;
    }
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& f : fields) head += f + "\r\n";
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(bytes) +
            "\r\nConnection: close\r\n\r\n";

    const auto start = Clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<Outcome> outcomes(static_cast<std::size_t>(connections));
    std::vector<std::thread> threads;
    for (auto& o : outcomes)
        threads.emplace_back([&o, &head, port, bytes, deadline] {
            o = flood_one(static_cast<std::uint16_t>(port), head, bytes, deadline);
        });
    for (auto& t : threads) t.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();

    std::map<int, long> by_status;
    long unanswered = 0;
    std::uint64_t sent = 0;
    for (const auto& o : outcomes) {
        sent += o.sent;
        if (o.status == 0)
            ++unanswered;
        else
            ++by_status[o.status];
    }
    std::string statuses;
    for (const auto& [code, count] : by_status)
        statuses +=
            (statuses.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(count);
    std::printf("answered=%ld status=%s unanswered=%ld sent_mb=%.1f seconds=%.2f\n",
                connections - unanswered, statuses.empty() ? "none" : statuses.c_str(), unanswered,
                static_cast<double>(sent) / (1024.0 * 1024.0), took);
    return 0;
}
