// The upstream client on Beast: every exchange runs on the event loop of the
// awaiting coroutine, over a connection of that loop's pool (or a new one),
// so no exchange hands anything over to another thread.
//
// One exchange: take a pooled connection that is still usable, or resolve
// (off the loop, on Asio's resolver thread, unless the host is an address),
// connect and shake hands; write the request; read the answer. The time
// limit covers all of it. Once the first byte of the request is handed to a
// connection, the request is never sent again: whatever fails after that
// fails the exchange.
#include "core/http/upstream_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstring>

#include "core/http/trusted_roots.hpp"
#include "core/http/upstream_pool.hpp"
#include "core/text.hpp"

namespace keldmarch_mail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using http::TlsStream;
using http::UpstreamConnection;
using http::UpstreamPool;
using Tcp = http::Tcp;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// The most memory that an announced Content-Length reserves ahead of the body.
constexpr std::uint64_t max_reserved_body = 16 * 1024 * 1024;
// The longest header block of an answer.
constexpr std::uint32_t max_answer_head = 64 * 1024;

// A header value may hold visible characters, blanks and tabs only: no CR or
// LF that would start a header of its own, no other control character.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

bool valid_header_name(std::string_view n) {
    if (n.empty()) return false;
    for (unsigned char c : n) {
        const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!token || c == 0) return false;
    }
    return true;
}

// Room reserved beyond an announced body, so that a JSON reader that scans
// in wide blocks past the end (simdjson's, core/json_dom.hpp, asks for 64
// bytes) reads the body in place instead of copying it first.
constexpr std::size_t body_spare_bytes = 64;

// The answer body: a string that an announced Content-Length reserves only
// up to `max_reserved_body` (the length is a hint, not a promise), plus
// `body_spare_bytes`.
struct AnswerBody {
    using value_type = std::string;

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            if (length)
                body_.reserve(static_cast<std::size_t>(std::min(*length, max_reserved_body)) +
                              body_spare_bytes);
            ec = {};
        }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            std::size_t n = 0;
            for (auto it = asio::buffer_sequence_begin(buffers);
                 it != asio::buffer_sequence_end(buffers); ++it) {
                const asio::const_buffer b = *it;
                body_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(beast::error_code& ec) { ec = {}; }

      private:
        value_type& body_;
    };
};

using AnswerParser = beast::http::response_parser<AnswerBody>;

// Where a request goes, taken from its URL.
struct Target {
    std::string url;  // as sent: no user information, no fragment (for errors)
    bool tls = false;
    std::string host;                          // the name, or the address without brackets
    std::optional<asio::ip::address> address;  // set when the host is an address
    std::uint16_t port = 0;
    std::string host_header;  // host, and the port unless it is the scheme's own
    std::string request_target;
};

Result<Target> target_of(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return fail("invalid request url: " + parsed.error().message());
    boost::urls::url u(*parsed);
    if (u.scheme_id() != boost::urls::scheme::http && u.scheme_id() != boost::urls::scheme::https)
        return fail("invalid request url: the scheme must be http or https");
    if (!u.has_authority() || u.encoded_host().empty()) return fail("invalid request url: no host");
    u.remove_userinfo();
    u.remove_fragment();
    Target t;
    t.url = std::string(u.buffer());
    t.tls = u.scheme_id() == boost::urls::scheme::https;
    const std::uint16_t default_port = t.tls ? 443 : 80;
    // An empty port is the scheme's own; port 0 is tried (and refused by
    // the system) like any other.
    t.port = default_port;
    if (u.has_port() && !u.port().empty()) {
        const std::string_view digits = u.port();
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535)
            return fail("invalid request url: invalid port");
        t.port = static_cast<std::uint16_t>(value);
    }
    t.host = std::string(u.encoded_host_address());
    if (u.host_type() == boost::urls::host_type::ipv4 ||
        u.host_type() == boost::urls::host_type::ipv6) {
        boost::system::error_code ec;
        t.address = asio::ip::make_address(t.host, ec);
        if (ec) return fail("invalid request url: invalid address " + t.host);
    } else if (u.host_type() != boost::urls::host_type::name) {
        return fail("invalid request url: unsupported host " + t.host);
    }
    t.host_header = std::string(u.encoded_host());
    if (t.port != default_port) t.host_header += ":" + std::to_string(t.port);
    t.request_target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) t.request_target += "?" + std::string(u.encoded_query());
    return t;
}

// The request line and header block, the Authorization value included: a
// secret, so the whole block is one.
Result<SecretString> request_head(const UpstreamRequest& request, const Target& t) {
    std::string head;
    head.reserve(256);
    head += request.method;
    head += ' ';
    head += t.request_target;
    head += " HTTP/1.1\r\nHost: ";
    head += t.host_header;
    head += "\r\n";
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_name(name) || !valid_header_value(value))
            return fail("invalid header " + name + " for url (" + t.url + ")");
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (request.method == "POST")
        head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    const std::string_view authorization = request.authorization.view();
    // Checked without a copy of the secret.
    if (!valid_header_value(authorization))
        return fail("invalid Authorization header value for url (" + t.url + ")");
    SecretString block;
    block.assign(head);
    if (!authorization.empty()) {
        block.append("Authorization: ");
        block.append(authorization);
        block.append("\r\n");
    }
    block.append("\r\n");
    return block;
}

// The time limit of one exchange. When it runs out, what the exchange waits
// on is cancelled (the resolver) or closed (the connection): the wait ends at
// once with an error, and the exchange reports the limit.
class Deadline {
  public:
    Deadline(const Executor& executor, std::chrono::milliseconds limit)
        : timer_(executor), state_(std::make_shared<State>()) {
        timer_.expires_after(limit);
        timer_.async_wait([state = state_](boost::system::error_code ec) {
            if (ec || state->over) return;
            state->expired = true;
            boost::system::error_code ignored;
            if (state->resolver) state->resolver->cancel();
            if (state->socket) state->socket->close(ignored);
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        state_->over = true;
        timer_.cancel();
    }

    bool expired() const { return state_->expired; }
    // What the exchange waits on now; each stays alive until unwatched.
    void watch(Tcp::resolver* resolver) { state_->resolver = resolver; }
    void watch(Tcp::socket* socket) { state_->socket = socket; }

  private:
    struct State {
        bool over = false;
        bool expired = false;
        Tcp::resolver* resolver = nullptr;
        Tcp::socket* socket = nullptr;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// The reason of a failed handshake, with the certificate check's verdict
// when that was what failed ("certificate verify failed: hostname mismatch").
std::string handshake_failure(TlsStream& stream, const boost::system::error_code& ec) {
    std::string text = "TLS handshake failed: " + ec.message();
    const long verdict = SSL_get_verify_result(stream.native_handle());
    if (verdict != X509_V_OK) {
        text += ": ";
        text += X509_verify_cert_error_string(verdict);
    }
    return text;
}

bool closed_by_peer(const boost::system::error_code& ec) {
    return ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message ||
           ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::ssl::error::stream_truncated || ec == asio::error::broken_pipe;
}

// The fixed part of every exchange's settings.
struct Settings {
    std::chrono::milliseconds timeout;
    std::string pool_prefix;  // this client's share of the loops' pools
};

class Exchange {
  public:
    Exchange(const Settings& settings, asio::ssl::context& tls, UpstreamRequest& request,
             Target target, SecretString head, const Executor& executor)
        : settings_(settings),
          tls_(tls),
          request_(request),
          target_(std::move(target)),
          head_(std::move(head)),
          executor_(executor),
          deadline_(executor, settings.timeout),
          key_(settings.pool_prefix + (target_.tls ? "https://" : "http://") + target_.host + "|" +
               std::to_string(target_.port)) {}

    Task<Result<UpstreamResponse>> run() {
        UpstreamPool& pool = UpstreamPool::of(executor_);
        connection_ = pool.take(key_);
        if (!connection_) {
            auto opened = co_await open();
            if (!opened) co_return pass_up(opened);
        }
        deadline_.watch(&connection_->socket());
        std::optional<Result<UpstreamResponse>> answer;
        if (TlsStream* tls = connection_->tls())
            answer.emplace(co_await talk(*tls));
        else
            answer.emplace(co_await talk(*connection_->plain()));
        deadline_.watch(static_cast<Tcp::socket*>(nullptr));
        if (*answer && reusable_ && !deadline_.expired()) pool.put(key_, std::move(connection_));
        co_return std::move(*answer);
    }

  private:
    std::unexpected<Error> failure(std::string text, std::string_view doing) const {
        if (deadline_.expired())
            text = "operation timed out after " + std::to_string(settings_.timeout.count()) +
                   " milliseconds while " + std::string(doing);
        return std::unexpected(Error::transport(std::move(text))
                                   .context("error sending request for url (" + target_.url + ")"));
    }

    // A new connection: resolved, connected and, for https, with the
    // handshake done and the server's certificate checked.
    Task<Result<void>> open() {
        std::vector<Tcp::endpoint> endpoints;
        if (target_.address) {
            endpoints.emplace_back(*target_.address, target_.port);
        } else {
            Tcp::resolver resolver(executor_);
            deadline_.watch(&resolver);
            auto [ec, found] =
                co_await resolver.async_resolve(target_.host, std::to_string(target_.port),
                                                Tcp::resolver::numeric_service, nothrow);
            deadline_.watch(static_cast<Tcp::resolver*>(nullptr));
            if (ec || deadline_.expired())
                co_return failure("could not resolve host " + target_.host + ": " + ec.message(),
                                  "resolving the host");
            for (const auto& entry : found) endpoints.push_back(entry.endpoint());
        }
        Tcp::socket socket(executor_);
        deadline_.watch(&socket);
        auto [ec, reached] = co_await asio::async_connect(socket, endpoints, nothrow);
        deadline_.watch(static_cast<Tcp::socket*>(nullptr));
        if (ec || deadline_.expired())
            co_return failure("could not connect to " + target_.host + " port " +
                                  std::to_string(target_.port) + ": " + ec.message(),
                              "connecting");
        boost::system::error_code ignored;
        socket.set_option(Tcp::no_delay(true), ignored);
        if (!target_.tls) {
            connection_ = std::make_unique<UpstreamConnection>(std::move(socket));
            co_return Result<void>{};
        }
        connection_ = std::make_unique<UpstreamConnection>(std::move(socket), tls_);
        if (auto checked = check_server(*connection_->tls()); !checked) co_return pass_up(checked);
        deadline_.watch(&connection_->socket());
        auto [shake] = co_await connection_->tls()->async_handshake(TlsStream::client, nothrow);
        deadline_.watch(static_cast<Tcp::socket*>(nullptr));
        if (shake || deadline_.expired())
            co_return failure(handshake_failure(*connection_->tls(), shake),
                              "doing the TLS handshake");
        co_return Result<void>{};
    }

    // Server name indication for a host name (never for an address) and the
    // name or address that the server's certificate must carry.
    Result<void> check_server(TlsStream& stream) const {
        SSL* ssl = stream.native_handle();
        bool named = false;
        if (target_.address) {
            named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str()) == 1;
        } else {
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            named = SSL_set_tlsext_host_name(ssl, target_.host.c_str()) == 1 &&
                    SSL_set1_host(ssl, target_.host.c_str()) == 1;
        }
        if (!named)
            return failure("cannot set the expected server name " + target_.host, "connecting");
        return {};
    }

    template <class Stream>
    Task<Result<UpstreamResponse>> talk(Stream& stream) {
        const std::array<asio::const_buffer, 2> request{
            asio::buffer(head_.view()),
            asio::buffer(request_.method == "POST" ? std::string_view(request_.body)
                                                   : std::string_view())};
        auto [written, n] = co_await asio::async_write(stream, request, nothrow);
        if (written || deadline_.expired())
            co_return failure("cannot send the request: " + written.message(),
                              "sending the request");

        std::optional<AnswerParser> parser;
        // Interim answers (1xx but 101) are read past.
        for (;;) {
            parser.emplace();
            parser->header_limit(max_answer_head);
            parser->body_limit(request_.max_body
                                   ? boost::optional<std::uint64_t>(*request_.max_body)
                                   : boost::none);
            if (request_.method == "HEAD") parser->skip(true);
            auto [read, bytes] =
                co_await beast::http::async_read(stream, connection_->buffer, *parser, nothrow);
            if (read == beast::http::error::body_limit)
                co_return std::unexpected(
                    Error::too_large("response body exceeds " + std::to_string(*request_.max_body) +
                                     " bytes")
                        .context("error sending request for url (" + target_.url + ")"));
            if (read && closed_by_peer(read))
                co_return failure(parser->got_some()
                                      ? "transfer closed before the answer was complete"
                                      : "transfer closed without an answer",
                                  "reading the answer");
            if (read || deadline_.expired())
                co_return failure("unreadable answer: " + read.message(), "reading the answer");
            const unsigned status = parser->get().result_int();
            if (status < 100 || status >= 200 || status == 101) break;
        }

        const bool keep_alive = parser->keep_alive();
        auto message = parser->release();
        UpstreamResponse response;
        response.status = message.result_int();
        for (const auto& field : message)
            response.headers.emplace_back(ascii_lower(field.name_string()),
                                          std::string(field.value()));
        response.body = std::move(message.body());
        reusable_ = keep_alive && response.status != 101 && connection_->buffer.size() == 0;
        co_return response;
    }

    const Settings& settings_;
    asio::ssl::context& tls_;
    UpstreamRequest& request_;
    const Target target_;
    const SecretString head_;
    const Executor executor_;
    Deadline deadline_;
    const std::string key_;
    std::unique_ptr<UpstreamConnection> connection_;
    bool reusable_ = false;
};

std::atomic<std::uint64_t> next_client_number{1};

class BeastClient final : public UpstreamClient, public std::enable_shared_from_this<BeastClient> {
  public:
    BeastClient(Options options, std::unique_ptr<asio::ssl::context> tls)
        : settings_{options.timeout,
                    "client " + std::to_string(next_client_number.fetch_add(1)) + "|"},
          tls_(std::move(tls)) {}

    Task<Result<UpstreamResponse>> send(UpstreamRequest request) override {
        // The coroutine frame holds the client, so it outlives every exchange
        // in flight (whose TLS streams use the client's context).
        const std::shared_ptr<BeastClient> self = shared_from_this();
        auto answer = co_await exchange(request);
        // A request body may carry secrets too (the PKCE verifier and code of
        // a token request).
        wipe_string(request.body);
        co_return answer;
    }

  private:
    Task<Result<UpstreamResponse>> exchange(UpstreamRequest& request) {
        auto target = target_of(request.url);
        if (!target) co_return pass_up(target);
        const std::string& method = request.method;
        if (method != "GET" && method != "POST" && method != "HEAD")
            co_return fail("unsupported request method " + method);
        auto head = request_head(request, *target);
        if (!head) co_return pass_up(head);
        const Executor executor = co_await asio::this_coro::executor;
        Exchange current(settings_, *tls_, request, std::move(*target), std::move(*head), executor);
        auto answer = co_await current.run();
        co_return answer;
    }

    const Settings settings_;
    const std::unique_ptr<asio::ssl::context> tls_;
};

Result<std::unique_ptr<asio::ssl::context>> tls_context(const std::optional<std::string>& extra) {
    std::unique_ptr<asio::ssl::context> tls;
    try {
        tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    } catch (const std::exception& e) {
        return std::unexpected(Error(std::string("cannot create the TLS context: ") + e.what()));
    }
    SSL_CTX* native = tls->native_handle();
    if (!SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) ||
        !SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION))
        return std::unexpected(Error("cannot limit the TLS versions to 1.2 and 1.3"));
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    auto roots = http::add_trusted_roots(native, extra);
    if (!roots) return pass_up(roots);
    return tls;
}

}  // namespace

Result<std::shared_ptr<UpstreamClient>> UpstreamClient::create(Options options) {
    auto tls = tls_context(options.extra_roots_pem);
    if (!tls) return pass_up(tls);
    std::shared_ptr<UpstreamClient> client =
        std::make_shared<BeastClient>(std::move(options), std::move(*tls));
    return client;
}

}  // namespace keldmarch_mail
