// bench-hold: keeps connections open on a server, for measuring how it
// answers other clients while it holds them.
//
//   bench-hold --port PORT [--idle N] [--slow N] [--path /PATH] [-d SECONDS]
//
// --idle N: N keep-alive connections that each complete one GET of PATH
//   (default /healthz) and then stay silent;
// --slow N: N connections that each send the start of a request to PATH
//   ("GET PATH HTTP/1.1", the Host field) and then one more header byte per
//   second, never finishing the header, so that the server keeps a read open
//   on every one of them.
// After SECONDS (default 10) everything is closed and one line is printed:
//
//   idle_open= slow_open= idle_failed= slow_failed=
//
// counting the connections still open at the end and those the server
// refused or closed early. Only 127.0.0.1 is a target.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.hpp"

using bench::connect_to;

namespace {

using Clock = std::chrono::steady_clock;

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one answer's header (the probe answers carry no body); false when
// the server closed or took longer than five seconds.
bool read_answer_head(int fd) {
    std::string got;
    char buf[4096];
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.find("\r\n\r\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.starts_with("HTTP/1.1 2");
}

// True while the server has not closed the connection.
bool still_open(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0;  // data is unexpected but not a close
}

}  // namespace

int main(int argc, char** argv) {
    long port = 0, idle = 0, slow = 0;
    double seconds = 10;
    std::string path = "/healthz";
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            port = std::strtol(value(), nullptr, 10);
        else if (a == "--idle")
            idle = std::strtol(value(), nullptr, 10);
        else if (a == "--slow")
            slow = std::strtol(value(), nullptr, 10);
        else if (a == "--path")
            path = value();
        else if (a == "-d")
            seconds = std::strtod(value(), nullptr);
        else {
            std::fputs(
                "usage: bench-hold --port PORT [--idle N] [--slow N] [--path /PATH] [-d SECONDS]\n",
                stderr);
            return 2;
        }
    }
    if (port <= 0 || port > 65535 || idle < 0 || slow < 0 || seconds <= 0 || seconds > 600 ||
        path.empty() || path.front() != '/') {
        std::fputs("bench-hold: bad arguments\n", stderr);
        return 2;
    }
    const auto p = static_cast<std::uint16_t>(port);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));

    std::vector<int> idle_fds, slow_fds;
    long idle_failed = 0, slow_failed = 0;
    const std::string probe = "GET " + path + " HTTP/1.1\r\n" + host + "\r\n";
    for (long i = 0; i < idle; ++i) {
        const int fd = connect_to(p);
        if (fd >= 0 && send_all(fd, probe) && read_answer_head(fd)) {
            idle_fds.push_back(fd);
        } else {
            ++idle_failed;
            if (fd >= 0) ::close(fd);
        }
    }
    const std::string start = "GET " + path + " HTTP/1.1\r\n" + host + "X-Hold: ";
    for (long i = 0; i < slow; ++i) {
        const int fd = connect_to(p);
        if (fd >= 0 && send_all(fd, start)) {
            slow_fds.push_back(fd);
        } else {
            ++slow_failed;
            if (fd >= 0) ::close(fd);
        }
    }

    // One more header byte on every slow connection each second.
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::seconds(1), deadline - Clock::now()));
        for (int& fd : slow_fds)
            if (fd >= 0 && !send_all(fd, "a")) {
                ::close(fd);
                fd = -1;
                ++slow_failed;
            }
    }

    long idle_open = 0, slow_open = 0;
    for (const int fd : idle_fds) {
        if (still_open(fd))
            ++idle_open;
        else
            ++idle_failed;
        ::close(fd);
    }
    for (const int fd : slow_fds) {
        if (fd < 0) continue;
        if (still_open(fd))
            ++slow_open;
        else
            ++slow_failed;
        ::close(fd);
    }
    std::printf("idle_open=%ld slow_open=%ld idle_failed=%ld slow_failed=%ld\n", idle_open,
                slow_open, idle_failed, slow_failed);
    return 0;
}
