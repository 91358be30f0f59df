// The passwords of account creation and password reset, seen from outside
// the real gateway binary run with MAIL_DEBUG=1: each one reaches the mail
// server in the body of its x:Account/set call and nowhere else, never in
// standard error (audit records, debug cause chains) nor in any answer,
// whatever the outcome, even when the mail server echoes it back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "support/fake_management_store.hpp"
#include "support/gateway_harness.hpp"
#include "support/gateway_process.hpp"
#include "support/secret_search.hpp"

using keldmarch_mail::Json;
using keldmarch_mail::JsonArray;
using keldmarch_mail::JsonObject;
using keldmarch_test::base64;
using keldmarch_test::FakeMailServer;
using keldmarch_test::FakeManagementStore;
using keldmarch_test::GatewayProcess;
using keldmarch_test::HttpAnswer;
using keldmarch_test::whole;
using namespace std::chrono_literals;

namespace {

// Kept apart from the passwords the test submits: this one signs the gateway in to the mail server
// and must turn up in no request body.
const std::string own_password = "Own-Mailbox-Secret-0";

// Runs the gateway as a child process against a fake mail server and keeps every answer it gives,
// so that a test can search all output at its end.
class AdminSecrets : public testing::Test {
  protected:
    void SetUp() override {
        mail.start();
        store.add_domain("example.test");
        store.add_account({{"name", "alice"}});
        // Occupies a name in the domain, so that creating "taken" later runs into a conflict.
        store.add_account({{"name", "taken"}, {"domainId", "D1"}});
        store.install(mail);
        // The process id in the name keeps test processes that run at the same time from sharing
        // one file.
        password_file = std::filesystem::temp_directory_path() /
                        ("keldmarch-admin-pw-" + std::to_string(::getpid()));
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the gateway starts. The newline is not part of the password: the Basic credential
        // checked at the end of the test is built without it.
        std::ofstream(password_file) << own_password << "\n";
        port = keldmarch_test::free_port();
        // The process is held in an optional because it can start only once the port, the mail
        // server's address and the password file exist.
        gateway.emplace(keldmarch_test::ProcessEnv{{"MAIL_WEB_PORT", std::to_string(port)},
                                                   {"MAIL_ALLOWED_TO", "*@example.test"},
                                                   {"MAIL_JMAP", mail.session_url()},
                                                   {"MAIL_FIXED_PILOT", "1"},
                                                   {"MAIL_EMAIL", "user@example.test"},
                                                   {"MAIL_PASSWORD_FILE", password_file.string()},
                                                   {"MAIL_DEBUG", "1"}});
        ASSERT_TRUE(gateway->stdout_line()) << gateway->stderr_text();
        const auto session = send("GET", "/api/session", "");
        ASSERT_EQ(session.status, 200) << session.body;
        // The session request is a GET, which send() builds without the token, so it works while
        // csrf is still empty. Every POST after it needs this value.
        csrf = std::string(boost::json::parse(session.body).at("csrf").as_string());
    }
    void TearDown() override { std::filesystem::remove(password_file); }

    // Writes the HTTP request by hand, so the test controls each header and can send bodies that
    // are not valid JSON or carry another content type.
    HttpAnswer send(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& content_type = "application/json") {
        const std::string host = "127.0.0.1:" + std::to_string(port);
        std::string raw = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
        // The Origin repeats the Host of the same request and the token comes from the session, so
        // a POST gets past those checks and its status reflects the body or the mail server's
        // answer.
        if (method == "POST") {
            raw += "Origin: http://" + host + "\r\nx-mail-csrf: " + csrf +
                   "\r\nContent-Type: " + content_type +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        raw += "Connection: close\r\n\r\n" + body;
        auto answer = keldmarch_test::raw_exchange(port, raw);
        // Recorded here rather than in the tests, so the final search also covers the session
        // answer from SetUp and answers of which a test reads just the status.
        answers.push_back(whole(answer));
        return answer;
    }
    HttpAnswer create(const std::string& username, const std::string& password) {
        return send(
            "POST", "/api/admin/accounts",
            keldmarch_mail::write_json(JsonObject{{"username", username}, {"password", password}}));
    }
    // The account is fixed to A1, the first one seeded. The role can be replaced so that a valid
    // password can travel with a role the gateway refuses.
    HttpAnswer reset(const std::string& password, const std::string& role = "User") {
        return send("POST", "/api/admin/accounts/update",
                    keldmarch_mail::write_json(
                        JsonObject{{"id", "A1"}, {"new_password", password}, {"role", role}}));
    }
    // The mail server's set calls answer with the password in their words.
    void echo_on_set(Json arguments) {
        // The answer is captured by value because the handler runs later, when the gateway calls.
        // It stands in for the store's own handler until store.install() is called again.
        mail.on_method("x:Account/set",
                       [arguments](const Json&, const std::string&) { return arguments; });
    }

    // Members are destroyed in reverse order, so the gateway process goes before the mail server
    // it talks to, and that one before the store.
    FakeManagementStore store;
    FakeMailServer mail;
    std::filesystem::path password_file;
    std::uint16_t port = 0;
    std::optional<GatewayProcess> gateway;
    std::string csrf;
    std::vector<std::string> answers;
};

// Each password is a distinct text used for a single call, so one found in the output points to
// the case that leaked it, and its count in the mail server's requests can be checked exactly.
TEST_F(AdminSecrets, PasswordsGoOnlyToTheMailServerInTheSetBody) {
    // Pairs a password with whether its case gets as far as the mail server; the loop at the end
    // turns this into an expected count of one or zero.
    struct Sent {
        std::string password;
        bool reaches_mail_server;
    };
    std::vector<Sent> used;
    // Notes the password and hands it back, so it can be wrapped around the value inside a call
    // and no password sent is left out of the final search.
    auto use = [&](std::string password, bool sent) {
        used.push_back({password, sent});
        return password;
    };

    // Account creation: created, refused with the password echoed, a failed
    // answer, a name already taken, a failing input check, and bodies the
    // decoder refuses.
    EXPECT_EQ(create("bob", use("Create-Secret-Alpha-1", true)).status, 200);
    const std::string bravo = use("Create-Secret-Bravo-2", true);
    // The refusal text carries the password, so both the 403 answer and the logged cause are made
    // from words that contain it.
    store.refuse("x:Account/set", "forbidden", "will not store secret " + bravo);
    EXPECT_EQ(create("carol", bravo).status, 403);
    store.allow("x:Account/set");
    const std::string charlie = use("Create-Secret-Charlie-3", true);
    // The set call is answered under the name of another method, which the gateway reports as 502.
    // The secret sits in the arguments of that unexpected answer.
    mail.on_method_responses("x:Account/set", [charlie](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"x:Account/get", JsonObject{{"secret", charlie}}, id}};
    });
    EXPECT_EQ(create("dave", charlie).status, 502);
    // Puts the store's handlers back in place of the scripted one, as the next case needs the
    // store to find the name clash itself.
    store.install(mail);
    // The clash is found by the mail server, not by the gateway, so this password does travel in a
    // set call although the creation fails.
    EXPECT_EQ(create("taken", use("Create-Secret-Delta-4", true)).status, 409);
    EXPECT_EQ(create("erin", use("Sh0rt-7", false)).status, 400);
    // The closing brace is missing, so parsing fails after the password has been read, and the
    // parse error must not quote it.
    EXPECT_EQ(send("POST", "/api/admin/accounts",
                   R"({"username":"f","password":")" + use("Malformed-Secret-5", false) + R"(")")
                  .status,
              400);
    // The key appears twice with different values. Both are recorded, since an error could quote
    // either.
    EXPECT_EQ(send("POST", "/api/admin/accounts",
                   R"({"username":"f","password":")" + use("Repeated-Secret-6", false) +
                       R"(","password":")" + use("Repeated-Secret-7", false) + R"("})")
                  .status,
              400);
    // The body is valid JSON; the content type alone leads to the 415.
    EXPECT_EQ(send("POST", "/api/admin/accounts",
                   R"({"username":"f","password":")" + use("Plain-Secret-8", false) + R"("})",
                   "text/plain")
                  .status,
              415);

    // Password reset: done, refused with the password echoed, rejected and
    // unconfirmed with the password in the server's words, a bad role.
    EXPECT_EQ(reset(use("Reset-Secret-Echo-1", true)).status, 200);
    // Shows that the reset took effect in the store, so the 200 was not merely a polite answer.
    EXPECT_EQ(store.password_of("A1"), "Reset-Secret-Echo-1");
    const std::string foxtrot = use("Reset-Secret-Foxtrot-2", true);
    store.refuse("x:Account/set", "forbidden", "no " + foxtrot);
    EXPECT_EQ(reset(foxtrot).status, 403);
    store.allow("x:Account/set");
    const std::string golf = use("Reset-Secret-Golf-3", true);
    // Here the set call itself succeeds but lists A1 under notUpdated. This ends in 502, unlike
    // the "forbidden" refusal above, which ends in 403.
    echo_on_set(JsonObject{
        {"notUpdated",
         JsonObject{{"A1", JsonObject{{"type", "invalidProperties"}, {"description", golf}}}}}});
    EXPECT_EQ(reset(golf).status, 502);
    const std::string hotel = use("Reset-Secret-Hotel-4", true);
    // The answer names A1 neither as updated nor as refused, so the gateway cannot confirm the
    // reset and reports 502.
    echo_on_set(JsonObject{{"echo", hotel}});
    EXPECT_EQ(reset(hotel).status, 502);
    store.install(mail);
    EXPECT_EQ(reset(use("Reset-Secret-India-5", false), "root").status, 400);
    // The password is well formed, but "enabled" is a text instead of a boolean, so the whole body
    // is refused and nothing is sent.
    EXPECT_EQ(send("POST", "/api/admin/accounts/update",
                   R"({"id":"A1","new_password":")" + use("Reset-Secret-Juliet-6", false) +
                       R"(","enabled":"yes"})")
                  .status,
              400);

    // The account list hands out the audit records as well.
    EXPECT_EQ(send("GET", "/api/admin/accounts", "").status, 200);

    // Every mail-server failure above went to standard error in full.
    ASSERT_TRUE(gateway->wait_for(
        [](const std::string&, const std::string& err) {
            // Standard error arrives on its own schedule. Without this wait the search below could
            // pass just because the text had not come through yet.
            return keldmarch_test::count_of(err, "JMAP error: ") >= 3;
        },
        5s))
        << gateway->stderr_text();
    const std::string err = gateway->stderr_text();
    // These two finds prove that the audit record and the error cause were really written; without
    // them, finding no password in the log would say little.
    EXPECT_NE(err.find("\"admin.account_create\""), std::string::npos);
    EXPECT_NE(err.find("account update rejected"), std::string::npos);

    const auto upstream = mail.requests();
    used.push_back({own_password, false});
    for (const auto& [password, reaches] : used) {
        EXPECT_EQ(err.find(password), std::string::npos) << password << " on standard error";
        for (const auto& answer : answers)
            EXPECT_EQ(answer.find(password), std::string::npos) << password << " in " << answer;
        std::size_t bodies = 0;
        for (const auto& r : upstream) {
            // Header values are searched too. The user's own password passes this check because it
            // appears there in base64, not as plain text.
            for (const auto& [name, value] : r.headers)
                EXPECT_EQ(value.find(password), std::string::npos) << password << " in " << name;
            if (r.body.find(password) == std::string::npos) continue;
            // Counts requests, not occurrences: a password sent twice in separate calls would give
            // 2 and fail, so this also rules out a repeated set call.
            ++bodies;
            EXPECT_NE(r.body.find(R"(["x:Account/set",)"), std::string::npos) << r.body;
        }
        // For example, "Create-Secret-Bravo-2" is expected in one body even though its creation
        // was refused, and "Sh0rt-7" in none.
        EXPECT_EQ(bodies, reaches ? 1u : 0u) << password;
    }
    // The user's own password travels only as the Basic credential.
    const std::string basic = base64("user@example.test:" + own_password);
    // Base64 can be reversed by anyone, and the plain text search above would miss it, so the
    // encoded credential is looked for separately.
    EXPECT_EQ(err.find(basic), std::string::npos);
    for (const auto& answer : answers) EXPECT_EQ(answer.find(basic), std::string::npos);
    // This holds for each request the mail server received, whichever administration call caused
    // it.
    for (const auto& r : upstream) EXPECT_EQ(r.header("Authorization"), "Basic " + basic);
}

}  // namespace
