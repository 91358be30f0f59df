#pragma once
// The gateway in the fixed lab mode against the fake mail server holding a
// FakeMailStore: a fixture for the suites that change mail and check both
// what the gateway answered and what reached the mail server.
//
//     class Actions : public keldmarch_test::StoreGateway {};
//     TEST_F(Actions, Read) {
//         store.seed(...);
//         auto answer = post("/api/mail/action", R"({"ids":["m1"],"action":"read"})");
//         EXPECT_EQ(api_calls(), (std::vector<std::string>{roles_call, R"([["Email/set",...]])"}));
//     }
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_mail_server.hpp"
#include "support/fake_mail_store.hpp"
#include "support/gateway_harness.hpp"

namespace keldmarch_test {

// The "methodCalls" of the Mailbox/get that every handler sends first.
inline const std::string roles_call =
    R"([["Mailbox/get",{"accountId":"acc1","properties":["id","name","parentId","role",)"
    R"("sortOrder","unreadEmails","totalEmails"]},"m"]])";

class StoreGateway : public testing::Test {
  protected:
    void SetUp() override;

    // A POST of `body` as JSON to `path`; the request log starts afresh first.
    HttpAnswer post(const std::string& path, const std::string& body);

    // The "methodCalls" of each JMAP API request since the last `post`, as
    // sent (key-sorted compact JSON), in order. Every request must carry
    // exactly the capabilities core and mail, and nothing but the calls.
    std::vector<std::string> api_calls() const;

    // One message of the store as {"keywords", "mailboxIds"}, key-sorted
    // compact JSON ("gone" when the store has no such message).
    std::string message(std::string_view id) const;
    // How many of the store's messages are in `mailbox`.
    std::size_t count_in(std::string_view mailbox) const;
    // One mailbox of the store as {"name", "parentId", "role"} ("gone" when
    // there is none).
    std::string mailbox(std::string_view id) const;

    FakeMailStore store;  // before `mail`: the server calls into it until it stops
    FakeMailServer mail;
    std::optional<GatewayHarness> gateway;
};

// The JSON text parsed (a test's own text, well formed).
Json parse(const std::string& text);

// Seed contents: the six standard mailboxes of the fake plus `mailboxes`,
// and `emails` (each {"id", "mailboxIds", ...}).
Json seeded(JsonArray mailboxes, JsonArray emails);

}  // namespace keldmarch_test
