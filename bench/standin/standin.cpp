// bench-standin: a stand-in JMAP mail server for load measurements.
//
// Answers the session resource and the API requests of the message list with
// canned documents (see canned_mailbox.hpp), as fast as the loopback allows:
// N worker threads, each with its own SO_REUSEPORT listener and epoll loop,
// HTTP/1.1 keep-alive and pipelining, answers pre-serialized. With
// --delay-ms every answer is held back on a per-thread timer heap, so a slow
// upstream never blocks other connections.
//
//   bench-standin [--port P] [--threads N] [--delay-ms MS] [--dump-dir DIR]
//
// GET /standin/stats answers at once, never delayed, with JSON counts: the
// requests held back right now and at most at once ("held", "heldPeak") and
// the drafts the mail store created, destroyed and keeps.
//
// Prints "standin listening on http://127.0.0.1:PORT" once every listener
// is bound; runs until killed. Listens on 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "jmap_answers.hpp"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// These two limits bound what one connection may buffer: a head still unfinished beyond 64 KiB
// gets a 431, a declared body above 8 MiB a 413.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

// Requests whose answers wait on a timer heap, over all workers.
std::atomic<long long> g_held{0}, g_held_peak{0};

// Called once for each answer put on a timer heap, and paired with the decrement in fire_timers. A
// failed exchange reloads peak, so the loop retries only while this thread's value is still
// higher: with now at 6, a peak raised meanwhile to 5 is retried, one raised to 7 ends the loop.
void hold_one() {
    const long long now = ++g_held;
    long long peak = g_held_peak.load();
    while (now > peak && !g_held_peak.compare_exchange_weak(peak, now)) {
    }
}

// Reads errno, so it has to follow the failed call directly, before another call can change it.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench-standin: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

bool iequals(std::string_view a, std::string_view b) {
    // Setting bit 0x20 lowercases ASCII letters and leaves '-' as it is, which suits the header
    // names and tokens compared here.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// The result is a view into the caller's buffer; a value of blanks alone comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Port 0 lets the kernel choose one, which bound_port then reads back. The socket is non-blocking
// because accept_all accepts until the queue is empty and must not stall there.
int listen_on(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Has to be set before bind, and on the first listener too; otherwise the other workers could
    // not bind the same port.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) die("SO_REUSEPORT");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (::listen(fd, 4096) != 0) die("listen");
    return fd;
}

std::uint16_t bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
    return ntohs(addr.sin_port);
}

// Owned and touched by one worker. The next buffered request is parsed only when `out` is empty
// and `waiting` is false, so pipelined requests are answered in the order they came.
struct Connection {
    int fd = -1;
    // Unlike fd, which the kernel reuses after a close, this number is not handed out twice within
    // a worker.
    std::uint64_t id = 0;
    std::string in;  // bytes received and not yet consumed
    Reply out;       // the answer being written
    std::size_t out_offset = 0;
    bool waiting = false;  // an answer is held on the timer heap
    bool close_after = false;
    bool writable_armed = false;
    bool continue_sent = false;
};

// Names its connection by fd and id instead of by pointer, since the connection may be closed
// before the answer is due.
struct Timer {
    Clock::time_point at;
    int fd;
    std::uint64_t id;
    Reply reply;
    bool close_after;
    bool operator>(const Timer& o) const { return at > o.at; }
};

// One thread's event loop. Connections, timers and buffers belong to this worker alone and need no
// lock; what workers share is the answers object and the two held counters.
class Worker {
  public:
    Worker(int listener, const JmapAnswers& answers, int delay_ms)
        : listener_(listener), answers_(answers), delay_(std::chrono::milliseconds(delay_ms)) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) die("epoll_create1");
        watch(listener_, EPOLLIN, EPOLL_CTL_ADD);
    }

    [[noreturn]] void run() {
        epoll_event events[256];
        for (;;) {
            int timeout = -1;
            if (!timers_.empty()) {
                // The cast drops fractions, so 1 ms is added: with 2.7 ms left it waits 3 ms,
                // where 2 would wake too early and spin on zero timeouts. An overdue timer gives a
                // negative number, raised to 0 because epoll_wait takes -1 as wait forever.
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timers_.top().at -
                                                                                  Clock::now())
                                .count() +
                            1;
                timeout = static_cast<int>(std::max<long long>(0, wait));
            }
            int n = ::epoll_wait(epoll_, events, 256, timeout);
            // After an interrupted wait n is -1, the event loop below is skipped and due timers
            // still fire.
            if (n < 0 && errno != EINTR) die("epoll_wait");
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == listener_) {
                    accept_all();
                } else {
                    on_event(events[i].data.fd, events[i].events);
                }
            }
            fire_timers();
        }
    }

  private:
    void watch(int fd, std::uint32_t events, int op) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll_, op, fd, &ev) != 0) die("epoll_ctl");
    }

    // Takes connections until accept4 reports an error. The listener is level-triggered, so
    // returning early loses nothing: connections still queued are reported by the next epoll_wait.
    void accept_all() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
                if (errno == EMFILE || errno == ENFILE) return;
                die("accept4");
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->id = next_id_++;
            connections_[fd] = std::move(c);
            watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
        }
    }

    // Destroys the Connection, so `c` dangles afterwards and callers must return without touching
    // it.
    void close_connection(Connection& c) {
        ::close(c.fd);  // also leaves the epoll set
        connections_.erase(c.fd);
    }

    void on_event(int fd, std::uint32_t events) {
        auto it = connections_.find(fd);
        if (it == connections_.end()) return;
        Connection& c = *it->second;
        if (events & (EPOLLERR | EPOLLHUP)) return close_connection(c);
        // Reads until the socket is drained, even while an answer is held or half written; further
        // requests simply gather in `in` until serve gets to them.
        if (events & EPOLLIN) {
            char buf[65536];
            for (;;) {
                ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                if (r > 0) {
                    c.in.append(buf, static_cast<std::size_t>(r));
                    // Bounds what a client can pile up by pipelining. Beyond 8 MiB plus 64 KiB the
                    // connection is closed without an answer.
                    if (c.in.size() > kMaxHeaderBytes + kMaxBodyBytes) return close_connection(c);
                    continue;
                }
                if (r == 0) return close_connection(c);  // the client gave up or is done
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                return close_connection(c);
            }
        }
        if ((events & EPOLLOUT) && c.out) {
            // False means that `c` is gone, so serve must not be reached.
            if (!flush(c)) return;
        }
        serve(c);
    }

    // Parses and answers the requests buffered on `c`, one at a time.
    void serve(Connection& c) {
        // Ends when input runs out, when an answer is held back, or when flush left part of one
        // unsent; fire_timers or the next event on the socket resumes it.
        while (!c.out && !c.waiting) {
            const std::size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (c.in.size() > kMaxHeaderBytes) {
                    return send_final(
                        c, JmapAnswers::response(431, "Request Header Fields Too Large", "", ""));
                }
                return;
            }
            // The views taken from here on, credential included, point into c.in and hold only
            // until the erase below.
            std::string_view head(c.in.data(), end);
            const std::size_t line_end = head.find("\r\n");
            std::string_view line = head.substr(0, line_end);
            // Splits at the first and the last space. For "GET /x HTTP/1.1" these are 3 and 6,
            // which leaves "/x" as the target; a line with a single space has both at the same
            // place and is refused.
            const std::size_t sp1 = line.find(' ');
            const std::size_t sp2 = line.rfind(' ');
            if (sp1 == std::string_view::npos || sp2 == sp1) {
                return send_final(c, JmapAnswers::response(400, "Bad Request", "", ""));
            }
            const std::string_view method = line.substr(0, sp1);
            const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            // Only HTTP/1.1 keeps the connection open by default; a Connection header further down
            // can override this either way.
            bool close_after = line.substr(sp2 + 1) != "HTTP/1.1";
            std::size_t length = 0;
            std::string_view credential;
            bool expect_continue = false, chunked = false;
            std::string_view rest =
                line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
            while (!rest.empty()) {
                // The head was cut before its final blank line, so the last header has no line end
                // and is taken whole.
                std::size_t e = rest.find("\r\n");
                std::string_view h = rest.substr(0, e);
                rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
                std::size_t colon = h.find(':');
                if (colon == std::string_view::npos) continue;
                std::string_view name = h.substr(0, colon);
                std::string_view value = trim(h.substr(colon + 1));
                if (iequals(name, "content-length")) {
                    // The copy supplies the terminating NUL that strtoull needs and a string_view
                    // lacks.
                    length = std::strtoull(std::string(value).c_str(), nullptr, 10);
                } else if (iequals(name, "authorization")) {
                    credential = value;
                } else if (iequals(name, "expect")) {
                    expect_continue = iequals(value, "100-continue");
                } else if (iequals(name, "transfer-encoding")) {
                    chunked = true;
                } else if (iequals(name, "connection")) {
                    if (iequals(value, "close")) close_after = true;
                    if (iequals(value, "keep-alive")) close_after = false;
                }
            }
            // Chunked bodies are not decoded, so the start of the next request would be unknown;
            // hence the refusal closes the connection.
            if (chunked) {
                return send_final(c, JmapAnswers::response(411, "Length Required", "", ""));
            }
            // Must come before the sum below: strtoull turns an overflowing number into the
            // largest value, and adding to that would wrap around.
            if (length > kMaxBodyBytes) {
                return send_final(c, JmapAnswers::response(413, "Content Too Large", "", ""));
            }
            // The 4 is the blank line's "\r\n\r\n": a head of 100 bytes with a body of 10 takes up
            // 114.
            const std::size_t total = end + 4 + length;
            if (c.in.size() < total) {
                // While the body is incomplete, the head is parsed afresh on each arrival, so the
                // flag lives in the connection to send the interim answer once per request.
                if (expect_continue && !c.continue_sent) {
                    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                    (void)::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
                    c.continue_sent = true;
                }
                return;
            }
            const bool stats = target == "/standin/stats";
            Reply reply = stats ? stats_reply()
                                : answers_.answer(method, target, credential,
                                                  std::string_view(c.in).substr(end + 4, length));
            // Comes after the answer is built, because method, target, credential and body all
            // view these bytes. What remains is the next pipelined request.
            c.in.erase(0, total);
            c.continue_sent = false;
            // The delay starts when a request is parsed, not when it arrives. With 50 ms, two
            // pipelined requests are answered after about 50 and 100 ms, since the second is
            // parsed once the first has been sent.
            if (delay_.count() > 0 && !stats) {
                c.waiting = true;
                hold_one();
                timers_.push(
                    Timer{Clock::now() + delay_, c.fd, c.id, std::move(reply), close_after});
                return;
            }
            c.close_after = close_after;
            c.out = std::move(reply);
            c.out_offset = 0;
            // A true result may still leave `out` set when the socket is full; the loop condition
            // then stops parsing.
            if (!flush(c)) return;
        }
    }

    // The two counters are loaded separately while other workers change them, so the pair is not
    // one consistent snapshot.
    Reply stats_reply() const {
        boost::json::object counts = answers_.store_counts();
        counts["held"] = g_held.load();
        counts["heldPeak"] = g_held_peak.load();
        return JmapAnswers::response(200, "OK", "application/json", boost::json::serialize(counts));
    }

    // For refusals. The offending bytes stay in `in`, but are not parsed again: `out` blocks serve
    // until flush has written the answer and closed the connection.
    void send_final(Connection& c, Reply reply) {
        c.close_after = true;
        c.out = std::move(reply);
        c.out_offset = 0;
        (void)flush(c);
    }

    // Writes what the socket takes; false when the connection was closed.
    bool flush(Connection& c) {
        const std::string& data = *c.out;
        while (c.out_offset < data.size()) {
            ssize_t w =
                ::send(c.fd, data.data() + c.out_offset, data.size() - c.out_offset, MSG_NOSIGNAL);
            if (w > 0) {
                c.out_offset += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Asks for writability once per blocked answer; out_offset remembers where the
                // next flush goes on.
                if (!c.writable_armed) {
                    watch(c.fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP, EPOLL_CTL_MOD);
                    c.writable_armed = true;
                }
                return true;
            }
            close_connection(c);
            return false;
        }
        // Clearing `out` is what lets serve take up the next request.
        c.out.reset();
        if (c.close_after) {
            close_connection(c);
            return false;
        }
        // A level-triggered socket with room to write would otherwise wake epoll_wait over and
        // over with nothing to send.
        if (c.writable_armed) {
            watch(c.fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
            c.writable_armed = false;
        }
        return true;
    }

    void fire_timers() {
        // Read once, so that an answer queued by serve during this loop falls due later than `now`
        // and waits for another round.
        const auto now = Clock::now();
        while (!timers_.empty() && timers_.top().at <= now) {
            Timer t = timers_.top();
            timers_.pop();
            // Done before the lookup, so that answers whose connection has closed are counted out
            // as well.
            --g_held;
            auto it = connections_.find(t.fd);
            // The id check catches a descriptor that now belongs to a newer connection, which must
            // not receive the old one's answer.
            if (it == connections_.end() || it->second->id != t.id) continue;  // gone meanwhile
            Connection& c = *it->second;
            c.waiting = false;
            c.close_after = t.close_after;
            c.out = std::move(t.reply);
            c.out_offset = 0;
            // Requests pipelined behind the held one are already buffered, and no further socket
            // event may come to start them.
            if (flush(c)) serve(c);
        }
    }

    int epoll_ = -1;
    int listener_;
    // Shared by all workers and owned by main, which keeps it alive by joining them.
    const JmapAnswers& answers_;
    std::chrono::milliseconds delay_;
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
    std::uint64_t next_id_ = 1;
    // std::greater puts the earliest deadline on top, where run and fire_timers look.
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
};

// Writes the canned documents for inspection, with one page file per mailbox role. The directory
// must already exist, as ofstream does not create it.
void dump(const CannedMailbox& m, const std::string& dir) {
    auto write = [&](const std::string& name, const std::string& body) {
        std::ofstream(dir + "/" + name) << body << '\n';
    };
    write("session.json", m.session_resource);
    write("mailbox-get.json", m.mailbox_get);
    write("identity-get.json", m.identity_get);
    for (const auto& [role, id] : m.role_ids) {
        write("page-" + role + ".json", m.page_with_total.at(id));
    }
}

int usage() {
    std::fputs("usage: bench-standin [--port P] [--threads N] [--delay-ms MS] [--dump-dir DIR]\n",
               stderr);
    return 2;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    long port = 0, threads = 4, delay_ms = 0;
    std::string dump_dir;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Each option takes a value, so an option standing last is a usage error.
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--port") {
            port = std::strtol(v, nullptr, 10);
        } else if (a == "--threads") {
            threads = std::strtol(v, nullptr, 10);
        } else if (a == "--delay-ms") {
            delay_ms = std::strtol(v, nullptr, 10);
        } else if (a == "--dump-dir") {
            dump_dir = v;
        } else {
            return usage();
        }
    }
    // The port range is checked here because the cast to 16 bits below would silently cut a larger
    // number.
    if (port < 0 || port > 65535 || threads < 1 || threads > 256 || delay_ms < 0) return usage();
    std::signal(SIGPIPE, SIG_IGN);

    // The first listener settles the port. With --port 0 the kernel may pick, say, 40001, and the
    // remaining listeners then bind 40001 instead of each getting a port of its own.
    std::vector<int> listeners{listen_on(static_cast<std::uint16_t>(port))};
    const std::uint16_t actual = bound_port(listeners[0]);
    for (long i = 1; i < threads; ++i) listeners.push_back(listen_on(actual));

    const std::string origin = "http://127.0.0.1:" + std::to_string(actual);
    // Needs the final port, since the origin is handed to the canned documents. Dumping has to
    // come before the mailbox is moved into the answers.
    CannedMailbox mailbox = make_canned_mailbox(origin);
    if (!dump_dir.empty()) dump(mailbox, dump_dir);
    const JmapAnswers answers(std::move(mailbox));

    std::vector<std::thread> workers;
    for (int fd : listeners) {
        // The sockets are already listening, so connections made before a worker's loop starts
        // wait in the kernel's backlog.
        workers.emplace_back(
            [fd, &answers, delay_ms] { Worker(fd, answers, static_cast<int>(delay_ms)).run(); });
    }
    std::printf("standin listening on %s\n", origin.c_str());
    // Piped output is buffered in blocks, so without the flush a script waiting for this line
    // might not see it while the workers run.
    std::fflush(stdout);
    for (auto& t : workers) t.join();
}
