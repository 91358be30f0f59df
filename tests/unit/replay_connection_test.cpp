// The server's request reading without a socket (`replay_connection`), the
// harness of the request-head fuzz target: what it makes of a client's bytes,
// the same however the bytes are cut.
#include <gtest/gtest.h>

#include <string>

#include "core/http/server.hpp"

namespace keldmarch_mail {
namespace {

struct Seen {
    std::string requests;  // "METHOD path body|" per request, "+" when cut
    unsigned refusal = 0;
    bool last_keeps_alive = false;

    bool operator==(const Seen&) const = default;
};

Seen seen(const Replay& replay) {
    Seen out;
    out.refusal = replay.refusal;
    for (const auto& r : replay.requests) {
        out.requests += r.request.method + " " + r.request.path + " " + r.request.body +
                        (r.request.body_over_limit ? "+" : "") + "|";
        out.last_keeps_alive = r.keep_alive;
    }
    return out;
}

TEST(ReplayConnection, ReadsAsTheServerDoesHoweverTheBytesAreCut) {
    const std::string chunked_head =
        "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name, bytes;
        Seen expected;
    } cases[] = {
        {"pipelined",
         "GET /x?q=1 HTTP/1.1\r\nHost: t\r\n\r\n" + chunked_head +
             "3\r\nabc\r\n0\r\nHost: evil\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nde",
         {"GET /x |POST /a abc|POST /b de|", 0, true}},
        {"cut at the limit",
         "POST /a HTTP/1.1\r\nContent-Length: 12\r\n\r\n0123456789ab",
         {"POST /a 01234567+|", 0, false}},
        {"over the limit, waits for 100 Continue",
         "POST /a HTTP/1.1\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n",
         {"POST /a +|", 0, false}},
        {"unknown length",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         {"", 400, false}},
        {"bare LF in the body", chunked_head + "3\nabc\n0\n\n", {"", 400, false}},
        {"head too long",
         "GET / HTTP/1.1\r\nX: " + std::string(300, 'x') + "\r\n\r\n",
         {"", 431, false}},
        // Each of its lines is within the limit, the head as a whole is not.
        {"head too long in its lines together",
         "GET /" + std::string(180, 'p') + " HTTP/1.1\r\nX: " + std::string(180, 'x') + "\r\n\r\n",
         {"", 431, false}},
    };
    const ReplayLimits limits{.header = 256, .body = 8};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Seen whole = seen(replay_connection(c.bytes, 0, limits));
        EXPECT_EQ(whole.requests, c.expected.requests);
        EXPECT_EQ(whole.refusal, c.expected.refusal);
        EXPECT_EQ(whole.last_keeps_alive, c.expected.last_keeps_alive);
        for (const std::size_t piece : {1u, 7u}) {
            EXPECT_EQ(seen(replay_connection(c.bytes, piece, limits)), whole) << piece;
        }
    }
    // Trailer fields never join the head's.
    const auto trailer = replay_connection(chunked_head + "0\r\nCookie: s=1\r\n\r\n", 1, limits);
    ASSERT_EQ(trailer.requests.size(), 1u);
    EXPECT_FALSE(trailer.requests[0].request.headers.first("cookie"));
}

}  // namespace
}  // namespace keldmarch_mail
