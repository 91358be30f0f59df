// The assembled gateway in-process: probes, page, assets and the boundary in
// front of the route table.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/gateway_harness.hpp"

using keldmarch_test::FakeMailServer;
using keldmarch_test::GatewayHarness;

namespace {

class RouteTable : public ::testing::Test {
  protected:
    void SetUp() override { mail.start(); }
    FakeMailServer mail;
};

bool has_security_headers(const keldmarch_test::HttpAnswer& a) {
    return a.header("cache-control") == "no-store" && a.header("x-content-type-options") &&
           a.header("referrer-policy") && a.header("content-security-policy");
}

}  // namespace

TEST_F(RouteTable, ProbesAnswerWithoutHostCheck) {
    GatewayHarness gw(GatewayHarness::fixed_lab_env(mail));
    ASSERT_TRUE(gw.started()) << gw.error();
    struct Case {
        std::string method, path, host;
        int status;
    };
    for (const auto& c : std::vector<Case>{{"GET", "/healthz", "evil.example", 204},
                                           {"HEAD", "/healthz", "", 204},
                                           {"GET", "/readyz", "127.0.0.1:1", 503},
                                           {"HEAD", "/readyz", "x", 503}}) {
        auto a = gw.request(c.method, c.path, {{"Host", c.host}});
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
        EXPECT_TRUE(has_security_headers(a));
        EXPECT_TRUE(a.body.empty());
    }
    // A POST to a probe passes the Origin and CSRF checks first, then gets 405.
    EXPECT_EQ(gw.request("POST", "/healthz", {{"Origin", "null"}}).status, 403);
    auto post = gw.post_json("/healthz", "{}");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("allow"), "GET, HEAD");
}

TEST_F(RouteTable, BoundaryRefusesBeforeRoutingAndGatesSignInPaths) {
    GatewayHarness gw(GatewayHarness::lab_env(mail));
    ASSERT_TRUE(gw.started()) << gw.error();
    auto wrong_host = gw.get("/", {{"Host", "localhost:" + std::to_string(gw.port())}});
    EXPECT_EQ(wrong_host.status, 403);
    EXPECT_EQ(wrong_host.body,
              R"({"error":"Use the local dashboard. Refresh and retry if needed."})");
    EXPECT_FALSE(wrong_host.header("content-security-policy"));

    auto gated = gw.get("/api/session");
    EXPECT_EQ(gated.status, 401);
    EXPECT_EQ(gated.body, R"({"error":"Sign in to your organization."})");
    EXPECT_TRUE(has_security_headers(gated));

    // Other spellings of a gated path reach no handler and are not gated.
    for (const char* path :
         {"/api/%73ession", "//api/session", "/api/./session", "/api/session/"}) {
        auto a = gw.get(path);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_TRUE(a.body.empty());
        EXPECT_TRUE(has_security_headers(a));
    }
    EXPECT_EQ(gw.get("/api/attachments/x/y").status, 401);
    EXPECT_EQ(gw.request("DELETE", "/").status, 405);
    EXPECT_EQ(mail.request_count(), 0u);
}

TEST_F(RouteTable, PageAndAssets) {
    GatewayHarness gw(GatewayHarness::fixed_lab_env(mail));
    ASSERT_TRUE(gw.started()) << gw.error();
    auto page = gw.get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find(gw.gateway().gateway_csrf), std::string::npos);
    EXPECT_EQ(page.body.find("_PLACEHOLDER"), std::string::npos);
    auto head = gw.request("HEAD", "/");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(page.body.size()));

    for (auto [path, type] : std::vector<std::pair<std::string, std::string>>{
             {"/app.css", "text/css; charset=utf-8"},
             {"/app.js", "text/javascript; charset=utf-8"},
             {"/assets/keldmarch-mail-logo.png", "image/png"},
             {"/assets/keldmarch-mail-favicon.png", "image/png"}}) {
        auto a = gw.get(path);
        EXPECT_EQ(a.status, 200) << path;
        EXPECT_EQ(a.header("content-type"), type) << path;
        EXPECT_FALSE(a.body.empty());
    }
}

TEST_F(RouteTable, BodyLimitIsTheTotalAttachmentLimitPlusOneMebibyte) {
    auto env = GatewayHarness::lab_env(mail);
    env["MAIL_MAX_ATTACHMENT_BYTES"] = "10";
    env["MAIL_MAX_TOTAL_ATTACHMENT_BYTES"] = "10";
    GatewayHarness gw(env);
    ASSERT_TRUE(gw.started()) << gw.error();
    const std::size_t limit = 10 + 1'048'576;
    // Exactly the limit is read (and refused as JSON); one byte more is the 413.
    auto at_limit = gw.post_json("/api/login", std::string(limit, ' '));
    EXPECT_EQ(at_limit.status, 400);
    auto over = gw.post_json("/api/login", std::string(limit + 1, ' '));
    EXPECT_EQ(over.status, 413);
    EXPECT_TRUE(has_security_headers(over));
    EXPECT_EQ(mail.request_count(), 0u);
}

// The boundary and the route table judge the head before any byte of the body
// is read: each of these is answered although its body (of the whole limit,
// or more) is never sent.
TEST_F(RouteTable, RefusalsOnTheHeadComeBeforeTheBody) {
    GatewayHarness gw(GatewayHarness::lab_env(mail));
    ASSERT_TRUE(gw.started()) << gw.error();
    const std::uint64_t limit = 26'214'400 + 1'048'576;
    const std::string checks =
        "Origin: " + gw.origin() + "\r\nx-mail-csrf: " + gw.gateway().gateway_csrf + "\r\n";
    struct Case {
        std::string name, target, host, fields;
        std::uint64_t length;
        int status;
    } cases[] = {
        {"probe, wrong host", "/healthz", "evil.example", "", limit, 403},
        {"wrong host", "/api/login", "evil.example", checks, limit, 403},
        {"no CSRF token", "/api/login", gw.host(), "", limit, 403},
        {"not signed in", "/api/send", gw.host(), checks, limit, 401},
        {"no such route", "/api/nowhere", gw.host(), checks, limit, 404},
        {"route without body", "/healthz", gw.host(), checks, limit, 405},
        {"over the limit", "/api/login", gw.host(), checks, limit + 1, 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = keldmarch_test::raw_exchange(
            gw.port(), "POST " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.fields +
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(c.length) + "\r\n\r\n");
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header("connection"), "close");
    }
    EXPECT_EQ(mail.request_count(), 0u);
}

// What a chunked trailer says never reaches the boundary: a sign-in whose
// Host, or Origin and CSRF token, stand only in the trailer is refused before
// anything goes to the mail server; with the same fields in the head it works.
TEST_F(RouteTable, TrailerFieldsCannotPassTheBoundary) {
    GatewayHarness gw(GatewayHarness::lab_env(mail));
    ASSERT_TRUE(gw.started()) << gw.error();
    const std::string body = R"({"email":"user@example.test","password":"pw"})";
    const std::string host = "Host: " + gw.host() + "\r\n";
    const std::string checks =
        "Origin: " + gw.origin() + "\r\nx-mail-csrf: " + gw.gateway().gateway_csrf + "\r\n";
    auto sign_in = [&](const std::string& head_fields, const std::string& trailer) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", body.size());
        return keldmarch_test::raw_exchange(
            gw.port(), "POST /api/login HTTP/1.1\r\n" + head_fields +
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                           "Connection: close\r\n\r\n" +
                           size + "\r\n" + body + "\r\n0\r\n" + trailer + "\r\n");
    };
    EXPECT_EQ(sign_in(host, checks).status, 403);
    EXPECT_EQ(sign_in(checks, host).status, 403);
    EXPECT_EQ(mail.request_count(), 0u);

    auto signed_in = sign_in(host + checks, host + checks);
    EXPECT_EQ(signed_in.status, 200) << signed_in.body;
    EXPECT_EQ(mail.request_count(), 1u);
}

TEST_F(RouteTable, SignInThenCookieRules) {
    GatewayHarness gw(GatewayHarness::lab_env(mail));
    ASSERT_TRUE(gw.started()) << gw.error();
    auto login = gw.post_json("/api/login", R"({"email":"user@example.test","password":"pw"})");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string set_cookie = login.header("set-cookie").value_or("");
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    ASSERT_FALSE(cookie.empty());

    auto status = gw.get("/api/session", {{"Cookie", cookie}});
    ASSERT_EQ(status.status, 200) << status.body;
    const std::string token(status.json().at("csrf").as_string());
    EXPECT_NE(token, gw.gateway().gateway_csrf);

    // The session cookie named twice is no session at all, even with equal values.
    EXPECT_EQ(gw.get("/api/session", {{"Cookie", cookie}, {"Cookie", cookie}}).status, 401);
    EXPECT_EQ(gw.get("/api/session", {{"Cookie", cookie + "; " + cookie}}).status, 401);

    // A POST of a signed-in browser carries its session's token, not the gateway's.
    EXPECT_EQ(gw.post_json("/api/logout", "{}", {{"Cookie", cookie}}).status, 403);
    auto out = gw.post_json("/api/logout", "{}", {{"Cookie", cookie}, {"x-mail-csrf", token}});
    EXPECT_EQ(out.status, 200);
    // Once the session is gone its token is refused and the gateway token applies again.
    EXPECT_EQ(
        gw.post_json("/api/logout", "{}", {{"Cookie", cookie}, {"x-mail-csrf", token}}).status,
        403);
    EXPECT_EQ(gw.post_json("/api/logout", "{}", {{"Cookie", cookie}}).status, 200);
}
