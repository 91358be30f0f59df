#include "core/http/server.hpp"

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
#include <string>
#include <string_view>

#include "core/http/answer_head.hpp"

namespace keldmarch_mail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t header_limit = 32 * 1024;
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
// a route that reads a cut-off body to the cut (Router's `CutBody::read`).
class RequestParser final : public http::basic_parser<true> {
  public:
    RequestParser(Request& request, std::uint64_t body_limit)
        : request_(request), body_room_(body_limit) {
        basic_parser::body_limit(boost::none);
    }

    [[nodiscard]] http::verb method() const { return method_; }
    [[nodiscard]] unsigned version() const { return version_; }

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
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
        if (!length) return;
        const std::uint64_t kept = std::min(*length, body_room_);
        if (kept > request_.body.max_size()) {
            ec = http::error::buffer_overflow;
            return;
        }
        request_.body.reserve(static_cast<std::size_t>(kept));
    }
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
    std::uint64_t body_room_;  // bytes the body may still take
    http::verb method_ = http::verb::unknown;
    unsigned version_ = 11;
    bool head_done_ = false;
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
    void arm(std::chrono::milliseconds timeout) {
        deadline = clock::now() + timeout;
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

// Writes `head` and then `body`. Head and body leave in one send where the
// socket takes them: a small answer is written right away, without waiting
// for the socket; what the socket does not take at once is written as it
// drains, the timeout applying to each piece written so that a slow reader
// of a large body is not cut off while it keeps reading.
Task<bool> write(Connection& connection, std::string_view head, std::string_view body,
                 std::chrono::milliseconds timeout) {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head.data(), head.size()),
                                                   asio::buffer(body.data(), body.size())};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(pieces);
    std::size_t left = head.size() + body.size();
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
    if (parser.is_header_done() && unread.size() > header_limit) return http::error::bad_chunk;
    return {};
}

// Feeds `parser` from `buffer`, reading from the socket as needed, until
// `enough(parser)` holds. The errors are those of Beast's reads: end_of_stream
// for a connection closed before the message began, the parser's own errors
// (need_more never leaves), those of `framing_fault`, and those of the socket.
template <class Enough>
Task<error_code> read(Connection& connection, beast::flat_buffer& buffer, RequestParser& parser,
                      std::chrono::milliseconds timeout, Enough enough) {
    error_code ec;
    std::size_t checked = 0;  // of the unread bytes at the front of `buffer`
    for (;;) {
        if (buffer.size() > 0) {
            const auto used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            checked = used < checked ? checked - used : 0;
            if (!ec) {
                if (enough(parser)) co_return ec;
                continue;
            }
            if (ec != http::error::need_more) co_return ec;
            const std::string_view unread(static_cast<const char*>(buffer.data().data()),
                                          buffer.size());
            if (const auto fault = framing_fault(parser, unread, checked)) co_return fault;
            ec = {};
        }
        const auto size = beast::read_size(buffer, 65536);
        if (size == 0) co_return http::error::buffer_overflow;
        connection.arm(timeout);
        auto [read_ec, n] =
            co_await connection.socket.async_read_some(buffer.prepare(size), use_tuple);
        buffer.commit(n);
        if (read_ec == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            parser.put_eof(ec);
            co_return ec;
        }
        if (read_ec) co_return read_ec;
    }
}

// Answers a request the parser refused, then closes.
Task<void> refuse(Connection& connection, const error_code& ec, std::chrono::milliseconds timeout) {
    if (!is_parse_error(ec)) {
        connection.close();
        co_return;
    }
    const Answer answer = Answer::empty(ec == http::error::header_limit ? 431 : 400);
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
    State(Runtime& rt, Options opts, Handler h)
        : runtime(rt), options(opts), handler(std::move(h)), acceptor(rt.executor(0)) {}

    Runtime& runtime;
    Options options;
    Handler handler;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
};

namespace {

Task<void> serve_connection(HttpServer::State& state, Connection& connection) {
    beast::flat_buffer buffer;
    std::string head;  // the answer head, its storage kept from one answer to the next
    Request request;   // likewise the request's strings and field list
    const auto timeout = state.options.idle_timeout;
    const auto header_done = [](const RequestParser& p) { return p.is_header_done(); };
    const auto message_done = [](const RequestParser& p) { return p.is_done(); };
    for (;;) {
        RequestParser parser(request, state.options.body_limit);
        parser.header_limit(header_limit);

        auto ec = co_await read(connection, buffer, parser, timeout, header_done);
        bool over_limit = ec == http::error::body_limit;
        if (ec && !over_limit) co_return co_await refuse(connection, ec, timeout);

        // A client that waits for "100 Continue" before sending a body that
        // is announced over the limit is not asked for it: the request goes on
        // with an empty body, over the limit.
        const auto announced = parser.content_length();
        if (!over_limit && !parser.is_done() && expects_continue(request, parser.version()) &&
            announced && *announced > state.options.body_limit)
            over_limit = true;

        if (!over_limit && !parser.is_done()) {
            if (expects_continue(request, parser.version())) {
                if (!co_await write(connection, continue_head, {}, timeout))
                    co_return connection.close();
            }
            ec = co_await read(connection, buffer, parser, timeout, message_done);
            if (ec == http::error::body_limit)
                over_limit = true;
            else if (ec)
                co_return co_await refuse(connection, ec, timeout);
        }
        connection.disarm();

        const bool head_request = parser.method() == http::verb::head;
        const unsigned version = parser.version();
        const bool keep_alive = !over_limit && keeps_alive(request, version);
        split_target(request);
        request.body_over_limit = over_limit;

        const Answer answer = co_await state.handler(request);
        reset(request);  // nothing of it (the session above all) stays while the connection idles

        write_answer_head(head, answer, version, keep_alive);
        const bool send_body = !head_request && !bodiless_status(answer.status);
        if (!co_await write(connection, head, send_body ? std::string_view(answer.body) : "",
                            timeout))
            co_return connection.close();
        if (over_limit) co_return co_await linger_close(connection);
        if (!keep_alive) co_return connection.close();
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
        asio::co_spawn(executor, connection(state, std::move(socket)), asio::detached);
    }
}

Task<Result<void>> serve_on_listener(std::shared_ptr<HttpServer::State> state) {
    auto executor = state->acceptor.get_executor();
    // A named await (core/task.hpp).
    Result<void> served =
        co_await asio::co_spawn(executor, accept_loop(std::move(state)), asio::use_awaitable);
    co_return served;
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
    stop();
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Runtime& runtime, Options options,
                                                     Handler handler) {
    auto state = std::make_shared<State>(runtime, options, std::move(handler));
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
    });
}

}  // namespace keldmarch_mail
