#pragma once
// The administration fixture for the diagnostics handlers: the same signed-in
// user against the same fake mail server and management store, with requests
// that carry a query string and a user whose recipient rules can be chosen.
//
//     TEST_F(DiagnosticsFixture, Lists) {
//         auto answer = get(km::diagnostics::submissions, "limit=7");
//     }
#include <string>
#include <vector>

#include "support/admin_fixture.hpp"

namespace keldmarch_test {

class DiagnosticsFixture : public AdminFixture {
  protected:
    using AdminFixture::get;

    // A signed-in GET with this raw query string (none when empty).
    keldmarch_mail::Answer get(Handler handler, const std::string& query);

    // Replaces the gateway state, built with these recipient rules and limits.
    void use_state(keldmarch_mail::testing_support::EnvVars env, std::vector<std::string> rules,
                   keldmarch_mail::AttachmentLimits limits = {});

    // The signed-in user's App again, with these recipient rules.
    void use_rules(std::vector<std::string> rules);

    // Both start from the default session resource.
    // The default session resource with these capabilities added, each with
    // the mail account as its primary account.
    void advertise(const std::vector<std::string>& capabilities);
    // The default session resource without this capability (and its account).
    void withdraw(const std::string& capability);

    // The JMAP API requests the fake has received, parsed.
    std::vector<keldmarch_mail::Json> api_requests() const;
};

}  // namespace keldmarch_test
