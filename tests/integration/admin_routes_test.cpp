// The administration routes in the assembled gateway: behind the sign-in
// gate, registered under their methods, answering through the boundary.
#include <gtest/gtest.h>

#include "support/fake_management_store.hpp"
#include "support/gateway_harness.hpp"

using keldmarch_test::FakeMailServer;
using keldmarch_test::FakeManagementStore;
using keldmarch_test::GatewayHarness;

namespace {

struct Route {
    std::string method, path, body;
};

// The signed-in test sends these rows in order to one store, so the update of A1 comes before its
// deletion. The last row turns directory queries off, and the closing check of that test builds on
// that state.
const std::vector<Route> routes{
    {"GET", "/api/admin/accounts", ""},
    {"POST", "/api/admin/accounts", R"({"username":"bob","password":"password1"})"},
    {"POST", "/api/admin/accounts/update", R"({"id":"A1","enabled":false})"},
    {"POST", "/api/admin/accounts/delete", R"({"id":"A1"})"},
    {"POST", "/api/admin/queue/action", R"({"id":"Q1","action":"cancel"})"},
    {"POST", "/api/admin/policy/directory", R"({"allow_directory_queries":false})"},
};

class AdminRoutes : public testing::Test {
  protected:
    void SetUp() override {
        mail.start();
        // The seeded account and queue entry are what the ids A1 and Q1 in the table refer to.
        store.add_domain("example.test");
        store.add_account({{"name", "alice"}});
        store.add_queued({{"size", 1}});
        store.install(mail);
    }
    FakeManagementStore store;
    FakeMailServer mail;
};

TEST_F(AdminRoutes, EveryRouteIsGatedBySignIn) {
    GatewayHarness gw(GatewayHarness::lab_env(mail));
    ASSERT_TRUE(gw.started()) << gw.error();
    for (const auto& r : routes) {
        const auto answer = gw.request(r.method, r.path, {}, r.body);
        EXPECT_EQ(answer.status, 401) << r.path;
        EXPECT_EQ(answer.body, R"({"error":"Sign in to your organization."})");
        EXPECT_EQ(answer.header("content-security-policy").has_value(), true);
    }
    // The count runs from the start of the mail server, so neither the gateway's start-up nor a
    // refused request may have reached it.
    EXPECT_EQ(mail.request_count(), 0u);
}

TEST_F(AdminRoutes, SignedInEveryRouteAnswersUnderItsMethodOnly) {
    GatewayHarness gw(GatewayHarness::fixed_lab_env(mail));
    ASSERT_TRUE(gw.started()) << gw.error();
    for (const auto& r : routes) {
        const auto answer = gw.request(r.method, r.path, {}, r.body);
        EXPECT_EQ(answer.status, 200) << r.path << " " << answer.body;
        EXPECT_EQ(answer.header("content-type"), "application/json");
        EXPECT_EQ(answer.header("cache-control"), "no-store");
    }
    // A known path under the wrong method gives 405, while a trailing slash makes a path that is
    // not registered at all and gives 404.
    EXPECT_EQ(gw.get("/api/admin/accounts/update").status, 405);
    EXPECT_EQ(gw.request("PUT", "/api/admin/accounts").status, 405);
    EXPECT_EQ(gw.get("/api/admin/accounts/").status, 404);
    // A POST still needs the Origin and CSRF checks before any handler.
    const std::size_t sent = mail.request_count();
    EXPECT_EQ(gw.request("POST", "/api/admin/policy/directory", {{"x-mail-csrf", "wrong"}},
                         R"({"allow_directory_queries":true})")
                  .status,
              403);
    // The loop has already caused mail server traffic, so the count is compared with the one taken
    // just before the refused request, not with zero.
    EXPECT_EQ(mail.request_count(), sent);
    // The loop left this setting false and the refused body asked for true, so a handler that ran
    // in spite of the 403 would show here.
    EXPECT_FALSE(store.directory_queries());
}

}  // namespace
