#pragma once
// The HTTP/1.1 server: a TCP listener on 127.0.0.1 and one coroutine per
// connection, each on a runtime loop of its own (handed out in turn).
//
// For every request the server calls the one top-level handler (the request
// boundary around the router) and writes its answer:
//   - keep-alive and pipelining: requests of a connection are read and
//     answered one after the other, in order, until the client closes, asks
//     for "Connection: close" or stays silent for `idle_timeout`;
//   - every answer has a Content-Length (the body length; for HEAD the length
//     of the body that GET would send, with the body left out), except 1xx,
//     204 and 304 answers, which by HTTP carry neither body nor length;
//     "content-length", "transfer-encoding" and "connection" fields of an
//     answer are the server's own and are replaced;
//   - a body (Content-Length or chunked) longer than `body_limit` is read up
//     to the limit and no further: the handler still runs, with the first
//     `body_limit` bytes in `Request::body` and `Request::body_over_limit` set
//     (so the boundary sees the request, and the router answers 413 or hands
//     the cut-off body to a route that reads it to the cut), then the
//     connection is closed;
//   - "Expect: 100-continue" is honoured for a body within the limit; a body
//     announced over the limit is not asked for (the handler runs with an
//     empty body, over the limit);
//   - a request the parser cannot read gets an empty 400 (431 for a header
//     over 32 KiB), then the connection is closed; so does one whose body
//     length is unknown (a Transfer-Encoding not ending in "chunked", or one
//     beside a Content-Length) and one with a bare LF line end in its head
//     or chunk lines;
//   - fields of a chunked trailer are dropped: `Request::headers` holds the
//     head's fields only;
//   - an exception that leaves the handler abandons the request: no answer,
//     the connection is closed, one line on standard error. So does an answer
//     with a header name or value that cannot be sent (CR, LF or NUL in it).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.hpp"
#include "core/http/message.hpp"
#include "core/http/runtime.hpp"
#include "core/task.hpp"

namespace keldmarch_mail {

class HttpServer {
  public:
    using Handler = std::function<Task<Answer>(Request&)>;

    struct Options {
        std::uint16_t port = 0;  // 0: any free port (tests)
        std::uint64_t body_limit = 1024 * 1024;
        std::chrono::milliseconds idle_timeout{30'000};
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

}  // namespace keldmarch_mail
