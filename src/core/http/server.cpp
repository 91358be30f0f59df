#include "core/http/server.hpp"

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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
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

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t header_limit = 32 * 1024;
// After refusing a request whose body was left unread, the rest the client
// still sends is read and dropped for a while before closing, so that the
// close does not reset the connection before the client has read the answer.
constexpr auto linger_time = std::chrono::seconds(5);
constexpr std::uint64_t linger_bytes = 64 * 1024 * 1024;

using Parser = http::request_parser<http::string_body>;
using Response = http::response<http::string_body>;

bool is_parse_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Request to_request(http::request<http::string_body>& message, bool over_limit) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message)
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    request.body_over_limit = over_limit;
    return request;
}

void close(beast::tcp_stream& stream) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

Task<void> linger_close(beast::tcp_stream& stream) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(linger_time);
    std::array<char, 16 * 1024> scratch;
    std::uint64_t drained = 0;
    while (drained < linger_bytes) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
        if (ec) break;
        drained += n;
    }
    stream.socket().close(ignored);
}

// Writes the answer head and then `body`, with the timeout applying to each
// piece written so that a slow reader of a large body is not cut off while
// it keeps reading. Head and body leave in one send where the socket takes
// them.
Task<bool> write(beast::tcp_stream& stream, const std::string& head, std::string_view body,
                 std::chrono::milliseconds timeout) {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head),
                                                   asio::buffer(body.data(), body.size())};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(pieces);
    std::size_t left = head.size() + body.size();
    while (left > 0) {
        stream.expires_after(timeout);
        auto [ec, n] = co_await stream.async_write_some(rest, use_tuple);
        if (ec) co_return false;
        rest.consume(n);
        left -= n;
    }
    co_return true;
}

// Answers a request the parser refused, then closes.
Task<void> refuse(beast::tcp_stream& stream, const error_code& ec,
                  std::chrono::milliseconds timeout) {
    if (!is_parse_error(ec)) {
        close(stream);
        co_return;
    }
    const Answer answer = Answer::empty(ec == http::error::header_limit ? 431 : 400);
    std::string head;
    write_answer_head(head, answer, 11, false);
    if (!co_await write(stream, head, {}, timeout)) {
        close(stream);
        co_return;
    }
    co_await linger_close(stream);
}

bool expects_continue(const http::request<http::string_body>& message) {
    const auto expect = message.find(http::field::expect);
    return message.version() >= 11 && expect != message.end() &&
           iequals(expect->value(), "100-continue");
}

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

Task<void> connection(std::shared_ptr<HttpServer::State> state, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    std::string head;  // the answer head, its storage kept from one answer to the next
    const auto timeout = state->options.idle_timeout;
    try {
        for (;;) {
            Parser parser;
            parser.header_limit(header_limit);
            parser.body_limit(state->options.body_limit);

            stream.expires_after(timeout);
            auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
            bool over_limit = ec == http::error::body_limit;
            if (ec && !over_limit) co_return co_await refuse(stream, ec, timeout);

            if (!over_limit && !parser.is_done()) {
                if (expects_continue(parser.get())) {
                    Response go_on{http::status::continue_, 11};
                    stream.expires_after(timeout);
                    auto [cont_ec, m] = co_await http::async_write(stream, go_on, use_tuple);
                    if (cont_ec) co_return close(stream);
                }
                while (!parser.is_done()) {
                    stream.expires_after(timeout);
                    auto [body_ec, m] =
                        co_await http::async_read_some(stream, buffer, parser, use_tuple);
                    if (body_ec == http::error::body_limit) {
                        over_limit = true;
                        break;
                    }
                    if (body_ec) co_return co_await refuse(stream, body_ec, timeout);
                }
            }

            auto& message = parser.get();
            const bool head_request = message.method() == http::verb::head;
            const bool keep_alive = !over_limit && message.keep_alive();
            const unsigned version = message.version();
            Request request = to_request(message, over_limit);

            const Answer answer = co_await state->handler(request);

            write_answer_head(head, answer, version, keep_alive);
            const bool send_body = !head_request && !bodiless_status(answer.status);
            if (!co_await write(stream, head, send_body ? std::string_view(answer.body) : "",
                                timeout))
                co_return close(stream);
            if (over_limit) co_return co_await linger_close(stream);
            if (!keep_alive) co_return close(stream);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "request abandoned: %s\n", e.what());
    } catch (...) {
        std::fputs("request abandoned: unknown exception\n", stderr);
    }
    close(stream);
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
    // Not `co_return co_await`: g++ 12 can destroy the awaited operand's
    // temporaries twice there.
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
