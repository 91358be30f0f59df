// bench-loadgen: a closed-loop HTTP/1.1 keep-alive load client.
//
// Opens C connections spread over T threads (each thread one epoll loop);
// every connection sends a request, waits for the whole answer, records its
// latency and sends the next, until the duration (or the request count) is
// reached. Prints one line of key=value figures:
//
//   requests= ok= non2xx= errors= timeouts= inflight_end= seconds= rps=
//   p50_us= p90_us= p99_us= max_us= mean_us= status=CODE:N,...
//
//   bench-loadgen --url http://127.0.0.1:PORT/PATH [-c C] [-t T] [-d SECONDS]
//                 [-n REQUESTS] [-H 'Name: value']... [--timeout SECONDS]
//                 [--warmup SECONDS] [--method GET|HEAD]
//   bench-loadgen --free-port      prints a port that is free on 127.0.0.1
//
// The Host header is the URL's host and port unless a -H gives one. Only
// loopback targets are accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_reply.hpp"
#include "latency.hpp"
#include "loopback_url.hpp"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string path = "/";
    std::string method = "GET";
    std::vector<std::string> headers;
    int connections = 1;
    // 0 lets main() pick: one thread per connection, up to 4.
    int threads = 0;
    double seconds = 5;
    double warmup = 0;
    double timeout = 10;
    long long max_requests = 0;  // 0: no limit but the duration
};

// Sums over all runners. Each adds its own figures once, at the end of run(), so it does not touch
// the lock while its requests are timed; main() reads without it after joining the threads.
struct Totals {
    std::mutex lock;
    Latencies latencies;
    std::map<int, long long> statuses;
    long long errors = 0, timeouts = 0, inflight_end = 0;
};

bool parse_url(std::string_view url, Options& o) {
    auto target = parse_loopback_url(url);
    if (!target) return false;
    o.host = std::move(target->host);
    o.port = target->port;
    o.path = std::move(target->path);
    return true;
}

std::string build_request(const Options& o) {
    std::string r = o.method + " " + o.path + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& h : o.headers) {
        // Only the first five characters are compared, without regard to case, so "HOST:x" also
        // suppresses the default line below.
        if (h.size() >= 5 && strncasecmp(h.c_str(), "host:", 5) == 0) has_host = true;
    }
    if (!has_host) r += "Host: " + o.host + ":" + std::to_string(o.port) + "\r\n";
    for (const auto& h : o.headers) r += h + "\r\n";
    r += "\r\n";
    return r;
}

// State of one connection slot. open() overwrites it with a fresh Conn, so nothing of a former
// socket, such as a half-read answer or a send offset, reaches the next one.
struct Conn {
    int fd = -1;
    bool connected = false;
    bool busy = false;  // a request is out
    Clock::time_point sent_at;
    std::size_t out_offset = 0;
    ReplyReader reader;
};

// Drives a share of the connections on one thread. open() only begins a connect; on_event() sees
// it finish and calls start(), and a complete answer leads through complete() to the next start().
// Connections and counters belong to this thread alone and need no lock; issued_ is shared and
// atomic. The objects passed by reference must outlive the runner.
class Runner {
  public:
    Runner(const Options& o, int connections, const std::string& request,
           std::atomic<long long>& issued, Clock::time_point measure_from,
           Clock::time_point deadline, Totals& totals)
        : o_(o),
          request_(request),
          issued_(issued),
          measure_from_(measure_from),
          deadline_(deadline),
          totals_(totals),
          conns_(static_cast<std::size_t>(connections)) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        addr_.sin_family = AF_INET;
        addr_.sin_port = htons(o.port);
        ::inet_pton(AF_INET, o.host.c_str(), &addr_.sin_addr);
    }
    ~Runner() { ::close(epoll_); }

    void run() {
        for (std::size_t i = 0; i < conns_.size(); ++i) open(i);
        epoll_event events[256];
        const auto timeout = std::chrono::duration<double>(o_.timeout);
        // active_ falls to 0 once the request budget is spent and the connections are dropped,
        // which ends a -n run before the deadline.
        while (Clock::now() < deadline_ && active_ > 0) {
            // The 10 ms wait bounds how late the deadline and the timeouts below are noticed when
            // no socket has news.
            const int n = ::epoll_wait(epoll_, events, 256, 10);
            for (int k = 0; k < n; ++k) on_event(events[k].data.u64, events[k].events);
            const auto now = Clock::now();
            for (std::size_t i = 0; i < conns_.size(); ++i) {
                Conn& c = conns_[i];
                if (c.fd >= 0 && c.busy && now - c.sent_at > timeout) {
                    ++timeouts_;
                    reopen(i);
                }
            }
        }
        for (auto& c : conns_) {
            if (c.fd >= 0) {
                // A request still unanswered at the end is neither an error nor a timeout, so it
                // gets a figure of its own.
                if (c.busy) ++inflight_end_;
                ::close(c.fd);
            }
        }
        std::lock_guard g(totals_.lock);
        totals_.latencies.merge(latencies_);
        for (auto [s, n] : statuses_) totals_.statuses[s] += n;
        totals_.errors += errors_;
        totals_.timeouts += timeouts_;
        totals_.inflight_end += inflight_end_;
    }

  private:
    void open(std::size_t i) {
        Conn& c = conns_[i];
        c = Conn{};
        // Looks at the budget without taking from it, which start() does. This saves a connect
        // that would have nothing to send.
        if (o_.max_requests > 0 && issued_.load() >= o_.max_requests) return;
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            ++errors_;
            return;
        }
        // Without TCP_NODELAY the kernel could hold back a small segment while earlier data is
        // unacknowledged, and that delay would show in the latencies.
        int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int r = ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
        // A non-blocking connect normally reports EINPROGRESS; its outcome arrives later as an
        // event.
        if (r != 0 && errno != EINPROGRESS) {
            ++errors_;
            ::close(c.fd);
            c.fd = -1;
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = i;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
        ++active_;
    }

    // Closing the descriptor also takes it out of the epoll set, as no duplicate exists. The fd
    // check makes a second call harmless, so active_ goes down once per opened socket.
    void drop(std::size_t i) {
        Conn& c = conns_[i];
        if (c.fd >= 0) {
            ::close(c.fd);
            c.fd = -1;
            --active_;
        }
    }

    // Does not send the lost request again, and that request has used its place in the -n budget:
    // of 100 requests with 3 lost, at most 97 are answered.
    void reopen(std::size_t i) {
        drop(i);
        if (Clock::now() < deadline_) open(i);
    }

    // Starts the next request on connection i, if the budget allows.
    void start(std::size_t i) {
        Conn& c = conns_[i];
        // fetch_add hands out each number once across all threads. With a limit of 100, callers
        // that get 0 to 99 go on and later ones drop their connection, so at most 100 requests
        // start.
        if (o_.max_requests > 0 && issued_.fetch_add(1) >= o_.max_requests) return drop(i);
        c.busy = true;
        // Taken before the first byte is sent, so the latency covers sending and waiting but not
        // the connect.
        c.sent_at = Clock::now();
        c.out_offset = 0;
        // An answer to HEAD ends after its headers even when it states a Content-Length, hence the
        // flag.
        c.reader.reset(o_.method == "HEAD");
        write_some(i);
    }

    void write_some(std::size_t i) {
        Conn& c = conns_[i];
        while (c.out_offset < request_.size()) {
            ssize_t w = ::send(c.fd, request_.data() + c.out_offset, request_.size() - c.out_offset,
                               MSG_NOSIGNAL);
            if (w > 0) {
                c.out_offset += static_cast<std::size_t>(w);
            } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;  // EPOLLOUT stays armed
            } else {
                ++errors_;
                return reopen(i);
            }
        }
        // The request is fully out. epoll is level-triggered here, so keeping EPOLLOUT would wake
        // the loop again and again for a socket that merely has room to send.
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    }

    void on_event(std::uint64_t i, std::uint32_t events) {
        Conn& c = conns_[i];
        if (c.fd < 0) return;
        if (!c.connected) {
            // SO_ERROR gives the result of the connect begun in open(); 0 means it succeeded.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) {
                ++errors_;
                return reopen(i);
            }
            c.connected = true;
            return start(i);
        }
        if ((events & EPOLLOUT) && c.busy && c.out_offset < request_.size()) write_some(i);
        if (c.fd < 0) return;
        if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) read_some(i);
    }

    void read_some(std::size_t i) {
        Conn& c = conns_[i];
        char buf[65536];
        // One answer can span many reads, so this goes on until the reader is done or the socket
        // is empty.
        for (;;) {
            ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
            if (r > 0) {
                std::string_view data(buf, static_cast<std::size_t>(r));
                c.reader.feed(data);
                if (c.reader.done()) {
                    if (!complete(i)) return;
                    // Extra bytes after a complete answer would be a protocol
                    // error for a closed-loop client; they are ignored.
                    return;
                }
                continue;
            }
            if (r == 0) {
                // HTTP allows a body that ends with the connection, so the reader hears of the end
                // before done() is asked.
                c.reader.on_eof();
                if (c.busy && c.reader.done()) {
                    c.reader = ReplyReader{};
                    record(i);
                } else if (c.busy) {
                    ++errors_;
                }
                return reopen(i);
            }
            if (errno == EAGAIN || errno == EINTR) return;
            ++errors_;
            return reopen(i);
        }
    }

    void record(std::size_t i) {
        Conn& c = conns_[i];
        const auto now = Clock::now();
        c.busy = false;
        // Counts only requests sent after the warm-up and answered by the deadline. Latency and
        // status pass the same test, so ok plus non2xx equals requests.
        if (c.sent_at >= measure_from_ && now <= deadline_) {
            latencies_.add(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent_at).count()));
            ++statuses_[c.reader.status()];
        }
    }

    // A whole answer arrived; false when the connection was given up.
    bool complete(std::size_t i) {
        Conn& c = conns_[i];
        // Asked before start(), which resets the reader for the next answer.
        const bool keep = c.reader.keep_alive();
        record(i);
        if (!keep) {
            reopen(i);
            return false;
        }
        start(i);
        // start() may have dropped the slot because the budget was spent, so the fd tells whether
        // a socket is left.
        return conns_[i].fd >= 0;
    }

    const Options& o_;
    const std::string& request_;
    std::atomic<long long>& issued_;
    Clock::time_point measure_from_, deadline_;
    Totals& totals_;
    // Sized in the constructor and not resized, so a Conn& stays valid across reopen() and the
    // index stored with an epoll event keeps naming the same slot.
    std::vector<Conn> conns_;
    int epoll_ = -1;
    int active_ = 0;
    sockaddr_in addr_{};
    Latencies latencies_;
    std::map<int, long long> statuses_;
    long long errors_ = 0, timeouts_ = 0, inflight_end_ = 0;
};

// Binding port 0 makes the kernel choose an unused port, which getsockname() then reads back. The
// return value is the exit code.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("%u\n", ntohs(addr.sin_port));
    ::close(fd);
    return 0;
}

int usage() {
    std::fputs(
        "usage: bench-loadgen --url http://127.0.0.1:PORT/PATH [-c C] [-t T] [-d SECONDS]\n"
        "                     [-n REQUESTS] [-H 'Name: value']... [--timeout S] [--warmup S]\n"
        "                     [--method GET|HEAD]\n"
        "       bench-loadgen --free-port\n",
        stderr);
    return 2;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    Options o;
    bool have_url = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--free-port") return free_port();
        // The options from here on all take a value, so a trailing one without it ends in the
        // usage text.
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--url") {
            if (!parse_url(v, o)) {
                std::fprintf(stderr, "bench-loadgen: need an http://127.x.x.x:PORT/ URL\n");
                return 2;
            }
            have_url = true;
        } else if (a == "-c") {
            o.connections = std::atoi(v);
        } else if (a == "-t") {
            o.threads = std::atoi(v);
        } else if (a == "-d") {
            o.seconds = std::atof(v);
        } else if (a == "-n") {
            o.max_requests = std::atoll(v);
        } else if (a == "-H") {
            o.headers.emplace_back(v);
        } else if (a == "--timeout") {
            o.timeout = std::atof(v);
        } else if (a == "--warmup") {
            o.warmup = std::atof(v);
        } else if (a == "--method") {
            o.method = v;
        } else {
            return usage();
        }
    }
    // atoi and atof give 0 for text that is no number, so "-c x" and "-d x" are refused here too.
    if (!have_url || o.connections < 1 || o.connections > 10000 || o.seconds <= 0 ||
        o.seconds > 600 || o.warmup < 0 || o.warmup >= o.seconds)
        return usage();
    // A thread without a connection would have no work: 10 connections give 4 threads by default,
    // and 2 connections give 2 even with -t 8.
    if (o.threads <= 0) o.threads = std::min(o.connections, 4);
    o.threads = std::min(o.threads, o.connections);
    std::signal(SIGPIPE, SIG_IGN);

    const std::string request = build_request(o);
    std::atomic<long long> issued{0};
    Totals totals;
    const auto start = Clock::now();
    // Both ends of the window are fixed before a thread starts, so all runners measure against the
    // same instants.
    const auto measure_from = start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(o.warmup));
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        // The remainder goes to the first threads: 10 connections on 4 threads give 3, 3, 2 and 2.
        const int share = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
        // share is copied because it ends with this loop pass; what is captured by reference lives
        // until after the joins.
        threads.emplace_back([&, share] {
            Runner(o, share, request, issued, measure_from, deadline, totals).run();
        });
    }
    for (auto& t : threads) t.join();
    // A -n run can finish early, and the rate then covers only the time used. A full 10 s run with
    // 2 s of warm-up and 4000 requests gives seconds=8 and rps=500. If the run ends within the
    // warm-up, seconds is not positive and rps is printed as 0.
    const auto end = std::min(Clock::now(), deadline);
    const double seconds = std::chrono::duration<double>(end - measure_from).count();

    long long ok = 0, non2xx = 0;
    std::string statuses;
    // The map is ordered, so status= lists the codes in ascending order. A redirect such as 302
    // counts under non2xx.
    for (auto [s, n] : totals.statuses) {
        (s >= 200 && s < 300 ? ok : non2xx) += n;
        if (!statuses.empty()) statuses += ',';
        statuses += std::to_string(s) + ":" + std::to_string(n);
    }
    auto& l = totals.latencies;
    const long long requests = static_cast<long long>(l.count());
    std::printf(
        "requests=%lld ok=%lld non2xx=%lld errors=%lld timeouts=%lld inflight_end=%lld "
        "seconds=%.3f rps=%.1f p50_us=%llu p90_us=%llu p99_us=%llu max_us=%llu mean_us=%.1f "
        "status=%s\n",
        requests, ok, non2xx, totals.errors, totals.timeouts, totals.inflight_end, seconds,
        seconds > 0 ? static_cast<double>(requests) / seconds : 0.0,
        static_cast<unsigned long long>(l.percentile(50)),
        static_cast<unsigned long long>(l.percentile(90)),
        static_cast<unsigned long long>(l.percentile(99)), static_cast<unsigned long long>(l.max()),
        l.mean(), statuses.empty() ? "none" : statuses.c_str());
    // Errors and non-2xx answers leave the exit code at 0; a caller has to read the figures.
    return 0;
}
