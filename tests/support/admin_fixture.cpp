/*
 * Stands up a fake mail server, builds an HTTP client, a gateway and a signed-in app around it,
 * and calls administration handlers as plain functions. The gateway and the app are separate
 * shared pointers that get and post read at the moment of the call, so a test replaces the gateway
 * first and sends its request afterwards. What a handler did is then read from the server's
 * request log and from the audit records after the last mark.
 */
#include "support/admin_fixture.hpp"

#include <unistd.h>

#include <fstream>

#include "core/audit.hpp"
#include "support/gateway_from_env.hpp"
#include "support/run_task.hpp"
#include "support/signed_in.hpp"

namespace keldmarch_test {
namespace km = keldmarch_mail;
using namespace std::chrono_literals;

void AdminFixture::SetUp() {
    mail.start();
    domain_id = store.add_domain("Example.Test", "The organization");
    store.install(mail);
    auto created = km::UpstreamClient::create({2000ms, std::nullopt});
    ASSERT_TRUE(created);
    client = *created;
    // Needs client to be set already, since the gateway is built around it.
    use_gateway({{"MAIL_ORG_DOMAIN", "example.test"}});
    app = std::make_shared<const km::App>(
        km::App{km::Credential::password(km::SecretString(user_password)),
                boost::urls::url(mail.session_url()),
                "user@example.test",
                {"*@example.test"},
                client,
                {}});
    // Marked last, so records written during the setup above stay out of audit_since_mark.
    mark_audit();
}

void AdminFixture::TearDown() {
    // The path is empty unless use_fixed_lab ran, so other tests remove nothing.
    if (!password_file_.empty()) std::filesystem::remove(password_file_);
}

void AdminFixture::use_fixed_lab() {
    // The process id keeps test processes running side by side from sharing one password file.
    password_file_ = std::filesystem::temp_directory_path() /
                     ("keldmarch-admin-fixture-" + std::to_string(::getpid()));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the gateway is built from its path.
    std::ofstream(password_file_) << user_password << "\n";
    use_gateway({{"MAIL_FIXED_PILOT", "1"},
                 {"MAIL_EMAIL", "user@example.test"},
                 {"MAIL_PASSWORD_FILE", password_file_.string()}});
}

void AdminFixture::use_gateway(km::testing_support::EnvVars env) {
    auto built = km::testing_support::gateway_from_env(
        client, boost::urls::url(mail.session_url()), "127.0.0.1:0", {"*@example.test"}, {},
        km::testing_support::fake_env(std::move(env)));
    ASSERT_TRUE(built) << built.error().joined();
    gateway = *built;
}

km::Answer AdminFixture::get(Handler handler) {
    km::Request request;
    request.method = "GET";
    request.target = request.path = "/api/admin";
    request.auth = signed_in(app);
    return run_task(handler(*gateway, request));
}

km::Answer AdminFixture::post(Handler handler, std::string body, std::string content_type) {
    km::Request request;
    request.method = "POST";
    request.target = request.path = "/api/admin";
    request.headers.add("Content-Type", std::move(content_type));
    request.body = std::move(body);
    request.auth = signed_in(app);
    auto answer = run_task(handler(*gateway, request));
    // The handler takes the request by reference, so this is read after the task has run, to show
    // what it moved out or wiped.
    left_body = request.body;
    return answer;
}

std::vector<std::string> AdminFixture::api_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : mail.requests())
        if (r.path == "/jmap/api") out.push_back(r.body);
    return out;
}

void AdminFixture::mark_audit() {
    audit_.set();
}

std::vector<std::string> AdminFixture::audit_since_mark() const {
    return audit_.since();
}

// Pastes calls in as raw JSON, so it must be a complete array: "[]" gives a body starting
// {"methodCalls":[],"using":.
std::string management_body(const std::string& calls) {
    return R"({"methodCalls":)" + calls +
           R"(,"using":["urn:ietf:params:jmap:core","urn:stalwart:jmap"]})";
}

}  // namespace keldmarch_test
