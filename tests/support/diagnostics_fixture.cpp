/*
 * Extends the administration fixture with ways to vary what a diagnostics handler sees: the query
 * string, the gateway's settings, the user's rules and the capabilities in the session resource.
 * Each change replaces a whole object or resource, so it belongs before the request that should
 * notice it.
 */
#include "support/diagnostics_fixture.hpp"

#include <boost/json/parse.hpp>

#include "support/gateway_from_env.hpp"
#include "support/run_task.hpp"
#include "support/signed_in.hpp"

namespace keldmarch_test {
namespace km = keldmarch_mail;

km::Answer DiagnosticsFixture::get(Handler handler, const std::string& query) {
    km::Request request;
    request.method = "GET";
    request.path = "/api/diagnostics";
    // With "limit=7" the target becomes "/api/diagnostics?limit=7" while path stays bare; an empty
    // query adds no question mark and leaves request.query untouched.
    request.target = query.empty() ? request.path : request.path + "?" + query;
    if (!query.empty()) request.query = query;
    request.auth = signed_in(app);
    return run_task(handler(*gateway, request));
}

// Changes the gateway alone; the signed-in app keeps its own rules until use_rules is called.
void DiagnosticsFixture::use_state(km::testing_support::EnvVars env, std::vector<std::string> rules,
                                   km::AttachmentLimits limits) {
    auto built = km::testing_support::gateway_from_env(
        client, boost::urls::url(mail.session_url()), "127.0.0.1:0", std::move(rules), limits,
        km::testing_support::fake_env(std::move(env)));
    ASSERT_TRUE(built) << built.error().joined();
    gateway = *built;
}

void DiagnosticsFixture::use_rules(std::vector<std::string> rules) {
    // The app is const, so a new one is made, copying the other fields from the current app before
    // the pointer is replaced.
    app = std::make_shared<const km::App>(
        km::App{km::Credential::password(km::SecretString(user_password)), app->session_url,
                app->login_address, std::move(rules), app->http_client, app->limits});
}

void DiagnosticsFixture::advertise(const std::vector<std::string>& capabilities) {
    // Starting from the default means calls do not add up: a later advertise or withdraw undoes an
    // earlier one.
    Json session = mail.default_session();
    for (const auto& name : capabilities) {
        session.at("capabilities").as_object()[name] = JsonObject{};
        session.at("primaryAccounts").as_object()[name] = FakeMailServer::account_id;
    }
    mail.set_session(std::move(session));
}

void DiagnosticsFixture::withdraw(const std::string& capability) {
    Json session = mail.default_session();
    session.at("capabilities").as_object().erase(capability);
    // Erasing an absent key does nothing, so a capability without a primary account can be
    // withdrawn too.
    session.at("primaryAccounts").as_object().erase(capability);
    mail.set_session(std::move(session));
}

std::vector<km::Json> DiagnosticsFixture::api_requests() const {
    std::vector<km::Json> out;
    // Keeps the order of arrival; a body that is not valid JSON makes the parse throw and fails
    // the test.
    for (const auto& body : api_bodies()) out.push_back(boost::json::parse(body));
    return out;
}

}  // namespace keldmarch_test
