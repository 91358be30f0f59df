/*
 * Answers HTTP/1.1 requests read straight from loopback sockets, with one thread that accepts and
 * one more per connection. Bytes go from recv into a buffer kept for the connection, are cut into
 * a head and a body, logged, and handed to the answer callback, whose result is sent or, when
 * empty, turned into a close. The log and the thread list share one mutex; the two counters are
 * atomic.
 */
#include "support/dropping_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "core/json.hpp"
#include "support/loopback_listener.hpp"

namespace keldmarch_test {
namespace {

bool fill(int fd, std::string& buffer) {
    char chunk[4096];
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed; a negative result is an error or the receive timeout set in
    // serve. Callers treat them alike and end the connection.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::size_t content_length(const std::string& head) {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break keeps a name such as X-Content-Length from matching. The pattern is
    // 17 characters long, and lowering keeps offsets, so the number can be read from head itself;
    // strtoul skips the space before it.
    const auto at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
}

}  // namespace

DroppingServer::DroppingServer(Answer answer, bool close_after_answer)
    : answer_(std::move(answer)), close_after_answer_(close_after_answer) {
    const auto listener = listen_on_loopback("dropping server");
    listener_ = listener.fd;
    port_ = listener.port;
    // Started last: the thread reads listener_ at once and uses members declared after acceptor_.
    acceptor_ = std::thread([this] { accept_loop(); });
}

DroppingServer::~DroppingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Once the acceptor has ended, nothing appends to threads_ any more, so the loop below sees
    // the full list.
    acceptor_.join();
    std::lock_guard lock(lock_);
    for (auto& t : threads_) t.join();
}

std::string DroppingServer::default_answer(const Seen& request) const {
    using keldmarch_mail::JsonObject;
    if (request.head.starts_with("GET /jmap/session"))
        return keldmarch_mail::write_json(
            JsonObject{{"apiUrl", base_url() + "/jmap/api"},
                       {"uploadUrl", base_url() + "/jmap/upload/{accountId}"},
                       {"primaryAccounts", JsonObject{{"urn:ietf:params:jmap:mail", "acc1"}}}});
    // Matched anywhere in the body, first match wins: a batch naming both methods gets only the
    // mailbox answer. The call ids "m" and "i" are fixed, not copied from the request.
    if (request.body.find("Mailbox/get") != std::string::npos)
        return R"({"methodResponses":[["Mailbox/get",{"list":[)"
               R"({"id":"mb-drafts","role":"drafts"},{"id":"mb-sent","role":"sent"}]},)"
               R"("m"]]})";
    if (request.body.find("Identity/get") != std::string::npos)
        return R"({"methodResponses":[["Identity/get",{"list":[)"
               R"({"id":"id1","email":"user@example.test"}]},"i"]]})";
    return R"({"methodResponses":[]})";
}

std::vector<DroppingServer::Seen> DroppingServer::requests() const {
    std::lock_guard lock(lock_);
    return log_;
}

std::size_t DroppingServer::count(std::string_view text) const {
    std::lock_guard lock(lock_);
    std::size_t n = 0;
    for (const auto& r : log_)
        if (r.body.find(text) != std::string::npos) ++n;
    return n;
}

void DroppingServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Shutting the listener down makes the blocked accept fail, which is how the destructor
        // ends this loop.
        if (fd < 0) return;
        const int connection = static_cast<int>(++connections_);
        std::lock_guard lock(lock_);
        threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void DroppingServer::serve(int fd, int connection) {
    // Bounded: a test that leaves a connection open does not hang the server's end.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buffer;
    for (;;) {
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill(fd, buffer)) return finish(fd);
        Seen seen;
        seen.head = buffer.substr(0, head_end);
        seen.connection = connection;
        const std::size_t length = content_length(seen.head);
        // With a head of 60 bytes and a length of 20, this waits for 84 bytes. Anything beyond
        // them stays in the buffer as the start of the next request.
        while (buffer.size() < head_end + 4 + length)
            if (!fill(fd, buffer)) return finish(fd);
        seen.body = buffer.substr(head_end + 4, length);
        buffer.erase(0, head_end + 4 + length);
        {
            // Logged before answering, so a client that has its reply finds the request counted.
            // The lock is released before the callback, which may itself call count() or
            // requests().
            std::lock_guard lock(lock_);
            log_.push_back(seen);
        }
        const auto answer = answer_(*this, seen);
        if (!answer) return finish(fd);  // read, and never answered
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(answer->size()) + "\r\n\r\n" + *answer;
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process. A partial send is not resumed.
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(reply.size()) ||
            close_after_answer_)
            return finish(fd);
    }
}

void DroppingServer::finish(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // Counted after the close, so a test that sees the number rise knows the socket is already
    // closed.
    ++closed_;
}

}  // namespace keldmarch_test
