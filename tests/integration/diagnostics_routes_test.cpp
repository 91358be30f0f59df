// The diagnostics routes in the assembled gateway: behind the sign-in gate,
// GET only, answering through the boundary; and the snapshot of a user who
// signed in with a password, searched for every secret of the run.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/fake_management_store.hpp"
#include "support/gateway_harness.hpp"
#include "support/secret_search.hpp"

using keldmarch_test::base64;
using keldmarch_test::FakeMailServer;
using keldmarch_test::FakeManagementStore;
using keldmarch_test::GatewayHarness;
using keldmarch_test::HttpAnswer;
using keldmarch_test::whole;

namespace {

// Both loops below run over these three and expect the same of each. A route added here must
// therefore refuse a signed-out GET with 401, answer 200 without a query and reject POST.
const std::vector<std::string> paths{"/api/submissions", "/api/directory",
                                     "/api/admin/diagnostics"};

// The gateway is left to the tests, as they need different environments. The store is declared
// before the mail server and so outlives it, including whatever install() hooks into the server.
class DiagnosticsRoutes : public testing::Test {
  protected:
    void SetUp() override {
        mail.start();
        store.add_domain("example.test");
        store.install(mail);
    }
    FakeManagementStore store;
    FakeMailServer mail;
};

// The query string gives the handlers parameters to work with, yet the gate has to answer first,
// with the same text for every route.
TEST_F(DiagnosticsRoutes, EveryRouteIsGatedBySignIn) {
    GatewayHarness gw(GatewayHarness::lab_env(mail));
    ASSERT_TRUE(gw.started()) << gw.error();
    for (const auto& path : paths) {
        const auto answer = gw.get(path + "?q=a&email_id=b");
        EXPECT_EQ(answer.status, 401) << path;
        EXPECT_EQ(answer.body, R"({"error":"Sign in to your organization."})");
        EXPECT_TRUE(answer.header("content-security-policy").has_value());
    }
    // The count runs from the start of the server, so it also shows that starting the gateway
    // sends no mail request.
    EXPECT_EQ(mail.request_count(), 0u);
}

TEST_F(DiagnosticsRoutes, SignedInEveryRouteAnswersUnderGetOnly) {
    // With this environment the requests below carry no cookie and still count as signed in.
    GatewayHarness gw(GatewayHarness::fixed_lab_env(mail));
    ASSERT_TRUE(gw.started()) << gw.error();
    for (const auto& path : paths) {
        const auto answer = gw.get(path);
        EXPECT_EQ(answer.status, 200) << path << " " << answer.body;
        EXPECT_EQ(answer.header("content-type"), "application/json");
        EXPECT_EQ(answer.header("cache-control"), "no-store");
        EXPECT_EQ(gw.post_json(path, "{}").status, 405) << path;
    }
    // The framework's own refusal of a malformed query, past the boundary.
    const auto bad = gw.get("/api/submissions?limit=-1");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(bad.header("x-content-type-options"), "nosniff");
}

TEST_F(DiagnosticsRoutes, TheSnapshotOfAPasswordUserHoldsNoSecretOfTheRun) {
    // The password is pasted unescaped into the login JSON, so it must hold no quote or backslash.
    const std::string password = "Mailbox-Password-Of-Ann-3";
    // The mail server hands out more than the snapshot asks for.
    store.add_dkim_signature({{"domain", "example.test"}});
    // The handler ignores its arguments, so the private key comes back even when it was not among
    // the requested properties.
    mail.on_method("x:DkimSignature/get", [](const keldmarch_mail::Json&, const std::string&) {
        return keldmarch_mail::JsonObject{
            {"list", keldmarch_mail::JsonArray{keldmarch_mail::JsonObject{
                         {"id", "K1"}, {"privateKey", "Dkim-Private-Key-5"}}}}};
    });
    GatewayHarness gw(GatewayHarness::lab_env(mail));
    ASSERT_TRUE(gw.started()) << gw.error();
    const auto login = gw.post_json(
        "/api/login", R"({"email":"ann@example.test","password":")" + password + R"("})");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string set_cookie = login.all("set-cookie").at(0);
    // Only the name=value pair goes back, without the attributes after the first semicolon.
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    const auto status = gw.get("/api/session", {{"Cookie", cookie}});
    ASSERT_EQ(status.status, 200);
    const std::string csrf(boost::json::parse(status.body).at("csrf").as_string());

    const auto answer = gw.get("/api/admin/diagnostics", {{"Cookie", cookie}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto snapshot = boost::json::parse(answer.body);
    EXPECT_EQ(snapshot.at("gateway").at("activeSessions"), 1);
    EXPECT_EQ(snapshot.at("gateway").at("mode"), "yes");
    // The mail server sent two members, id and privateKey. Four in the snapshot show that the
    // entry is built by the gateway and not passed through.
    EXPECT_EQ(snapshot.at("admin").at("dkimSignatures").at(0).as_object().size(), 4u);

    const std::string text = whole(answer);
    // The cookie is searched by its value alone, the part after the equals sign. An empty secret
    // would be found at position 0, so a value that failed to load makes the test fail instead of
    // passing unnoticed.
    for (const auto& secret :
         {password, base64("ann@example.test:" + password), cookie.substr(cookie.find('=') + 1),
          csrf, gw.gateway().gateway_csrf, std::string("Dkim-Private-Key-5")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
}

}  // namespace
