/*
 * Sends real requests from UpstreamClient to a fake mail server and compares two views of each
 * exchange: the result the client hands back and what the server recorded. A test starts the
 * server, scripts a path with an answer or a fault, and only then sends, since the script must be
 * in place when the request arrives. Two helpers build clients and run single GETs to completion;
 * tests about connection reuse, concurrency or abandoned exchanges own their io_context instead.
 * Timeouts are chosen relative to the scripted delays, so each test decides whether the client's
 * limit or the server's behaviour ends the exchange.
 */
#include "core/http/upstream_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "core/http/trusted_roots.hpp"
#include "support/fake_mail_server.hpp"
#include "support/run_task.hpp"
#include "support/test_ca.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::FakeMailServer;
using keldmarch_test::Fault;
using keldmarch_test::RawAnswer;
using keldmarch_test::run_task;
using keldmarch_test::TestCa;
using namespace std::chrono_literals;

namespace {

// Throws when creation fails, so callers may dereference the returned pointer without a check.
// Tests that expect creation to fail call create directly.
std::shared_ptr<km::UpstreamClient> client(std::chrono::milliseconds timeout = 1000ms,
                                           std::optional<std::string> roots = std::nullopt) {
    auto c = km::UpstreamClient::create({timeout, std::move(roots)});
    if (!c) throw std::runtime_error(c.error().joined());
    return *c;
}

// Blocks until the exchange has ended. That is why a temporary, as in get(*client(2000ms), url),
// is enough: the shared_ptr lives to the end of the full expression, which includes the whole
// exchange.
km::Result<km::UpstreamResponse> get(km::UpstreamClient& c, std::string url,
                                     std::optional<std::uint64_t> max_body = std::nullopt) {
    km::UpstreamRequest r;
    r.url = std::move(url);
    r.max_body = max_body;
    return run_task(c.send(std::move(r)));
}

}  // namespace

TEST(UpstreamClient, AnswersEveryStatusWithLowerCasedHeadersAndFollowsNoRedirect) {
    FakeMailServer server;
    server.start();
    server.answer(
        "/moved",
        RawAnswer{
            302, "{}", "application/json", {{"Location", "/elsewhere"}, {"X-Mixed-Case", "v"}}});
    server.answer("/broken", RawAnswer{503, "down", "text/plain", {}});
    auto c = client();
    auto moved = get(*c, server.base_url() + "/moved");
    ASSERT_TRUE(moved) << moved.error().joined();
    EXPECT_EQ(moved->status, 302u);
    EXPECT_EQ(moved->header("location"), "/elsewhere");
    EXPECT_EQ(moved->header("x-mixed-case"), "v");
    // A 503 is still a successful Result: the client reports an error only when it has no usable
    // answer, and leaves judging the status to its caller.
    auto broken = get(*c, server.base_url() + "/broken");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 503u);
    EXPECT_EQ(broken->body, "down");
    EXPECT_EQ(server.request_count(), 2u);  // nothing fetched at /elsewhere
}

TEST(UpstreamClient, StatusErrorNamesTheStatusAndTheUrlWithoutCredentials) {
    // The class of the status picks the wording: 401 gives "client error", 503 "server error". The
    // userinfo "u:pw@" is cut from the URL so that a password cannot end up in logs through the
    // message.
    EXPECT_EQ(km::status_error(401, "https://u:pw@mail.example/jmap")->message(),
              "HTTP status client error (401 Unauthorized) for url (https://mail.example/jmap)");
    EXPECT_EQ(km::status_error(503, "http://127.0.0.1:1/x")->message(),
              "HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:1/x)");
    // Statuses outside the 4xx and 5xx classes give no error at all: 302 lies below them, 600 just
    // above.
    EXPECT_FALSE(km::status_error(302, "http://h/"));
    EXPECT_FALSE(km::status_error(600, "http://h/"));
    EXPECT_EQ(km::status_error(401, "http://h/")->kind(), km::ErrorKind::http_status);
    EXPECT_EQ(km::status_error(401, "http://h/")->status(), 401u);
}

TEST(UpstreamClient, ReasonPhrasesAreTheStandardOnes) {
    // The last four rows pin the fallback: a code without a phrase gives an empty text, whether it
    // lies in a valid class (299) or outside them (0, 600, 999).
    const std::pair<unsigned, std::string_view> cases[] = {
        {200, "OK"},
        {204, "No Content"},
        {308, "Permanent Redirect"},
        {401, "Unauthorized"},
        {413, "Payload Too Large"},
        {418, "I'm a teapot"},
        {425, "Too Early"},
        {429, "Too Many Requests"},
        {503, "Service Unavailable"},
        {0, ""},
        {299, ""},
        {600, ""},
        {999, ""},
    };
    for (const auto& [status, reason] : cases)
        EXPECT_EQ(km::reason_phrase(status), reason) << status;
}

TEST(UpstreamClient, SequentialRequestsOfOneLoopReuseOneConnection) {
    FakeMailServer server;
    server.start();
    auto c = client();
    // Each event loop keeps its own connections; this one lives across
    // the five requests.
    boost::asio::io_context io;
    for (int i = 0; i < 5; ++i) {
        km::UpstreamRequest r;
        r.url = server.session_url();
        // Passing the same io each time is what allows reuse. Each request also ends before the
        // next begins, so the one connection is free again every time.
        ASSERT_TRUE(run_task(io, c->send(std::move(r))));
    }
    EXPECT_EQ(server.request_count(), 5u);
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(UpstreamClient, ALoopEndingWithAnExchangeInFlightDropsItCleanly) {
    FakeMailServer server;
    server.start();
    // The 500ms stall outlasts the 100ms that the loop runs, and the client's 5000ms limit is
    // longer still, so neither an answer nor a timeout can end the exchange first.
    server.fault("/jmap/session", Fault{Fault::Kind::Stall, 500ms});
    auto c = client(5000ms);
    bool finished = false;
    {
        // The inner scope destroys the loop while the coroutine is still suspended in send. What
        // the lambda captures by reference (c, server, finished) is declared outside, so it
        // outlives the coroutine's frame.
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            [&]() -> km::Task<void> {
                km::UpstreamRequest r;
                r.url = server.session_url();
                auto answer = co_await c->send(std::move(r));
                finished = true;
            },
            boost::asio::detached);
        io.run_for(100ms);
    }
    EXPECT_FALSE(finished);
    // The client still serves other loops.
    FakeMailServer other;
    other.start();
    EXPECT_TRUE(get(*c, other.session_url()));
}

TEST(UpstreamClient, ConcurrentRequestsOnOneThreadAllComplete) {
    FakeMailServer server;
    server.start();
    server.fault("/jmap/session", Fault{Fault::Kind::Stall, 300ms});
    auto c = client(5000ms);
    boost::asio::io_context io;
    // A plain int is enough: the coroutines all resume on the one thread that calls io.run().
    int done = 0;
    for (int i = 0; i < 8; ++i) {
        boost::asio::co_spawn(
            io,
            [&]() -> km::Task<void> {
                km::UpstreamRequest r;
                r.url = server.session_url();
                auto answer = co_await c->send(std::move(r));
                if (answer && answer->status == 200) ++done;
            },
            [](std::exception_ptr e) {
                // Rethrowing lets an exception leave io.run() and fail the test; with detached it
                // would be lost and show only as a lower count.
                if (e) std::rethrow_exception(e);
            });
    }
    io.run();  // one thread: the stalls overlap only because nothing blocks it
    EXPECT_EQ(done, 8);
}

struct FaultCase {
    // Becomes part of the generated test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    Fault fault;
    const char* expected;  // a part of the error text
};

class UpstreamFault : public testing::TestWithParam<FaultCase> {};

TEST_P(UpstreamFault, FailsTheRequest) {
    FakeMailServer server;
    server.start();
    server.fault("/jmap/session", GetParam().fault);
    auto c = client(1000ms);
    auto answer = get(*c, server.session_url());
    ASSERT_FALSE(answer);
    // The outer message is the same for every fault and names only the URL. The cause sits deeper
    // in the chain, so the expected text is looked for in joined().
    EXPECT_EQ(answer.error().message(),
              "error sending request for url (" + server.session_url() + ")");
    EXPECT_NE(answer.error().joined().find(GetParam().expected), std::string::npos)
        << answer.error().joined();
    EXPECT_EQ(answer.error().kind(), km::ErrorKind::transport);
}

// The trickle shows that the limit covers the whole exchange, not the silence between bytes: with
// a piece every 100ms no gap comes near 1000ms, yet the request must time out.
INSTANTIATE_TEST_SUITE_P(
    Faults, UpstreamFault,
    testing::Values(
        FaultCase{"StalledAnswer", {Fault::Kind::Stall, 30s}, "timed out"},
        FaultCase{"TrickledBodyPastTheLimit", {Fault::Kind::Trickle, 30s, 100ms}, "timed out"},
        FaultCase{"CutConnection", {Fault::Kind::Cut}, "transfer closed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpstreamClient, DefaultLimitOfEightSecondsEndsAStalledAnswer) {
    FakeMailServer server;
    server.start();
    server.fault("/jmap/session", Fault{Fault::Kind::Stall, 60s});
    // Empty options leave the default limit in force. The 60s stall lies far beyond it, so this
    // test takes about eight seconds to run.
    auto c = km::UpstreamClient::create({});
    ASSERT_TRUE(c);
    auto answer = get(**c, server.session_url());
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().joined().find("timed out after 8"), std::string::npos)
        << answer.error().joined();
}

TEST(UpstreamClient, MaxBodyRefusesByContentLengthAndWhileStreaming) {
    FakeMailServer server;
    server.start();
    server.answer("/big", RawAnswer{200, std::string(100, 'x'), "text/plain", {}});
    server.fault("/stream", Fault{Fault::Kind::Trickle, 2s, 10ms});
    auto c = client(5000ms);
    // The limit is inclusive: a body of 100 bytes passes with max_body 100 and is refused with 99.
    auto exact = get(*c, server.base_url() + "/big", 100);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), 100u);
    auto big = get(*c, server.base_url() + "/big", 99);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().chain().back(), "response body exceeds 99 bytes");
    EXPECT_EQ(big.error().kind(), km::ErrorKind::too_large);
    // The 2s trickle fits within the client's 5000ms, so the size limit, not the timeout, must end
    // this exchange. The kind too_large keeps it apart from a transport failure.
    auto stream = get(*c, server.base_url() + "/stream", 5);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().chain().back(), "response body exceeds 5 bytes");
    EXPECT_EQ(stream.error().kind(), km::ErrorKind::too_large);
}

TEST(UpstreamClient, ProxyEnvironmentChangesNothing) {
    FakeMailServer server;
    server.start();
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        setenv(name, "http://127.0.0.1:9", 1);
    setenv("NO_PROXY", "", 1);
    // Both the creation and the request happen while the variables are set, so reading them at
    // either moment would be noticed.
    auto c = client();
    auto answer = get(*c, server.session_url());
    // The variables belong to the whole process, so they are removed before the first ASSERT,
    // which could return early and leave them to later tests.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                             "all_proxy", "NO_PROXY"})
        unsetenv(name);
    ASSERT_TRUE(answer) << answer.error().joined();
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(UpstreamClient, UserinfoOfTheUrlIsNeverSent) {
    FakeMailServer server;
    server.start();
    auto c = client();
    const std::string url =
        "http://intruder:pw@127.0.0.1:" + std::to_string(server.port()) + "/jmap/session";
    ASSERT_TRUE(get(*c, url));
    km::UpstreamRequest with_credential;
    with_credential.url = url;
    with_credential.authorization = km::SecretString("Bearer tok");
    ASSERT_TRUE(run_task(c->send(std::move(with_credential))));
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    // The userinfo was not turned into an Authorization header; the second request shows that an
    // explicit credential goes out unchanged even with userinfo in the URL.
    EXPECT_FALSE(log[0].header("Authorization"));
    EXPECT_EQ(log[1].header("Authorization"), "Bearer tok");
    for (const auto& r : log) EXPECT_EQ(r.target, "/jmap/session");
}

TEST(UpstreamClient, HeaderValueWithControlCharacterFailsAndNothingIsSent) {
    FakeMailServer server;
    server.start();
    auto c = client();
    km::UpstreamRequest bad_token;
    bad_token.url = server.session_url();
    // Written out as it is, the CR LF would end the Authorization line and begin a second header.
    // The next case does the same with a lone LF.
    bad_token.authorization = km::SecretString("Bearer a\r\nX-Injected: 1");
    EXPECT_FALSE(run_task(c->send(std::move(bad_token))));
    km::UpstreamRequest bad_header;
    bad_header.url = server.session_url();
    bad_header.headers.emplace_back("X-Test", "a\nb");
    EXPECT_FALSE(run_task(c->send(std::move(bad_header))));
    km::UpstreamRequest bad_scheme;
    bad_scheme.url = "file:///etc/passwd";
    auto refused = run_task(c->send(std::move(bad_scheme)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), km::ErrorKind::invalid);
    // One count covers the three refusals: each must happen before anything goes out.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(UpstreamClient, PostSendsTheBodyAndHeadersAsGiven) {
    FakeMailServer server;
    server.start();
    server.answer("/echo", RawAnswer{200, "ok", "text/plain", {}});
    auto c = client();
    km::UpstreamRequest r;
    r.method = "POST";
    r.url = server.base_url() + "/echo";
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = "a=1&b=%20";
    ASSERT_TRUE(run_task(c->send(std::move(r))));
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    // The body must arrive byte for byte: "%20" is neither decoded nor escaped again.
    EXPECT_EQ(log[0].body, "a=1&b=%20");
    EXPECT_EQ(log[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // With "Expect: 100-continue" a client may hold the body back until the server sends an
    // interim answer.
    EXPECT_FALSE(log[0].header("Expect"));
}

TEST(UpstreamClientTls, AcceptedWithTheExtraRootRefusedWithoutOrForAnotherName) {
    TestCa ca;
    TestCa other;
    // The client below is given this CA as a root, so the name in the certificate is the only
    // reason left to refuse it.
    TestCa wrong_name({"DNS:other.example"});
    FakeMailServer server(ca);
    server.start();
    FakeMailServer misnamed(wrong_name);
    misnamed.start();

    auto trusted = client(2000ms, ca.ca_pem());
    auto answer = get(*trusted, server.session_url());
    ASSERT_TRUE(answer) << answer.error().joined();
    EXPECT_EQ(answer->status, 200u);

    EXPECT_FALSE(get(*client(2000ms), server.session_url()));
    EXPECT_FALSE(get(*client(2000ms, other.ca_pem()), server.session_url()));
    auto misnamed_answer = get(*client(2000ms, wrong_name.ca_pem()), misnamed.session_url());
    ASSERT_FALSE(misnamed_answer);
    // Only the trusted client's request counts; the refused handshakes ended before a request was
    // sent.
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(misnamed.request_count(), 0u);
}

TEST(UpstreamClientTls, ExtraRootsMustBeCaCertificatesInPem) {
    TestCa ca;
    TestCa other;
    // Several certificates may follow one another, and text between the sections is skipped.
    auto two = km::http::parse_extra_roots(ca.ca_pem() + "# comment\n" + other.ca_pem());
    ASSERT_TRUE(two) << two.error().joined();
    const std::string pem = ca.ca_pem();
    std::string corrupted = pem;
    // '*' is not in the base64 alphabet, so the section can no longer be decoded.
    corrupted[corrupted.size() / 2] = '*';
    const std::string cases[] = {
        "",
        "no certificate here\n",
        pem.substr(0, pem.size() / 2),  // an unterminated section
        corrupted,
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",  // not X.509
        ca.server_cert_pem(),                                              // a leaf, no CA
    };
    for (const auto& text : cases) {
        auto parsed = km::http::parse_extra_roots(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), "parse organization CA certificate");
        // The chain holds the fixed outer message and exactly one cause beneath it.
        EXPECT_EQ(parsed.error().chain().size(), 2u);
    }
    // Unusable roots already fail the creation of the client, not its first request.
    auto bad_client = km::UpstreamClient::create({1000ms, std::string("junk")});
    ASSERT_FALSE(bad_client);
    EXPECT_EQ(bad_client.error().message(), "parse organization CA certificate");
}
