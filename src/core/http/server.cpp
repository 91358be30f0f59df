#include "core/http/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/answer_head.hpp"
#include "core/http/body_budget.hpp"

namespace keldmarch_mail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// What a connection buffers of what it received and has not parsed yet: a
// whole head (the parser needs it in one piece) and one read beside it.
constexpr std::size_t buffer_limit = 2 * request_head_limit;
// A chunked body, whose length is not known ahead, takes memory for bodies in
// steps: this much first, then twice what it holds each time it needs more.
constexpr std::uint64_t chunked_first_share = 64 * 1024;
// A body left unread (the request refused, no route, a route that takes no
// body) is read and dropped, to keep the connection, only when it is announced
// by a Content-Length of at most this; any other closes the connection.
constexpr std::uint64_t discard_limit = 64 * 1024;
// A body must keep up this rate on average once its first `idle_timeout` has
// passed: each such many bytes received push its deadline back by a second.
constexpr std::uint64_t body_rate_floor = 64 * 1024;
// Descriptors kept free of connections for the mail-server connections and
// the rest of the process.
constexpr rlim_t spare_descriptors = 128;
// After refusing a request whose body was left unread, the rest the client
// still sends is read and dropped for a while before closing, so that the
// close does not reset the connection before the client has read the answer.
constexpr auto linger_time = std::chrono::seconds(5);
constexpr std::uint64_t linger_bytes = 64 * 1024 * 1024;
// A request body kept for reuse by the next request of the connection is let
// go when it grew past this.
constexpr std::size_t kept_body_capacity = 64 * 1024;

bool is_parse_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Parses one request straight into a Request: the method, target, fields
// and body land in its strings without a Beast message in between. One
// parser reads one request (Beast parsers are not reusable); the Request is
// the connection's and keeps its storage from one request to the next.
//
// Framing is judged as RFC 9112 asks of a server, beyond what Beast checks:
//   - a Transfer-Encoding whose last coding is not "chunked", or that names
//     "chunked" more than once, leaves the body length unknown: the request
//     is refused (400, then the connection closes) instead of being read as
//     bodiless, which would run its body as a next request;
//   - Transfer-Encoding together with Content-Length is refused whatever the
//     order of the two fields;
//   - fields of a chunked trailer are dropped: the request's headers are the
//     head's alone, so nothing sent after the body (Host, Cookie, Origin, a
//     CSRF token) reaches the request boundary or a handler.
//
// The request-body limit is the parser's own rather than Beast's, which
// refuses a Content-Length over the limit before reading any of the body: the
// body is read up to the limit, the byte that crosses it fails the read with
// body_limit, and `Request::body` holds exactly the bytes before the cut, for
// a route that reads a cut-off body to the cut (`Body::to_limit`).
//
// The body lands in memory granted to it (`grant`): a feed that could take
// the body past the grant is not made (`has_room`), so that the body's
// storage never grows beyond what the body budget gave. A body being
// discarded is dropped as it is parsed.
class RequestParser final : public http::basic_parser<true> {
  public:
    RequestParser(Request& request, std::uint64_t body_limit, std::uint32_t head_limit)
        : request_(request),
          body_limit_(body_limit),
          body_room_(body_limit),
          head_limit_(head_limit) {
        basic_parser::body_limit(boost::none);
        basic_parser::header_limit(head_limit);
    }

    [[nodiscard]] http::verb method() const { return method_; }
    [[nodiscard]] unsigned version() const { return version_; }
    // The longest head; a chunk line or trailer may not be longer either.
    [[nodiscard]] std::uint32_t head_limit() const { return head_limit_; }

    // The body may take up to `bytes` of storage.
    void grant(std::uint64_t bytes) { granted_ = bytes; }
    // Whether feeding `n` more bytes cannot take the body past its grant.
    [[nodiscard]] bool has_room(std::size_t n) const {
        if (!head_done_ || discarding_ || granted_ >= body_limit_) return true;
        return request_.body.size() + n <= granted_;
    }
    // From now on the body's bytes are dropped, not kept.
    void discard() { discarding_ = true; }

    // `put`, with the head's bytes counted over every call: Beast bounds the
    // start line and the fields each by the limit, so a head whose lines
    // together pass it is refused here (header_limit), however it arrived.
    std::size_t put_counted(asio::const_buffer bytes, error_code& ec) {
        const bool in_head = !is_header_done();
        const auto used = put(bytes, ec);
        if (in_head) {
            head_bytes_ += used;
            if (!ec && is_header_done() && head_bytes_ > head_limit_)
                ec = http::error::header_limit;
        }
        return used;
    }

  private:
    void on_request_impl(http::verb method, beast::string_view method_text,
                         beast::string_view target, int version, error_code&) override {
        method_ = method;
        version_ = static_cast<unsigned>(version);
        request_.method.assign(method_text.data(), method_text.size());
        request_.target.assign(target.data(), target.size());
    }
    void on_response_impl(int, beast::string_view, int, error_code& ec) override {
        ec = http::error::bad_method;  // never called: this parser reads requests
    }
    void on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                       error_code& ec) override {
        if (head_done_) return;  // a trailer field
        if (field == http::field::transfer_encoding) {
            if (content_length_) {
                ec = http::error::bad_transfer_encoding;
                return;
            }
            read_transfer_codings(value);
        } else if (field == http::field::content_length) {
            if (transfer_encoding_) {
                ec = http::error::bad_content_length;
                return;
            }
            content_length_ = true;
        }
        request_.headers.add(std::string(name.data(), name.size()),
                             std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code& ec) override {
        head_done_ = true;
        if (transfer_encoding_ &&
            !(codings_valid_ && last_coding_chunked_ && chunked_count_ == 1 && chunked()))
            ec = http::error::bad_transfer_encoding;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
        return take(body, ec);
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   error_code& ec) override {
        return take(body, ec);
    }

    // Appends what fits below the limit; a piece that crosses it ends the
    // body there.
    std::size_t take(beast::string_view body, error_code& ec) {
        if (discarding_) return body.size();
        if (body.size() > body_room_) {
            request_.body.append(body.data(), static_cast<std::size_t>(body_room_));
            body_room_ = 0;
            ec = http::error::body_limit;
            return body.size();
        }
        request_.body.append(body.data(), body.size());
        body_room_ -= body.size();
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    // One Transfer-Encoding field: a list of codings, which continues the
    // list of any earlier field.
    void read_transfer_codings(beast::string_view value) {
        transfer_encoding_ = true;
        const http::opt_token_list codings(value);
        if (!http::validate_list(codings)) codings_valid_ = false;
        for (const auto coding : codings) {
            last_coding_chunked_ = beast::iequals(coding, "chunked");
            if (last_coding_chunked_) ++chunked_count_;
        }
    }

    Request& request_;
    const std::uint64_t body_limit_;
    std::uint64_t body_room_;  // bytes the body may still take
    std::uint64_t granted_ = 0;
    const std::uint32_t head_limit_;
    bool discarding_ = false;
    http::verb method_ = http::verb::unknown;
    unsigned version_ = 11;
    bool head_done_ = false;
    std::size_t head_bytes_ = 0;  // of the head, taken so far
    bool content_length_ = false;
    bool transfer_encoding_ = false;
    bool codings_valid_ = true;
    bool last_coding_chunked_ = false;
    unsigned chunked_count_ = 0;
};

// Empties `request` for the next request of its connection, keeping the
// storage of its strings and field list (a large body's is let go).
void reset(Request& request) {
    request.method.clear();
    request.target.clear();
    request.path.clear();
    request.query.reset();
    request.headers.clear();
    if (request.body.capacity() > kept_body_capacity)
        std::string().swap(request.body);
    else
        request.body.clear();
    request.body_over_limit = false;
    request.body_source = nullptr;
    request.body_read.reset();
    request.params.clear();
    request.auth.reset();
}

void split_target(Request& request) {
    const auto question = request.target.find('?');
    request.path.assign(request.target, 0, question);
    if (question != std::string::npos) request.query.emplace(request.target, question + 1);
}

// As Beast decides it for a message: the first Connection field, HTTP/1.1
// keeps the connection unless it says "close", HTTP/1.0 only if it says
// "keep-alive".
bool keeps_alive(const Request& request, unsigned version) {
    const auto connection = request.headers.first("connection");
    if (version < 11) return connection && http::token_list(*connection).exists("keep-alive");
    return !connection || !http::token_list(*connection).exists("close");
}

bool expects_continue(const Request& request, unsigned version) {
    const auto expect = request.headers.first("expect");
    return version >= 11 && expect && iequals(*expect, "100-continue");
}

// One client connection: its socket and the deadline of the operation in
// progress. A single timer per connection watches the deadline: setting a
// deadline is a store, and the timer is set again only when it fires (or
// when a deadline comes sooner than it would fire), instead of a timer
// started and cancelled around every read and write.
struct Connection {
    Connection(tcp::socket s, std::chrono::milliseconds idle)
        : socket(std::move(s)), timer(socket.get_executor()), idle_timeout(idle) {}

    tcp::socket socket;
    asio::steady_timer timer;
    const std::chrono::milliseconds idle_timeout;
    clock::time_point deadline = clock::time_point::max();  // max: no operation timed
    bool finished = false;

    // The next read or write must finish within `timeout` from now.
    void arm(std::chrono::milliseconds timeout) { arm_until(clock::now() + timeout); }
    // What is in progress must finish by `when`.
    void arm_until(clock::time_point when) {
        deadline = when;
        if (deadline < timer.expiry()) timer.expires_at(deadline);  // the watch waits again
    }
    // Nothing is timed (the handler runs).
    void disarm() { deadline = clock::time_point::max(); }

    void close() {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

// Waits on the connection's timer until the connection ends; a deadline that
// passed closes the socket, which ends the operation in progress with an
// error. While nothing is timed it looks again every idle timeout.
void watch(const std::shared_ptr<Connection>& connection) {
    connection->timer.async_wait([connection](const error_code& ec) {
        if (connection->finished) return;
        if (ec != asio::error::operation_aborted) {  // aborted: set sooner by arm()
            const auto now = clock::now();
            if (connection->deadline <= now) {
                connection->close();
                return;
            }
            connection->timer.expires_at(
                std::min(connection->deadline, now + connection->idle_timeout));
        }
        watch(connection);
    });
}

Task<void> linger_close(Connection& connection) {
    error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection.arm(linger_time);
    std::array<char, 16 * 1024> scratch;
    std::uint64_t drained = 0;
    while (drained < linger_bytes) {
        auto [ec, n] = co_await connection.socket.async_read_some(asio::buffer(scratch), use_tuple);
        if (ec) break;
        drained += n;
    }
    connection.socket.close(ignored);
}

// Writes `pieces` (a buffer sequence) in order. They leave in one gathered
// send where the socket takes them: a small answer is written right away,
// without waiting for the socket; what the socket does not take at once is
// written as it drains, the timeout applying to each piece written so that a
// slow reader of a large body is not cut off while it keeps reading.
template <class Pieces>
Task<bool> write_all(Connection& connection, Pieces pieces, std::chrono::milliseconds timeout) {
    beast::buffers_suffix<Pieces> rest(pieces);
    std::size_t left = asio::buffer_size(pieces);
    error_code ec;
    const std::size_t sent = connection.socket.write_some(pieces, ec);
    if (ec && ec != asio::error::would_block) co_return false;
    rest.consume(sent);
    left -= sent;
    while (left > 0) {
        connection.arm(timeout);
        auto [write_ec, n] = co_await connection.socket.async_write_some(rest, use_tuple);
        if (write_ec) co_return false;
        rest.consume(n);
        left -= n;
    }
    co_return true;
}

// Writes `head` and then `body`.
Task<bool> write(Connection& connection, std::string_view head, std::string_view body,
                 std::chrono::milliseconds timeout) {
    return write_all(connection,
                     std::array<asio::const_buffer, 2>{asio::buffer(head.data(), head.size()),
                                                       asio::buffer(body.data(), body.size())},
                     timeout);
}

// Writes `head` and then the body of `answer` (none when `with_body` is false).
Task<bool> write(Connection& connection, std::string_view head, const Answer& answer,
                 bool with_body, std::chrono::milliseconds timeout) {
    if (answer.pieces.empty() || !with_body)
        return write(connection, head, with_body ? std::string_view(answer.body) : "", timeout);
    std::vector<asio::const_buffer> pieces;
    pieces.reserve(2 + answer.pieces.size());
    pieces.push_back(asio::buffer(head.data(), head.size()));
    pieces.push_back(asio::buffer(answer.body.data(), answer.body.size()));
    for (const std::size_t piece : answer.pieces)
        pieces.push_back(asio::buffer(answer.parts[piece].data(), answer.parts[piece].size()));
    return write_all(connection, std::move(pieces), timeout);
}

// What the parser left unread when it asked for more is a line it has not
// seen the end of: part of the head, or a chunk-size line, the line end
// after chunk data or the trailer. Beast ends such lines only at CR LF and
// would wait for one forever; a bare LF there is refused at once, and so is
// a chunk line or trailer longer than a head may be. `checked` is how much
// of `unread` an earlier call looked at already.
error_code framing_fault(const RequestParser& parser, std::string_view unread,
                         std::size_t& checked) {
    for (std::size_t i = checked; i < unread.size(); ++i) {
        if (unread[i] == '\n' && (i == 0 || unread[i - 1] != '\r'))
            return http::error::bad_line_ending;
    }
    checked = unread.size();
    if (parser.is_header_done() && unread.size() > parser.head_limit())
        return http::error::bad_chunk;
    return {};
}

// The deadline of a read: `grace` after `start`, pushed back by one second
// for every `rate` bytes received (a `rate` of 0: the deadline stays). The
// head of a request has a fixed one, so that a client sending a byte now and
// then cannot keep its connection; a body has one that follows a floor rate.
struct Pace {
    clock::time_point start;
    std::chrono::milliseconds grace;
    std::uint64_t rate = 0;
    std::uint64_t received = 0;

    [[nodiscard]] clock::time_point deadline() const {
        const auto base = start + grace;
        if (rate == 0) return base;
        const auto credit = std::chrono::duration<double>(static_cast<double>(received) /
                                                          static_cast<double>(rate));
        if (credit >= std::chrono::duration<double>(clock::time_point::max() - base))
            return clock::time_point::max();
        return base + std::chrono::duration_cast<clock::duration>(credit);
    }
};

// Feeds `parser` what `buffer` holds until `enough(parser)` holds: no error
// then; need_more when the parser wants bytes that have not arrived yet;
// need_buffer when the next feed could take the body past its grant (the
// caller takes more memory and feeds on); otherwise the parser's own error or
// that of `framing_fault`. `checked` is kept between the calls of one read
// (see `framing_fault`).
template <class Enough>
error_code feed(beast::flat_buffer& buffer, RequestParser& parser, std::size_t& checked,
                Enough enough) {
    error_code ec;
    while (buffer.size() > 0) {
        if (!parser.has_room(buffer.size())) return http::error::need_buffer;
        const auto used = parser.put_counted(buffer.data(), ec);
        buffer.consume(used);
        checked = used < checked ? checked - used : 0;
        if (!ec) {
            if (enough(parser)) return ec;
            continue;
        }
        if (ec != http::error::need_more) return ec;
        const std::string_view unread(static_cast<const char*>(buffer.data().data()),
                                      buffer.size());
        if (const auto fault = framing_fault(parser, unread, checked)) return fault;
        return ec;
    }
    return http::error::need_more;
}

// The end of a read at the client's close: end_of_stream before the message
// began, else what the parser makes of the end (an error unless the message
// was complete).
error_code closed_by_client(RequestParser& parser) {
    if (!parser.got_some()) return http::error::end_of_stream;
    error_code ec;
    parser.put_eof(ec);
    return ec;
}

// Feeds `parser` from `buffer`, reading from the socket as needed, until
// `enough(parser)` holds. The errors are those of `feed` (need_more apart)
// and of Beast's reads: end_of_stream for a connection closed before the
// message began, and those of the socket. Every socket read must end by the
// deadline of `pace`.
template <class Enough>
Task<error_code> read(Connection& connection, beast::flat_buffer& buffer, RequestParser& parser,
                      Pace& pace, Enough enough) {
    std::size_t checked = 0;  // of the unread bytes at the front of `buffer`
    for (;;) {
        if (const auto ec = feed(buffer, parser, checked, enough); ec != http::error::need_more)
            co_return ec;
        const auto size = beast::read_size(buffer, 65536);
        if (size == 0) co_return http::error::buffer_overflow;
        connection.arm_until(pace.deadline());
        auto [read_ec, n] =
            co_await connection.socket.async_read_some(buffer.prepare(size), use_tuple);
        buffer.commit(n);
        pace.received += n;
        if (read_ec == asio::error::eof) co_return closed_by_client(parser);
        if (read_ec) co_return read_ec;
    }
}

// The status of the empty answer to a request the parser refused.
unsigned refusal_status(const error_code& ec) {
    return ec == http::error::header_limit ? 431 : 400;
}

// Whether a body is left unread as over the limit: one announced past it is
// not read for a route that would refuse it, nor asked for from a client
// that waits for "100 Continue".
bool skips_body(const RequestParser& parser, Body how, bool expects_continue,
                std::uint64_t body_limit) {
    const auto length = parser.content_length();
    return !parser.is_done() && length && *length > body_limit &&
           (how == Body::whole || expects_continue);
}

const auto header_done = [](const RequestParser& p) { return p.is_header_done(); };
const auto message_done = [](const RequestParser& p) { return p.is_done(); };

// Answers a request the parser refused, then closes.
Task<void> refuse(Connection& connection, const error_code& ec, std::chrono::milliseconds timeout) {
    if (!is_parse_error(ec)) {
        connection.close();
        co_return;
    }
    const Answer answer = Answer::empty(refusal_status(ec));
    std::string head;
    write_answer_head(head, answer, 11, false);
    if (!co_await write(connection, head, {}, timeout)) {
        connection.close();
        co_return;
    }
    co_await linger_close(connection);
}

constexpr std::string_view continue_head = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

struct HttpServer::State {
    State(Runtime& rt, Options opts, Handler h, unsigned connections)
        : runtime(rt),
          options(opts),
          handler(std::move(h)),
          acceptor(rt.executor(0)),
          bodies(std::max(opts.body_memory, opts.body_limit)),
          max_connections(connections),
          slot_free(acceptor.get_executor()) {}

    Runtime& runtime;
    Options options;
    Handler handler;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    BodyBudget bodies;  // the memory of every body held, over all connections
    const unsigned max_connections;
    std::atomic<unsigned> open{0};  // connections accepted and not yet ended
    // Waited on by the accept loop while `open` is at the bound; cancelled
    // (on the acceptor's loop) when a connection ends there.
    asio::steady_timer slot_free;
};

namespace {

// The body of the request in progress, read from its connection when the
// handler chain asks for it (the router, for a route that takes one). Until
// then nothing of it is read beyond what arrived with the head; once the
// answer is made, `left` says what the connection must do with the rest.
class ConnectionBody final : public BodySource {
  public:
    enum class Left {
        nothing,  // the body was read whole, or there was none
        discard,  // a small body was left unread: read and drop it after the answer
        close,    // the rest cannot be skipped safely: answer, then close
        lost,     // the connection failed while the body was read: close, no answer
    };

    ConnectionBody(HttpServer::State& state, Connection& connection, beast::flat_buffer& buffer,
                   RequestParser& parser, bool expects_continue)
        : state_(state),
          connection_(connection),
          buffer_(buffer),
          parser_(parser),
          expects_continue_(expects_continue),
          share_(state.bodies) {}

    Task<BodyRead> read(Request& request, Body how) override {
        const BodyRead read = co_await read_into(request, how);
        co_return read;
    }

    [[nodiscard]] Left left() const {
        if (parser_.is_done()) return Left::nothing;
        switch (progress_) {
            case Progress::lost:
                return Left::lost;
            case Progress::started:
            case Progress::over_limit:
            case Progress::broken:
                return Left::close;
            case Progress::unread:
                break;
        }
        // Unread: skipped only when its end is known and near, and the client
        // is not waiting for "100 Continue" that never came (it may or may not
        // send the body, so the next request cannot be found safely).
        const auto remaining = parser_.content_length_remaining();
        if (expects_continue_ || !remaining || *remaining > discard_limit) return Left::close;
        return Left::discard;
    }

    // Reads and drops a body that `left` gave as `discard`; false when the
    // connection failed meanwhile.
    Task<bool> discard() {
        parser_.discard();
        Pace pace{clock::now(), state_.options.idle_timeout};
        const auto ec =
            co_await keldmarch_mail::read(connection_, buffer_, parser_, pace, message_done);
        connection_.disarm();
        co_return !ec;
    }

    // Gives back the body's memory (the request's body was let go).
    void release() { share_.release(); }

  private:
    enum class Progress {
        unread,      // nothing of the body read
        started,     // read in part: cut at the limit, or given up on waiting for memory
        over_limit,  // announced past the limit and not read: the connection closes
        broken,      // its framing is broken
        lost,        // the connection failed
    };

    Task<BodyRead> read_into(Request& request, Body how) {
        const auto limit = state_.options.body_limit;
        const auto patience = state_.options.idle_timeout;
        if (parser_.is_done()) co_return BodyRead::whole;  // there is none
        const auto length = parser_.content_length();      // none: chunked
        if (skips_body(parser_, how, expects_continue_, limit)) {
            request.body_over_limit = true;
            progress_ = Progress::over_limit;
            co_return BodyRead::cut;
        }
        const std::uint64_t first = std::min(length.value_or(chunked_first_share), limit);
        // Given up on waiting for memory, the body is not read, and the
        // connection closes after the answer.
        progress_ = Progress::started;
        if (first > request.body.max_size()) co_return BodyRead::busy;
        if (!co_await share_.grow(first, patience)) co_return BodyRead::busy;
        request.body.reserve(static_cast<std::size_t>(first));
        // A body of known length cannot outgrow what it took; a chunked one
        // is held to it and takes more as it grows.
        parser_.grant(length ? std::numeric_limits<std::uint64_t>::max() : share_.bytes());

        if (expects_continue_ && !co_await write(connection_, continue_head, {}, patience)) {
            progress_ = Progress::lost;
            co_return BodyRead::unreadable;
        }
        Pace pace{clock::now(), patience, body_rate_floor};
        error_code ec;
        for (;;) {
            ec = co_await keldmarch_mail::read(connection_, buffer_, parser_, pace, message_done);
            if (ec != http::error::need_buffer) break;
            connection_.disarm();  // the wait for memory is not the client's to pay for
            const auto waited_from = clock::now();
            const std::uint64_t held = share_.bytes();
            const std::uint64_t needed =
                std::min<std::uint64_t>(limit, request.body.size() + buffer_.size());
            const std::uint64_t wanted = std::max(needed, std::min(limit, 2 * held));
            if (!co_await share_.grow(wanted - held, patience)) co_return BodyRead::busy;
            pace.start += clock::now() - waited_from;
            request.body.reserve(static_cast<std::size_t>(share_.bytes()));
            parser_.grant(share_.bytes());
        }
        connection_.disarm();
        if (!ec) co_return BodyRead::whole;
        if (ec == http::error::body_limit) {
            request.body_over_limit = true;
            co_return BodyRead::cut;
        }
        progress_ = is_parse_error(ec) ? Progress::broken : Progress::lost;
        co_return BodyRead::unreadable;
    }

    HttpServer::State& state_;
    Connection& connection_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    const bool expects_continue_;
    BodyBudget::Share share_;
    Progress progress_ = Progress::unread;
};

Task<void> serve_connection(HttpServer::State& state, Connection& connection) {
    beast::flat_buffer buffer(buffer_limit);
    std::string head;  // the answer head, its storage kept from one answer to the next
    Request request;   // likewise the request's strings and field list
    const auto timeout = state.options.idle_timeout;
    using Left = ConnectionBody::Left;
    for (;;) {
        RequestParser parser(request, state.options.body_limit, request_head_limit);

        // One deadline for the whole head, counted from the end of the last
        // answer (or the connection's start), however the bytes trickle in.
        Pace pace{clock::now(), timeout};
        auto ec = co_await read(connection, buffer, parser, pace, header_done);
        if (ec) co_return co_await refuse(connection, ec, timeout);
        connection.disarm();

        const bool head_request = parser.method() == http::verb::head;
        const unsigned version = parser.version();
        const bool wants_keep_alive = keeps_alive(request, version);
        split_target(request);
        ConnectionBody body(state, connection, buffer, parser, expects_continue(request, version));
        request.body_source = &body;

        const Answer answer = co_await state.handler(request);
        reset(request);  // nothing of it (the session above all) stays while the connection idles
        body.release();  // reset let the body's storage go

        const Left left = body.left();
        if (left == Left::lost) co_return connection.close();
        const bool keep_alive =
            wants_keep_alive && (left == Left::nothing || left == Left::discard);
        write_answer_head(head, answer, version, keep_alive);
        const bool send_body = !head_request && !bodiless_status(answer.status);
        if (!co_await write(connection, head, answer, send_body, timeout))
            co_return connection.close();
        // The client may still be sending what was not read: lingering lets
        // it read the answer before the close.
        if (!keep_alive && left != Left::nothing) co_return co_await linger_close(connection);
        if (!keep_alive) co_return connection.close();
        if (left == Left::discard && !co_await body.discard()) co_return connection.close();
    }
}

Task<void> connection(std::shared_ptr<HttpServer::State> state, tcp::socket socket) {
    auto connection = std::make_shared<Connection>(std::move(socket), state->options.idle_timeout);
    error_code ignored;
    // Small answers are written at once without waiting for the socket (see
    // write); reads, and what a write leaves over, wait for the socket.
    connection->socket.non_blocking(true, ignored);
    connection->timer.expires_after(state->options.idle_timeout);
    watch(connection);
    try {
        co_await serve_connection(*state, *connection);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "request abandoned: %s\n", e.what());
    } catch (...) {
        std::fputs("request abandoned: unknown exception\n", stderr);
    }
    connection->close();
    connection->finished = true;
    connection->timer.cancel();
    if (state->open.fetch_sub(1) == state->max_connections)
        asio::post(state->acceptor.get_executor(), [state] { state->slot_free.cancel(); });
}

bool transient_accept_error(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::interrupted || ec == asio::error::try_again ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

Task<Result<void>> accept_loop(std::shared_ptr<HttpServer::State> state) {
    asio::steady_timer pause(state->acceptor.get_executor());
    for (;;) {
        // At the bound, connections wait in the listener's queue until one
        // of those open ends.
        while (state->open.load() >= state->max_connections) {
            state->slot_free.expires_at(clock::time_point::max());
            co_await state->slot_free.async_wait(use_tuple);
            if (state->stopping.load()) co_return Result<void>{};
        }
        auto [ec, socket] =
            co_await state->acceptor.async_accept(state->runtime.executor(), use_tuple);
        if (state->stopping.load()) co_return Result<void>{};
        if (ec) {
            if (!transient_accept_error(ec)) co_return fail(ec.message());
            std::fprintf(stderr, "accept failed: %s\n", ec.message().c_str());
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // Answers leave as soon as they are written: a head and body that
        // span segments must not wait on the client's delayed ACK.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        state->open.fetch_add(1);
        asio::co_spawn(executor, connection(state, std::move(socket)), asio::detached);
    }
}

// `wanted`, or fewer when the open-file limit would run out first (some
// descriptors kept for the rest of the process).
unsigned connection_bound(unsigned wanted) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
    const rlim_t soft = files.rlim_cur;
    const rlim_t room =
        std::max<rlim_t>(soft > spare_descriptors ? soft - spare_descriptors : 0, soft / 2);
    return static_cast<unsigned>(std::clamp<rlim_t>(room, 1, std::max(wanted, 1u)));
}

Task<Result<void>> serve_on_listener(std::shared_ptr<HttpServer::State> state) {
    auto executor = state->acceptor.get_executor();
    // A named await (core/task.hpp).
    Result<void> served =
        co_await asio::co_spawn(executor, accept_loop(std::move(state)), asio::use_awaitable);
    co_return served;
}

}  // namespace

Replay replay_connection(std::string_view bytes, std::size_t piece, ReplayLimits limits) {
    Replay out;
    beast::flat_buffer buffer;
    std::size_t sent = 0;  // of `bytes`, arrived in `buffer`
    const auto arrive = [&] {
        if (sent == bytes.size()) return false;
        const std::size_t n =
            piece == 0 ? bytes.size() - sent : std::min(piece, bytes.size() - sent);
        buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(bytes.data() + sent, n)));
        sent += n;
        return true;
    };
    const auto read_until = [&](RequestParser& parser, auto enough) {
        std::size_t checked = 0;
        for (;;) {
            if (const auto ec = feed(buffer, parser, checked, enough); ec != http::error::need_more)
                return ec;
            if (!arrive()) return closed_by_client(parser);
        }
    };
    for (;;) {
        ReplayedRequest replayed;
        Request& request = replayed.request;
        RequestParser parser(request, limits.body, limits.header);
        parser.grant(std::numeric_limits<std::uint64_t>::max());  // no memory bound here
        auto ec = read_until(parser, header_done);
        if (ec) {
            if (is_parse_error(ec)) out.refusal = refusal_status(ec);
            return out;
        }
        replayed.version = parser.version();
        bool over_limit = skips_body(parser, limits.how,
                                     expects_continue(request, replayed.version), limits.body);
        if (!over_limit && !parser.is_done()) {
            ec = read_until(parser, message_done);
            if (ec == http::error::body_limit) {
                over_limit = true;
            } else if (ec) {
                if (is_parse_error(ec)) out.refusal = 400;  // the router's answer to a broken body
                return out;
            }
        }
        replayed.keep_alive = !over_limit && keeps_alive(request, replayed.version);
        split_target(request);
        request.body_over_limit = over_limit;
        const bool goes_on = replayed.keep_alive;
        out.requests.push_back(std::move(replayed));
        if (!goes_on) return out;
    }
}

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
    stop();
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Runtime& runtime, Options options,
                                                     Handler handler) {
    auto state = std::make_shared<State>(runtime, options, std::move(handler),
                                         connection_bound(options.max_connections));
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
    error_code ec;
    auto& acceptor = state->acceptor;
    if (acceptor.open(endpoint.protocol(), ec); ec) return fail(ec.message());
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec)
        return fail(ec.message());
    if (acceptor.bind(endpoint, ec); ec) return fail(ec.message());
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
        return fail(ec.message());
    const auto local = acceptor.local_endpoint(ec);
    if (ec) return fail(ec.message());
    state->port = local.port();
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

std::uint16_t HttpServer::port() const {
    return state_->port;
}

Task<Result<void>> HttpServer::serve() {
    return serve_on_listener(state_);
}

void HttpServer::stop() {
    if (state_->stopping.exchange(true)) return;
    asio::post(state_->acceptor.get_executor(), [state = state_] {
        error_code ignored;
        state->acceptor.close(ignored);
        state->slot_free.cancel();
    });
}

}  // namespace keldmarch_mail
