#pragma once
// The HTTP/1.1 server: a TCP listener on 127.0.0.1 and one coroutine per
// connection, each on a runtime loop of its own (handed out in turn).
//
// For every request the server reads the head, calls the one top-level
// handler (the request boundary around the router) with the body still
// unread, and writes its answer:
//   - keep-alive and pipelining: requests of a connection are read and
//     answered one after the other, in order, until the client closes or asks
//     for "Connection: close";
//   - the whole head of a request must arrive within `idle_timeout` of the
//     connection's start or of the previous answer, however its bytes trickle
//     in; otherwise the connection is closed without an answer;
//   - the body is read only when the handler chain asks for it
//     (`Request::read_body`, which the router calls for a route that takes a
//     body), so a request refused on its head never has its body read. A body
//     the chain leaves unread is read and dropped after the answer when a
//     Content-Length announces at most 64 KiB (and the client does not wait
//     for "100 Continue"), so that the connection goes on; any other unread
//     rest closes the connection after the answer. Either way none of its
//     bytes is ever taken for a next request;
//   - a body is read only into memory taken from the server's body budget of
//     `body_memory` bytes over all connections (BodyBudget): a body that does
//     not fit waits, unread, for memory to come free; after `idle_timeout`
//     it is given up (`BodyRead::busy`: the router's 503) and the connection
//     closes;
//   - a body must arrive within `idle_timeout` of its read starting, plus one
//     second for every 64 KiB received: a client that trickles its body
//     loses the connection (no answer);
//   - every answer has a Content-Length (the body length; for HEAD the length
//     of the body that GET would send, with the body left out), except 1xx,
//     204 and 304 answers, which by HTTP carry neither body nor length;
//     "content-length", "transfer-encoding" and "connection" fields of an
//     answer are the server's own and are replaced;
//   - a body (Content-Length or chunked) longer than `body_limit` is read up
//     to the limit and no further (`BodyRead::cut`, with the first
//     `body_limit` bytes in `Request::body` and `Request::body_over_limit`
//     set), then the connection is closed after the answer; one announced
//     over the limit is not read at all for a route that would refuse it;
//   - "Expect: 100-continue" is answered with "100 Continue" when the chain
//     reads a body within the limit; a body announced over the limit is not
//     asked for (the route gets it empty, over the limit);
//   - at most `max_connections` connections are open at once (fewer when the
//     open-file limit would not allow them): beyond, the listener is not
//     accepted from, and new connections wait in its queue until one ends;
//   - a request the parser cannot read gets an empty 400 (431 for a header
//     over 32 KiB), then the connection is closed; so does one whose body
//     length is unknown (a Transfer-Encoding not ending in "chunked", or one
//     beside a Content-Length) and one with a bare LF line end in its head.
//     A chunked body whose framing is broken (a bare LF in its chunk lines
//     included) is `BodyRead::unreadable`: the router's empty 400, then the
//     connection is closed;
//   - fields of a chunked trailer are dropped: `Request::headers` holds the
//     head's fields only;
//   - an exception that leaves the handler abandons the request: no answer,
//     the connection is closed, one line on standard error. So does an answer
//     with a header name or value that cannot be sent (CR, LF or NUL in it).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http/message.hpp"
#include "core/http/runtime.hpp"
#include "core/task.hpp"

namespace keldmarch_mail {

// The longest request head the server reads (431 past it); no chunk line or
// trailer may be longer either.
inline constexpr std::uint32_t request_head_limit = 32 * 1024;

class HttpServer {
  public:
    using Handler = std::function<Task<Answer>(Request&)>;

    struct Options {
        std::uint16_t port = 0;  // 0: any free port (tests)
        std::uint64_t body_limit = 1024 * 1024;
        // The bytes of request bodies held at once over all connections;
        // never less than `body_limit` (so 0 means `body_limit`).
        std::uint64_t body_memory = 2 * 1024 * 1024;
        // The whole head's deadline, a body's grace, a write's timeout, the
        // longest wait for body memory.
        std::chrono::milliseconds idle_timeout{30'000};
        unsigned max_connections = 1000;
    };

    // Binds and listens on 127.0.0.1:`options.port`. Fails with the operating
    // system's error text ("Address already in use") and no context.
    [[nodiscard]] static Result<std::unique_ptr<HttpServer>> bind(Runtime& runtime, Options options,
                                                                  Handler handler);

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    // Closes the listener. Destroy it before its Runtime.
    ~HttpServer();

    // The bound port (the chosen one when 0 was asked for).
    [[nodiscard]] std::uint16_t port() const;

    // Accepts connections until `stop`, then gives success. Transient accept
    // failures (out of descriptors, aborted connections) are reported on
    // standard error and retried; any other ends the loop with its error.
    [[nodiscard]] Task<Result<void>> serve();

    // Closes the listener; `serve` ends. Open connections run on.
    void stop();

    // What the listener and its connections share; defined in server.cpp.
    struct State;

  private:
    explicit HttpServer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// What a connection of the server makes of the bytes that one client sends,
// with the server's own parser and framing checks but no socket, handler,
// answer or body budget, every body read as a route taking it as `how` would
// have it read: for tests and fuzzing of the request reading.
struct ReplayLimits {
    std::uint32_t header = request_head_limit;
    std::uint64_t body = 1024 * 1024;
    Body how = Body::to_limit;
};
struct ReplayedRequest {
    Request request;  // as the handler has it once its body was read
    unsigned version = 11;
    bool keep_alive = false;  // whether the connection reads another request after it
};
struct Replay {
    std::vector<ReplayedRequest> requests;  // in order
    // How the connection ended after them: the status of the empty answer to
    // a request the parser refused (400 or 431; 400 also for a body whose
    // framing is broken, which leaves its request out of `requests`), or 0
    // (the client closed, or the last request ended the connection).
    unsigned refusal = 0;
};

// The requests of `bytes`, arriving in pieces of `piece` bytes (all at once
// when 0), after which the client closes the connection.
[[nodiscard]] Replay replay_connection(std::string_view bytes, std::size_t piece,
                                       ReplayLimits limits);

}  // namespace keldmarch_mail
