#pragma once
// A mail server on plain sockets for the at-most-once tests, independent of
// any HTTP library: it keeps every connection open between requests (no
// "Connection: close", no idle limit) and answers each request that it has
// read whole with what `answer` gives, as a 200 with that JSON body. When
// `answer` gives nothing, it closes the connection without a word: the
// request was read and is never answered. Every request is logged.
//
//     DroppingServer server([](const DroppingServer& self, const DroppingServer::Seen& r)
//                               -> std::optional<std::string> {
//         if (r.body.find("EmailSubmission/set") != std::string::npos) return std::nullopt;
//         return self.default_answer(r);
//     });
//     ... the gateway sends through it ...
//     EXPECT_EQ(server.count("EmailSubmission/set"), 1u);
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace keldmarch_test {

class DroppingServer {
  public:
    struct Seen {
        std::string head;  // request line and header block, without the blank line
        std::string body;
        int connection = 0;  // 1 for the first connection, 2 for the next, ...
    };
    using Answer =
        std::function<std::optional<std::string>(const DroppingServer& self, const Seen& request)>;

    // With `close_after_answer`, every connection is closed right after its
    // first answer (still without "Connection: close"), as a server whose
    // idle limit ran out would close it.
    explicit DroppingServer(Answer answer, bool close_after_answer = false);
    ~DroppingServer();
    DroppingServer(const DroppingServer&) = delete;
    DroppingServer& operator=(const DroppingServer&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string session_url() const { return base_url() + "/jmap/session"; }

    // The answers of a small mailbox: the session resource (API and upload
    // on this server, the mail account "acc1"), Mailbox/get (Drafts and
    // Sent), Identity/get (one identity of user@example.test), and for any
    // other request an empty method answer.
    std::string default_answer(const Seen& request) const;

    std::vector<Seen> requests() const;
    // The requests whose body holds `text`.
    std::size_t count(std::string_view text) const;
    std::size_t connections() const { return connections_.load(); }
    // Connections that this server has closed.
    std::size_t closed() const { return closed_.load(); }

  private:
    void accept_loop();
    void serve(int fd, int connection);
    void finish(int fd);

    Answer answer_;
    const bool close_after_answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex lock_;  // guards log_ and threads_
    std::vector<Seen> log_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> closed_{0};
};

}  // namespace keldmarch_test
