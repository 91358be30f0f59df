// The HTTP server and router in-process, driven by a small blocking client on
// plain POSIX sockets (independent of the server's own HTTP code).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/http/query.hpp"
#include "core/http/router.hpp"
#include "core/http/runtime.hpp"
#include "core/http/server.hpp"
#include "core/http/timer.hpp"

namespace keldmarch_mail {
namespace {

constexpr std::uint64_t body_limit = 16;

struct Response {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    bool has(const std::string& name) const { return headers.contains(name); }
};

// One client connection. Reads are bounded by a receive timeout only so that
// a broken server fails the test instead of hanging it.
class Client {
  public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect");
    }
    ~Client() { ::close(fd_); }

    void send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            sent += static_cast<std::size_t>(n);
        }
    }

    // The next answer, or none when the server closed first. `head`: the
    // answer to a HEAD request, whose Content-Length announces no body.
    std::optional<Response> read(bool head = false) {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        Response response;
        const std::string head_text = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        std::size_t line_end = head_text.find("\r\n");
        const std::string status_line = head_text.substr(0, line_end);
        response.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head_text.find("\r\n", start);
            const std::string line = head_text.substr(start, line_end - start);
            const auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            response.headers[name] = value;
        }
        if (!head && response.has("content-length")) {
            const std::size_t length = std::stoul(response.headers["content-length"]);
            while (buffer_.size() < length)
                if (!fill()) return std::nullopt;
            response.body = buffer_.substr(0, length);
            buffer_.erase(0, length);
        }
        return response;
    }

    // True when nothing arrives (and the connection stays open) for `wait`.
    bool nothing_for(std::chrono::milliseconds wait) {
        if (!buffer_.empty()) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }

    // True when the server closed the connection with nothing more to read.
    bool closed() { return buffer_.empty() && !fill(); }
    // Likewise, but only for an orderly close by the server, not for the
    // receive timeout running out.
    bool ended_by_server() { return closed() && ended_; }

  private:
    bool fill() {
        char chunk[4096];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        ended_ = n == 0;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

Task<Answer> text(std::string body) {
    co_return Answer::bytes("text/plain", std::move(body));
}

// Far more than a socket takes at once, so that the answer leaves in pieces.
std::string big_body() {
    std::string body(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    return body;
}

class HttpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime = std::move(Runtime::create(2).value());
        router.add("GET", "/hello", [](Request&) { return text("hello"); });
        router.add(
            "POST", "/echo", [](Request& r) { return text(r.body); }, Body::whole);
        // Takes a body cut at the limit: tells whether it was, and what arrived.
        router.add(
            "POST", "/cut",
            [](Request& r) { return text((r.body_over_limit ? "cut:" : "whole:") + r.body); },
            Body::to_limit);
        router.add("GET", "/api/mail", [](Request&) { return text("mail"); });
        router.add("GET", "/api/attachments/{email_id}/{blob_id}", [](Request& r) {
            return text(std::string(*r.param("email_id")) + "|" + std::string(*r.param("blob_id")));
        });
        router.add("GET", "/query", [](Request& r) -> Task<Answer> {
            auto query = Query::parse(r);
            if (!query) co_return std::move(query).error();
            auto id = query->required("id");
            if (!id) co_return std::move(id).error();
            auto limit = query->optional_unsigned("limit");
            if (!limit) co_return std::move(limit).error();
            co_return Answer::bytes("text/plain", *id + ";" + std::to_string(limit->value_or(25)));
        });
        router.add("GET", "/big", [](Request&) { return text(big_body()); });
        // A body in parts, one of them sent twice.
        router.add("GET", "/parts", [](Request&) -> Task<Answer> {
            Answer answer = Answer::bytes("text/plain", "<");
            answer.parts = {"abc", big_body()};
            answer.pieces = {1, 0, 1};
            co_return answer;
        });
        router.add("GET", "/nothing",
                   [](Request&) -> Task<Answer> { co_return Answer::empty(204); });
        // The request's header fields, one "name: value" line each.
        router.add(
            "POST", "/fields",
            [](Request& r) {
                std::string out;
                for (const auto& [name, value] : r.headers) out += name + ": " + value + "\n";
                return text(out);
            },
            Body::whole);
        router.add("GET", "/throw", [](Request&) -> Task<Answer> {
            throw std::runtime_error("session lock poisoned");
            co_return Answer::empty(200);
        });
        // Takes no body: tells how much of one it was given.
        router.add("POST", "/nobody",
                   [](Request& r) { return text("nobody:" + std::to_string(r.body.size())); });
        // Stands in for the request boundary: sees every request, matched or
        // not, and refuses those with the Host "refused" on their head alone.
        auto outer = [this](Request& request) -> Task<Answer> {
            ++handled;
            if (request.headers.first("host") == "refused") co_return Answer::empty(403);
            Answer answer = co_await router.dispatch(request);
            answer.headers.set("x-outer", "seen");
            co_return answer;
        };
        auto bound = HttpServer::bind(*runtime, {.port = 0, .body_limit = body_limit}, outer);
        ASSERT_TRUE(bound.has_value()) << bound.error().joined();
        server = std::move(*bound);
        runtime->spawn([](HttpServer& s) -> Task<void> {
            auto ended = co_await s.serve();
            if (!ended) throw std::runtime_error(ended.error().joined());
        }(*server));
    }

    void TearDown() override {
        if (server) server->stop();
        server.reset();
        runtime.reset();
    }

    std::optional<Response> once(const std::string& request, bool head = false) {
        Client client(server->port());
        client.send(request);
        return client.read(head);
    }

    std::unique_ptr<Runtime> runtime;
    Router router;
    std::unique_ptr<HttpServer> server;
    std::atomic<int> handled{0};  // requests that reached the outer layer
};

std::string get(const std::string& target, const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

std::string post(const std::string& target, const std::string& body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string chunked(const std::vector<std::string>& chunks) {
    std::string out = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const auto& c : chunks) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", c.size());
        out += std::string(size) + "\r\n" + c + "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST_F(HttpServerTest, KeepAliveAnswersPipelinedRequestsInOrder) {
    Client client(server->port());
    client.send(get("/hello") + get("/hello", "HEAD") + post("/echo", "ping") + get("/nothing") +
                get("/api/mail"));

    auto first = client.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200u);
    EXPECT_EQ(first->body, "hello");
    EXPECT_EQ(first->headers["content-length"], "5");
    EXPECT_FALSE(first->has("connection"));

    auto head = client.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->headers["content-length"], "5");  // the GET body's length, body left out

    auto echo = client.read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->body, "ping");  // would be garbage had HEAD sent its body

    auto nothing = client.read();
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->status, 204u);
    EXPECT_FALSE(nothing->has("content-length"));

    auto mail = client.read();
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->body, "mail");

    client.send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto last = client.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "hello");
    EXPECT_EQ(last->headers["connection"], "close");
    EXPECT_TRUE(client.closed());
}

TEST_F(HttpServerTest, LargeAnswerArrivesWholeAndTheConnectionGoesOn) {
    Client client(server->port());
    client.send(get("/big") + get("/hello"));
    auto big = client.read();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200u);
    EXPECT_TRUE(big->body == big_body());  // not EXPECT_EQ: 8 MiB in a failure message
    auto next = client.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello");
}

TEST_F(HttpServerTest, AnswerInPartsArrivesWholeAndHeadSendsNone) {
    Client client(server->port());
    client.send(get("/parts") + get("/parts", "HEAD") + get("/hello"));
    auto parts = client.read();
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->status, 200u);
    EXPECT_TRUE(parts->body == "<" + big_body() + "abc" + big_body());
    auto head = client.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers["content-length"], std::to_string(2 * big_body().size() + 4));
    auto next = client.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello");
}

TEST_F(HttpServerTest, RequestsOfAConnectionShareNothing) {
    Client client(server->port());
    client.send(post("/echo", "ping") + post("/echo", "") + get("/query?id=a") + get("/query"));
    auto ping = client.read();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->body, "ping");
    auto empty = client.read();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200u);
    EXPECT_EQ(empty->body, "");
    auto with_query = client.read();
    ASSERT_TRUE(with_query);
    EXPECT_EQ(with_query->body, "a;25");
    auto without = client.read();
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 400u);
}

// The idle timeout bounds every read and write, never the handler.
TEST_F(HttpServerTest, IdleTimeoutEndsSilentConnectionsOnly) {
    static constexpr std::chrono::milliseconds idle{200};
    Router slow;
    slow.add("GET", "/slow", [](Request&) -> Task<Answer> {
        co_await sleep_for(3 * idle);
        co_return Answer::bytes("text/plain", "late");
    });
    auto bound = HttpServer::bind(*runtime, {.port = 0, .idle_timeout = idle},
                                  [&slow](Request& r) { return slow.dispatch(r); });
    ASSERT_TRUE(bound.has_value()) << bound.error().joined();
    std::unique_ptr<HttpServer> short_lived = std::move(*bound);
    runtime->spawn([](HttpServer& s) -> Task<void> {
        auto ended = co_await s.serve();
        if (!ended) throw std::runtime_error(ended.error().joined());
    }(*short_lived));

    Client silent(short_lived->port());
    EXPECT_TRUE(silent.ended_by_server());

    Client client(short_lived->port());
    client.send(get("/slow"));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "late");
    EXPECT_TRUE(client.ended_by_server());  // idle after its answer

    short_lived->stop();
}

TEST_F(HttpServerTest, RoutesOnRawPathAndDecodesParameters) {
    struct Case {
        std::string request;
        unsigned status;
        std::string body;
        std::string allow;
    } cases[] = {
        {get("/api/mail"), 200, "mail", ""},
        {get("/api/mail?limit=1"), 200, "mail", ""},
        {get("/api/mail/"), 404, "", ""},
        {get("/api/%6Dail"), 404, "", ""},
        {get("//api/mail"), 404, "", ""},
        {get("/api/./mail"), 404, "", ""},
        {get("/Api/mail"), 404, "", ""},
        {get("/hello", "POST"), 405, "", "GET, HEAD"},
        {get("/echo", "DELETE"), 405, "", "POST"},
        {get("/api/attachments/a%20b/c%2Fd"), 200, "a b|c/d", ""},
        {get("/api/attachments/e1/b1/"), 404, "", ""},
        {get("/api/attachments/%zz/b1"), 400,
         "Invalid URL: cannot decode the path parameter `email_id`", ""},
        {get("/api/attachments/e1/%FF"), 400,
         "Invalid URL: cannot decode the path parameter `blob_id`", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto response = once(c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->headers["content-length"], std::to_string(c.body.size()));
        EXPECT_EQ(response->headers["x-outer"],
                  "seen");  // every answer went through the outer layer
        if (!c.allow.empty()) {
            EXPECT_EQ(response->headers["allow"], c.allow);
        }
    }
}

TEST_F(HttpServerTest, QueryMembers) {
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    } cases[] = {
        {"/query?id=a+b%21&limit=%2B3&other=1&other=2", 200, "a b!;3"},
        {"/query?limit=1", 400, "Failed to deserialize query string: missing member `id`"},
        {"/query", 400, "Failed to deserialize query string: missing member `id`"},
        {"/query?id=1&id=1", 400, "Failed to deserialize query string: repeated member `id`"},
        {"/query?id=%zz", 400,
         "Failed to deserialize query string: invalid percent-encoding or UTF-8"},
        {"/query?id=1&limit=-1", 400,
         "Failed to deserialize query string: member `limit` is not an unsigned 64-bit decimal "
         "number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto response = once(get(c.target));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        if (c.status == 400) {
            EXPECT_EQ(response->headers["content-type"], "text/plain; charset=utf-8");
        }
    }
}

TEST_F(HttpServerTest, BodyLimitAppliesToEveryBody) {
    const std::string exact(body_limit, 'x');
    struct Case {
        std::string name, request;
        bool accepted;
    } cases[] = {
        {"length at limit", post("/echo", exact), true},
        {"length over limit", post("/echo", exact + "y"), false},
        {"chunked at limit", chunked({exact.substr(0, 10), exact.substr(10)}), true},
        {"chunked over limit", chunked({exact.substr(0, 10), exact.substr(10) + "y"}), false},
        {"one chunk over limit", chunked({exact + "y"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server->port());
        client.send(c.request);
        auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->headers["x-outer"], "seen");
        if (c.accepted) {
            EXPECT_EQ(response->status, 200u);
            EXPECT_EQ(response->body, exact);
            client.send(get("/hello"));  // the connection stays usable
            auto next = client.read();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->body, "hello");
        } else {
            EXPECT_EQ(response->status, 413u);
            EXPECT_EQ(response->body, "Length limit exceeded");
            EXPECT_EQ(response->headers["connection"], "close");
            EXPECT_TRUE(client.closed());
        }
    }
}

// A route that takes a cut-off body gets exactly the bytes before the limit,
// whatever the framing, and the connection still closes after its answer.
TEST_F(HttpServerTest, CutBodyRouteReadsTheBodyToTheLimit) {
    const std::string exact(body_limit, 'x');
    const std::string over = exact + "yz";
    const auto to_cut = [](std::string request) {
        return request.replace(request.find("/echo"), 5, "/cut");
    };
    struct Case {
        std::string name, request, body;
    } cases[] = {
        {"length at limit", to_cut(post("/echo", exact)), "whole:" + exact},
        {"length over limit", to_cut(post("/echo", over)), "cut:" + exact},
        {"chunked over limit", to_cut(chunked({over.substr(0, 10), over.substr(10)})),
         "cut:" + exact},
        {"one chunk over limit", to_cut(chunked({over})), "cut:" + exact},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server->port());
        client.send(c.request);
        auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200u);
        EXPECT_EQ(response->body, c.body);
        if (c.body.starts_with("cut:")) {
            EXPECT_EQ(response->headers["connection"], "close");
            EXPECT_TRUE(client.closed());
        }
    }

    // A body announced over the limit is not asked for with "100 Continue".
    Client waiting(server->port());
    waiting.send("POST /cut HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                 std::to_string(body_limit + 1) + "\r\nExpect: 100-continue\r\n\r\n");
    auto answer = waiting.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "cut:");
}

TEST_F(HttpServerTest, ExpectContinueWithinLimit) {
    Client client(server->port());
    client.send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    auto go_on = client.read(true);
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100u);
    client.send("abc");
    auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "abc");
}

TEST_F(HttpServerTest, ThrowingHandlerClosesWithoutAnswer) {
    testing::internal::CaptureStderr();
    Client client(server->port());
    client.send(get("/throw") + get("/hello"));
    const bool closed = client.closed();
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_NE(report.find("request abandoned: session lock poisoned\n"), std::string::npos)
        << report;

    auto after = once(get("/hello"));  // the server itself serves on
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "hello");
}

TEST_F(HttpServerTest, UnreadableRequestGets400AndClose) {
    for (const std::string& request :
         {std::string("NOT-HTTP\r\n\r\n"), std::string("GET /hello HTTP/1.1\r\nBad Header\r\n\r\n"),
          std::string("POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n")}) {
        SCOPED_TRACE(request);
        Client client(server->port());
        client.send(request);
        auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400u);
        EXPECT_EQ(response->headers["content-length"], "0");
        EXPECT_TRUE(client.closed());
    }
}

// Framing that leaves the body's length unknown is refused before any byte of
// the body is read: one empty 400, the connection closed, and the bytes after
// the head (here a request of their own) never run.
TEST_F(HttpServerTest, TransferEncodingNotEndingInChunkedIsRefusedAndCloses) {
    const std::string smuggled = get("/hello");
    const std::string length = std::to_string(smuggled.size());
    for (const std::string& fields : std::vector<std::string>{
             "Transfer-Encoding: gzip\r\n",
             "Transfer-Encoding: identity\r\n",
             "Transfer-Encoding: chunked, gzip\r\n",
             "Transfer-Encoding: x-unknown\r\n",
             "Transfer-Encoding: chunked, chunked\r\n",
             "Transfer-Encoding: \r\n",
             "Transfer-Encoding: chunked;q=1\r\n",
             "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked, gzip\r\n",
             "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
             "Transfer-Encoding: gzip\r\nContent-Length: " + length + "\r\n",
             "Content-Length: " + length + "\r\nTransfer-Encoding: gzip\r\n",
             "Transfer-Encoding: gzip\r\nContent-Length: 999999999\r\n",
         }) {
        SCOPED_TRACE(fields);
        handled = 0;
        Client client(server->port());
        client.send("POST /echo HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n" + smuggled);
        auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400u);
        EXPECT_EQ(response->headers["content-length"], "0");
        EXPECT_TRUE(client.ended_by_server());  // and no second answer before the close
        EXPECT_EQ(handled, 0);
    }
}

TEST_F(HttpServerTest, ChunkedAsTheOnlyOrLastCodingIsRead) {
    for (const std::string coding : {"chunked", "CHUNKED", "  chunked"}) {
        SCOPED_TRACE(coding);
        Client client(server->port());
        client.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + coding +
                    "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + get("/hello"));
        auto echo = client.read();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->body, "abc");
        auto next = client.read();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "hello");
    }
}

// A trailer may not add to the head: its fields are dropped, the request goes
// on with the head's fields alone, and the connection stays usable.
TEST_F(HttpServerTest, ChunkedTrailerFieldsNeverJoinTheHeaders) {
    Client client(server->port());
    client.send(
        "POST /fields HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\nab\r\n0\r\nHost: evil.example\r\nCookie: s=1\r\nOrigin: http://evil.example\r\n"
        "X-Mail-CSRF: token\r\nConnection: close\r\n\r\n" +
        get("/hello"));
    auto fields = client.read();
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->status, 200u);
    EXPECT_EQ(fields->body, "Host: t\nTransfer-Encoding: chunked\n");
    EXPECT_FALSE(fields->has("connection"));  // the trailer's "close" counted for nothing
    auto next = client.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello");
}

// Line ends are CR LF only. A bare LF, which Beast would wait past for a CR LF
// that never comes, gets its 400 at once (well before the idle timeout, and
// before the client's receive timeout), and so does a chunk line or trailer
// longer than a head may be. A fault in the head stops the request before the
// handler; one in the body, when the route reads it (the handler chain saw
// the head, but the route's handler never runs).
TEST_F(HttpServerTest, BareLineFeedsAndEndlessChunkLinesGet400AtOnce) {
    const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name, request;
        int handled;
    } cases[] = {
        {"every line", head + "5\nhello\n0\n\n", 1},
        {"last chunk", head + "5\r\nhello\r\n0\n\n", 1},
        {"trailer", head + "5\r\nhello\r\n0\r\nX-Note: 1\n\n", 1},
        {"head", "GET /hello HTTP/1.1\nHost: t\n\n", 0},
        {"endless chunk extension", head + "5;" + std::string(40 * 1024, 'x'), 1},
        {"endless trailer", head + "0\r\nX-Note: " + std::string(40 * 1024, 'x'), 1},
    };
    const auto behind = [](const std::string& name) {
        return name.starts_with("endless") ? "" : get("/hello");  // it would end the line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handled = 0;
        Client client(server->port());
        client.send(c.request + behind(c.name));
        auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400u);
        EXPECT_EQ(response->body, "");
        EXPECT_TRUE(client.ended_by_server());  // no answer to the request behind it
        EXPECT_EQ(handled, c.handled);
    }
}

// The head is judged before any byte of the body is read: a request refused
// on its head, one without a route or method, and one on a route that takes
// no body are answered at once, before the client has sent its body. A short
// body announced by Content-Length is then read and dropped and the
// connection goes on (its bytes never run as a request); any other unread
// body closes the connection after the answer.
TEST_F(HttpServerTest, BodyIsReadOnlyForAPassedRequestOnARouteThatTakesOne) {
    const auto head = [](const std::string& target, const std::string& host,
                         const std::string& framing) {
        return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + framing + "\r\n";
    };
    const std::string small_body = get("/hello");  // would run, if taken for a request
    const std::string small = "Content-Length: " + std::to_string(small_body.size()) + "\r\n";
    const std::string large = "Content-Length: 100000\r\n";  // past what is dropped to go on
    const std::string chunks = "Transfer-Encoding: chunked\r\n";
    struct Case {
        std::string name, head;
        unsigned status;
        bool goes_on;
    } cases[] = {
        {"refused, short body", head("/echo", "refused", small), 403, true},
        {"refused, long body", head("/echo", "refused", large), 403, false},
        {"refused, chunked body", head("/echo", "refused", chunks), 403, false},
        {"no route", head("/nowhere", "t", small), 404, true},
        {"no method", head("/hello", "t", large), 405, false},
        {"route without body", head("/nobody", "t", small), 200, true},
        {"route without body, chunked", head("/nobody", "t", chunks), 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handled = 0;
        Client client(server->port());
        client.send(c.head);  // the body is not sent yet
        auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(response->body, "nobody:0");
        }
        if (!c.goes_on) {
            EXPECT_EQ(response->headers["connection"], "close");
            EXPECT_TRUE(client.ended_by_server());
            EXPECT_EQ(handled, 1);
            continue;
        }
        EXPECT_FALSE(response->has("connection"));
        client.send(small_body + get("/api/mail"));
        auto next = client.read();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "mail");  // the body was dropped, not run
        EXPECT_EQ(handled, 2);
    }
}

// A server whose options the test chooses, on the fixture's runtime.
class CustomServer {
  public:
    CustomServer(Runtime& runtime, HttpServer::Options options, HttpServer::Handler handler) {
        auto bound = HttpServer::bind(runtime, options, std::move(handler));
        if (!bound) throw std::runtime_error(bound.error().joined());
        server_ = std::move(*bound);
        runtime.spawn([](HttpServer& s) -> Task<void> {
            auto ended = co_await s.serve();
            if (!ended) throw std::runtime_error(ended.error().joined());
        }(*server_));
    }
    ~CustomServer() { server_->stop(); }
    std::uint16_t port() const { return server_->port(); }

  private:
    std::unique_ptr<HttpServer> server_;
};

// The whole head has one deadline, however its bytes trickle in; a body must
// keep up a floor rate once its grace has passed. Either way the connection
// closes without an answer.
TEST_F(HttpServerTest, TricklingClientsLoseTheirConnection) {
    static constexpr std::chrono::milliseconds idle{300};
    CustomServer short_lived(*runtime, {.port = 0, .idle_timeout = idle},
                             [this](Request& r) { return router.dispatch(r); });
    struct Case {
        std::string name, start;
    } cases[] = {
        {"head", "GET /hello HTTP/1.1\r\nHost: t\r\nX-Slow: "},
        {"body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(short_lived.port());
        client.send(c.start);
        // One byte every 50 ms, for up to ten idle timeouts: a timeout that
        // started again on every byte would never pass.
        bool closed_meanwhile = false;
        for (int i = 0; i < 60 && !closed_meanwhile; ++i) {
            closed_meanwhile = !client.nothing_for(std::chrono::milliseconds(50));
            try {
                if (!closed_meanwhile) client.send("a");
            } catch (const std::runtime_error&) {
                closed_meanwhile = true;  // reset by the server
            }
        }
        EXPECT_TRUE(closed_meanwhile);
        EXPECT_TRUE(client.closed());  // a close (or reset), not an answer
    }
}

// Bodies are read only into memory taken from one budget over all
// connections. With room for one body: a second body waits, unread, until
// the first is let go (after its handler ended); one that waits past the idle
// timeout gets 503 and the connection closes.
TEST_F(HttpServerTest, BodiesBeyondTheMemoryForThemWait) {
    static constexpr std::chrono::milliseconds idle{1000};
    Router slow;
    slow.add(
        "POST", "/hold",
        [](Request& r) -> Task<Answer> {
            const auto hold = std::chrono::milliseconds(std::stoi(r.body));
            co_await sleep_for(hold);
            co_return Answer::bytes("text/plain", "held");
        },
        Body::whole);
    slow.add(
        "POST", "/echo", [](Request& r) { return text(r.body); }, Body::whole);
    CustomServer tight(*runtime,
                       {.port = 0, .body_limit = 8, .body_memory = 8, .idle_timeout = idle},
                       [&slow](Request& r) { return slow.dispatch(r); });

    // Held for a while within the idle timeout: the second body waits for it.
    Client holder(tight.port());
    holder.send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n00000400");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its body is read
    Client waiter(tight.port());
    const auto sent = std::chrono::steady_clock::now();
    waiter.send(post("/echo", "12345678"));
    auto echo = waiter.read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->status, 200u);
    EXPECT_EQ(echo->body, "12345678");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(250));
    auto held = holder.read();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "held");

    // Held past the idle timeout: the waiting body is given up.
    holder.send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n00003000");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client refused(tight.port());
    refused.send(post("/echo", "12345678") + get("/hello"));
    auto busy = refused.read();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503u);
    EXPECT_EQ(busy->body, "Too many request bodies at once; try again shortly");
    EXPECT_EQ(busy->headers["connection"], "close");
    EXPECT_TRUE(refused.ended_by_server());
    // A request without a body is not held up meanwhile.
    Client other(tight.port());
    other.send(post("/echo", ""));
    auto empty = other.read();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200u);
}

// At most `max_connections` are open at once: a further connection waits in
// the listener's queue, unanswered, and is served once one of them ends.
TEST_F(HttpServerTest, ConnectionsBeyondTheBoundWaitInTheQueue) {
    CustomServer bounded(*runtime, {.port = 0, .max_connections = 2},
                         [this](Request& r) { return router.dispatch(r); });
    auto first = std::make_unique<Client>(bounded.port());
    Client second(bounded.port());
    for (Client* c : {first.get(), &second}) {  // both accepted and kept open
        c->send(get("/hello"));
        auto answer = c->read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "hello");
    }
    Client third(bounded.port());  // the kernel completes the connect
    third.send(get("/api/mail"));
    EXPECT_TRUE(third.nothing_for(std::chrono::milliseconds(300)));
    first.reset();
    auto served = third.read();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "mail");
}

TEST_F(HttpServerTest, BindingAPortInUseFailsWithTheSystemError) {
    auto second = HttpServer::bind(*runtime, {.port = server->port()},
                                   [](Request&) -> Task<Answer> { co_return Answer::empty(204); });
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().chain().size(), 1u);
    EXPECT_FALSE(second.error().message().empty());
}

}  // namespace
}  // namespace keldmarch_mail
