// The upstream client's keep-alive connections and its promise that a
// request goes to the server at most once, against a plain-socket server
// that answers, closes after answering, or closes after reading a request.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "core/http/upstream_client.hpp"
#include "support/dropping_server.hpp"
#include "support/run_task.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::DroppingServer;
using keldmarch_test::run_task;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<km::UpstreamClient> client() {
    auto c = km::UpstreamClient::create({2000ms, std::nullopt});
    if (!c) throw std::runtime_error(c.error().joined());
    return *c;
}

km::Result<km::UpstreamResponse> post(boost::asio::io_context& io, km::UpstreamClient& c,
                                      const DroppingServer& server, std::string body) {
    km::UpstreamRequest r;
    r.method = "POST";
    r.url = server.base_url() + "/jmap/api";
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return run_task(io, c.send(std::move(r)));
}

// Answers every request but those whose body says "drop", which it reads
// and never answers.
DroppingServer::Answer drop_marked() {
    return [](const DroppingServer& self,
              const DroppingServer::Seen& r) -> std::optional<std::string> {
        if (r.body.find("drop") != std::string::npos) return std::nullopt;
        return self.default_answer(r);
    };
}

// Waits (bounded) until the server has closed `n` connections.
void await_closed(const DroppingServer& server, std::size_t n) {
    for (int i = 0; i < 200 && server.closed() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.closed(), n);
}

}  // namespace

TEST(UpstreamPool, ARequestReadAndDroppedOnAReusedConnectionFailsAndIsNotRepeated) {
    DroppingServer server(drop_marked());
    auto c = client();
    boost::asio::io_context io;
    ASSERT_TRUE(post(io, *c, server, "first"));
    auto dropped = post(io, *c, server, "drop me");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), km::ErrorKind::transport);
    EXPECT_EQ(dropped.error().message(),
              "error sending request for url (" + server.base_url() + "/jmap/api)");
    EXPECT_NE(dropped.error().joined().find("transfer closed without an answer"), std::string::npos)
        << dropped.error().joined();
    EXPECT_EQ(server.count("drop me"), 1u);
    EXPECT_EQ(server.connections(), 1u);
    // The failed connection is not pooled: the next request opens a new one.
    ASSERT_TRUE(post(io, *c, server, "after"));
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(UpstreamPool, ARequestReadAndDroppedOnANewConnectionFailsAndIsNotRepeated) {
    DroppingServer server(drop_marked());
    auto c = client();
    boost::asio::io_context io;
    auto dropped = post(io, *c, server, "drop me");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), km::ErrorKind::transport);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.connections(), 1u);
}

TEST(UpstreamPool, APooledConnectionThatTheServerClosedIsCheckedAndNotUsed) {
    // Every connection closes after its first answer, without saying so.
    DroppingServer server(drop_marked(), /*close_after_answer=*/true);
    auto c = client();
    boost::asio::io_context io;
    for (int i = 1; i <= 3; ++i) {
        auto answer = post(io, *c, server, "request " + std::to_string(i));
        ASSERT_TRUE(answer) << answer.error().joined();
        EXPECT_EQ(answer->status, 200u);
        await_closed(server, static_cast<std::size_t>(i));
    }
    // Each request once, each on a connection of its own.
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i].body, "request " + std::to_string(i + 1));
        EXPECT_EQ(log[i].connection, i + 1);
    }
}

TEST(UpstreamPool, EachLoopKeepsConnectionsOfItsOwn) {
    DroppingServer server(drop_marked());
    auto c = client();
    boost::asio::io_context first;
    boost::asio::io_context second;
    ASSERT_TRUE(post(first, *c, server, "a"));
    ASSERT_TRUE(post(second, *c, server, "b"));
    ASSERT_TRUE(post(first, *c, server, "c"));
    ASSERT_TRUE(post(second, *c, server, "d"));
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(log[0].connection, log[2].connection);
    EXPECT_EQ(log[1].connection, log[3].connection);
    EXPECT_NE(log[0].connection, log[1].connection);
}
