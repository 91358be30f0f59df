#pragma once
// A fixture for the administration handlers, called directly as the router
// would call them, for one signed-in user ("user@example.test", password
// "user-pw") against a fake mail server whose management extension is a
// FakeManagementStore holding the domain "Example.Test".
//
//     TEST_F(AdminFixture, Lists) {
//         auto answer = get(km::admin::list_accounts);
//         EXPECT_EQ(api_bodies().size(), 1u);
//     }
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/http/message.hpp"
#include "core/http/upstream_client.hpp"
#include "core/jmap/app.hpp"
#include "core/task.hpp"
#include "support/audit_mark.hpp"
#include "support/fake_env.hpp"
#include "support/fake_mail_server.hpp"
#include "support/fake_management_store.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_test {

class AdminFixture : public testing::Test {
  public:
    using Handler = keldmarch_mail::Task<keldmarch_mail::Answer> (*)(
        keldmarch_mail::tenant::Gateway&, keldmarch_mail::Request&);

  protected:
    static constexpr std::string_view user_password = "user-pw";

    void SetUp() override;
    void TearDown() override;

    // Replaces the gateway state (the organization domain "example.test" at
    // first).
    void use_gateway(keldmarch_mail::testing_support::EnvVars env);
    // The fixed lab mode: no organization domain.
    void use_fixed_lab();

    // A request to the handler, signed in; `body` as JSON. What the handler
    // left of the request body is in `left_body` afterwards.
    keldmarch_mail::Answer get(Handler handler);
    keldmarch_mail::Answer post(Handler handler, std::string body,
                                std::string content_type = "application/json");

    // The bodies of the JMAP API requests the fake has received.
    std::vector<std::string> api_bodies() const;

    // The audit records since the last `mark_audit`, as "event/outcome/detail".
    void mark_audit();
    std::vector<std::string> audit_since_mark() const;

    // Declared first, destroyed last: the server answers from it until stopped.
    FakeManagementStore store;
    FakeMailServer mail;
    std::string domain_id;
    // The client outlives nothing of the server: its pooled connections close first.
    std::shared_ptr<keldmarch_mail::UpstreamClient> client;
    std::shared_ptr<keldmarch_mail::tenant::Gateway> gateway;
    std::shared_ptr<const keldmarch_mail::App> app;
    std::string left_body;

  private:
    AuditMark audit_;
    std::filesystem::path password_file_;
};

// The whole JMAP request of one management request with these calls.
std::string management_body(const std::string& calls);

}  // namespace keldmarch_test
