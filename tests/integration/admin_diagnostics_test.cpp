// GET /api/admin/diagnostics against the fake management store: the one
// probe request, the gateway part in each sign-in mode, the admin part in
// its three forms and every mix of refused domain, queue and account
// queries, and no secret of the run anywhere in the answer.
#include "diagnostics/admin_diagnostics.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "support/answers.hpp"
#include "support/diagnostics_fixture.hpp"
#include "support/gateway_from_env.hpp"
#include "support/run_task.hpp"
#include "support/temp_file.hpp"
#include "support/test_ca.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::DiagnosticsFixture;
using keldmarch_test::management_body;
using keldmarch_test::RawAnswer;
using km::Json;
using km::JsonArray;
using km::JsonObject;
using namespace std::chrono_literals;

namespace {

const std::string probe_request = management_body(
    R"([["x:Domain/query",{"limit":50},"dq"],)"
    R"(["x:Domain/get",{"#ids":{"name":"x:Domain/query","path":"/ids","resultOf":"dq"},"properties":["id","name","description"]},"dg"],)"
    R"(["x:QueuedMessage/query",{"calculateTotal":true,"limit":25},"qq"],)"
    R"(["x:QueuedMessage/get",{"#ids":{"name":"x:QueuedMessage/query","path":"/ids","resultOf":"qq"},"properties":["id","createdAt","nextRetry","returnPath","recipients","size","priority"]},"qg"],)"
    R"(["x:Account/query",{"calculateTotal":true,"limit":50},"aq"],)"
    R"(["x:DkimSignature/query",{"limit":25},"kq"],)"
    R"(["x:DkimSignature/get",{"#ids":{"name":"x:DkimSignature/query","path":"/ids","resultOf":"kq"},"properties":["id","domain","selector","algorithm"]},"kg"],)"
    R"(["x:Certificate/query",{"calculateTotal":true,"limit":50},"cq"],)"
    R"(["x:OAuthClient/query",{"calculateTotal":true,"limit":50},"oq"]])");

const std::string probe_failed =
    R"({"authorized":false,"reason":"Management probe could not be executed with the current user-delegated token."})";

std::string normalized(std::string_view text) {
    return km::write_json(boost::json::parse(text));
}

class Snapshot : public DiagnosticsFixture {
  protected:
    Json snapshot() {
        const auto answer = get(km::diagnostics::admin_diagnostics);
        EXPECT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(answer.headers.first("content-type"), "application/json");
        return boost::json::parse(answer.body);
    }
    std::string admin_part() { return km::write_json(snapshot().at("admin")); }
    void seed() {
        store.add_account({{"name", "alice"}, {"domainId", domain_id}});
        store.add_account({{"name", "bob"}, {"domainId", domain_id}});
        store.add_queued({{"createdAt", "2026-01-02T03:04:05Z"},
                          {"nextRetry", "2026-01-02T04:00:00Z"},
                          {"returnPath", "alice@example.test"},
                          {"recipients", JsonObject{{"x@example.net", 1}, {"y@example.net", 2}}},
                          {"size", 2048},
                          {"priority", 0},
                          {"blob", "the message itself"}});
        store.add_queued({{"recipients", JsonArray{"a", "b", "c"}}});
        store.add_queued({});
        store.add_dkim_signature({{"domain", "example.test"},
                                  {"selector", "s2026"},
                                  {"algorithm", "ed25519"},
                                  {"privateKey", "-----BEGIN PRIVATE KEY----- dkim-key-secret"}});
        store.add_certificate({{"privateKey", "certificate-key-secret"}});
        store.add_certificate({{"subject", "mail.example.test"}});
        store.add_oauth_client({{"clientId", "webmail"}, {"secret", "oauth-client-secret"}});
    }
};

TEST_F(Snapshot, AuthorizedUserSeesEveryProbeFromOneRequest) {
    seed();
    const auto answer = get(km::diagnostics::admin_diagnostics);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(api_bodies(), std::vector<std::string>{probe_request});
    EXPECT_EQ(answer.body, normalized(R"({
        "admin": {
          "accountsTotal": 2, "authorized": true, "certificatesTotal": 2,
          "dkimSignatures": [{"algorithm": "ed25519", "domain": "example.test", "id": "K1",
                              "selector": "s2026"}],
          "domains": [{"description": "The organization", "id": "D1", "name": "Example.Test"}],
          "oauthClientsTotal": 1,
          "permissions": {"accounts": true, "domains": true, "queue": true},
          "queue": {"total": 3, "messages": [
            {"createdAt": "2026-01-02T03:04:05Z", "id": "Q1", "nextRetry": "2026-01-02T04:00:00Z",
             "priority": 0, "recipientCount": 2, "returnPath": "alice@example.test", "size": 2048},
            {"createdAt": null, "id": "Q2", "nextRetry": null, "priority": null,
             "recipientCount": 3, "returnPath": null, "size": null},
            {"createdAt": null, "id": "Q3", "nextRetry": null, "priority": null,
             "recipientCount": 0, "returnPath": null, "size": null}]}
        },
        "gateway": {
          "activeSessions": 0, "allowAttachmentDownloads": true, "allowedRecipientsCount": 1,
          "attachmentLimits": {"maxCount": 10, "maxEachBytes": 10485760,
                               "maxTotalBytes": 26214400},
          "jmapOrigin": ")" + mail.base_url() +
                                      R"(",
          "maxSessions": 96, "mode": "yes", "oauthScopes": null,
          "organizationDomain": "example.test", "organizationName": "Keldmarch Mail",
          "publicOrigin": "http://127.0.0.1:0", "sendingPolicy": "restricted-allowlist",
          "sessionCapabilities": ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail",
                                  "urn:ietf:params:jmap:submission"],
          "sessionTimeoutMinutes": 20
        }})"));
    for (const auto* secret : {"dkim-key-secret", "certificate-key-secret", "oauth-client-secret",
                               "the message itself", "user-pw"})
        EXPECT_EQ(answer.body.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(audit_since_mark().empty());
}

TEST_F(Snapshot, EveryMixOfRefusedDomainQueueAndAccountQueries) {
    seed();
    struct Group {
        std::vector<std::string> methods;
    };
    const Group domains{{"x:Domain/query", "x:Domain/get"}};
    const Group queue{{"x:QueuedMessage/query", "x:QueuedMessage/get"}};
    const Group accounts{{"x:Account/query"}};
    for (int mask = 0; mask < 8; ++mask) {
        const bool domains_refused = mask & 1, queue_refused = mask & 2,
                   accounts_refused = mask & 4;
        SCOPED_TRACE(mask);
        for (const auto* group : {&domains, &queue, &accounts})
            for (const auto& m : group->methods) store.allow(m);
        if (domains_refused)
            for (const auto& m : domains.methods) store.refuse(m);
        if (queue_refused)
            for (const auto& m : queue.methods) store.refuse(m);
        if (accounts_refused)
            for (const auto& m : accounts.methods) store.refuse(m);

        const Json admin = snapshot().at("admin");
        if (mask == 7) {
            EXPECT_EQ(
                km::write_json(admin),
                R"({"authorized":false,"reason":"Delegated session lacks Stalwart administrative permission (forbidden). Standard mail tokens only carry mail scope."})");
            continue;
        }
        EXPECT_EQ(admin.at("authorized"), true);
        EXPECT_EQ(admin.at("permissions"), (JsonObject{{"accounts", !accounts_refused},
                                                       {"domains", !domains_refused},
                                                       {"queue", !queue_refused}}));
        EXPECT_EQ(admin.at("domains").as_array().size(), domains_refused ? 0u : 1u);
        EXPECT_EQ(admin.at("queue").at("messages").as_array().size(), queue_refused ? 0u : 3u);
        EXPECT_EQ(admin.at("queue").at("total"), queue_refused ? 0 : 3);
        EXPECT_EQ(admin.at("accountsTotal"), accounts_refused ? Json(nullptr) : Json(2));
        // The probes that no mix refuses.
        EXPECT_EQ(admin.at("dkimSignatures").as_array().size(), 1u);
        EXPECT_EQ(admin.at("certificatesTotal"), 2);
        EXPECT_EQ(admin.at("oauthClientsTotal"), 1);
    }
    EXPECT_TRUE(audit_since_mark().empty());
}

TEST_F(Snapshot, TheRefusalOfTheDomainQueryInWords) {
    // An ordinary mailbox user: everything refused.
    store.refuse_all("forbidden");
    store.refuse("x:Domain/query", "forbidden", "Insufficient permissions");
    EXPECT_EQ(
        admin_part(),
        R"({"authorized":false,"reason":"Stalwart denied management query (forbidden): Insufficient permissions"})");

    store.refuse("x:Domain/query", "accountNotFound");
    store.refuse("x:Account/query", "forbidden", "the account query's words are not used");
    EXPECT_EQ(
        admin_part(),
        R"({"authorized":false,"reason":"Delegated session lacks Stalwart administrative permission (accountNotFound). Standard mail tokens only carry mail scope."})");

    // No "type": named "error".
    mail.on_method_responses("x:Domain/query", [](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"error", JsonObject{{"type", 5}}, id}};
    });
    EXPECT_EQ(
        admin_part(),
        R"({"authorized":false,"reason":"Delegated session lacks Stalwart administrative permission (error). Standard mail tokens only carry mail scope."})");

    // A probe that is missing is no refusal: the snapshot is authorized, empty.
    mail.on_method_responses("x:Domain/query",
                             [](const Json&, const std::string&) { return JsonArray{}; });
    const Json admin = boost::json::parse(admin_part());
    EXPECT_EQ(admin.at("authorized"), true);
    EXPECT_EQ(admin.at("permissions"),
              (JsonObject{{"accounts", false}, {"domains", true}, {"queue", false}}));
    EXPECT_EQ(admin.at("domains"), JsonArray{});
    EXPECT_EQ(admin.at("dkimSignatures"), JsonArray{});
    EXPECT_EQ(admin.at("certificatesTotal"), nullptr);
    EXPECT_EQ(admin.at("queue"), (JsonObject{{"messages", JsonArray{}}, {"total", 0}}));
    EXPECT_TRUE(audit_since_mark().empty());
}

TEST_F(Snapshot, AFailedProbeRequestIsPartOfTheAnswerAndNotAudited) {
    for (const std::string& body :
         {std::string("403"), std::string("not json"), std::string(R"({"methodResponses":{}})")}) {
        RawAnswer raw;
        raw.status = body == "403" ? 403 : 200;
        raw.body = body == "403" ? R"({"type":"forbidden"})" : body;
        SCOPED_TRACE(body);
        mail.answer("/jmap/api", raw);
        const Json answer = snapshot();
        EXPECT_EQ(km::write_json(answer.at("admin")), probe_failed);
        EXPECT_EQ(answer.at("gateway").at("mode"), "yes");
    }
    mail.fault("/jmap/api", {keldmarch_test::Fault::Kind::Cut});
    EXPECT_EQ(admin_part(), probe_failed);
    EXPECT_TRUE(audit_since_mark().empty());

    // Without a session there is no snapshot at all.
    mail.set_session_status(503);
    const auto failed = get(km::diagnostics::admin_diagnostics);
    EXPECT_EQ(failed.status, 502u);
    EXPECT_EQ(failed.body, keldmarch_test::backend_error);
    EXPECT_EQ(audit_since_mark(), std::vector<std::string>{"jmap.upstream/error/JMAP call failed"});
}

TEST_F(Snapshot, GatewayPartFollowsTheConfiguration) {
    km::AttachmentLimits limits{3, 1000, 5000};
    use_state({{"MAIL_ORG_DOMAIN", "example.test"},
               {"MAIL_SESSION_MINUTES", "45"},
               {"MAIL_ORG_NAME", "Harbour Office"},
               {"MAIL_ALLOW_ATTACHMENT_DOWNLOADS", "false"}},
              {"*@example.test", "ops@example.net"}, limits);
    // Two live sessions and one that has ended.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(gateway->issue({}, app, 28'800));
    km::Headers browser;
    const auto cookie = gateway->issue({}, app, 28'800);
    ASSERT_TRUE(cookie);
    browser.add("Cookie", cookie->substr(0, cookie->find(';')));
    EXPECT_TRUE(gateway->forget(browser));
    mail.set_session([&] {
        Json s = mail.default_session();
        s.at("capabilities").as_object()["urn:ietf:params:jmap:principals"] = JsonObject{};
        s.at("capabilities").as_object()["https://cyrusimap.org/ns/jmap/sieve"] = JsonObject{};
        return s;
    }());
    Json gw = snapshot().at("gateway");
    EXPECT_EQ(gw.at("activeSessions"), 3);
    EXPECT_EQ(gw.at("maxSessions"), 96);
    EXPECT_EQ(gw.at("allowAttachmentDownloads"), false);
    EXPECT_EQ(gw.at("allowedRecipientsCount"), 2);
    EXPECT_EQ(gw.at("sendingPolicy"), "restricted-allowlist");
    EXPECT_EQ(gw.at("attachmentLimits"),
              (JsonObject{{"maxCount", 3}, {"maxEachBytes", 1000}, {"maxTotalBytes", 5000}}));
    EXPECT_EQ(gw.at("organizationName"), "Harbour Office");
    EXPECT_EQ(gw.at("sessionTimeoutMinutes"), 45);
    EXPECT_EQ(gw.at("mode"), "yes");
    EXPECT_EQ(gw.at("sessionCapabilities"),
              (JsonArray{"https://cyrusimap.org/ns/jmap/sieve", "urn:ietf:params:jmap:core",
                         "urn:ietf:params:jmap:mail", "urn:ietf:params:jmap:principals",
                         "urn:ietf:params:jmap:submission"}));

    use_state({{"MAIL_ORG_DOMAIN", "example.test"}, {"MAIL_SESSION_MINUTES", "20"}},
              {"ops@example.net", "*"});
    gw = snapshot().at("gateway");
    EXPECT_EQ(gw.at("sendingPolicy"), "all-external-permitted");
    EXPECT_EQ(gw.at("allowedRecipientsCount"), 2);
    EXPECT_EQ(gw.at("sessionTimeoutMinutes"), 20);
    EXPECT_EQ(gw.at("activeSessions"), 0);

    use_fixed_lab();
    gw = snapshot().at("gateway");
    EXPECT_EQ(gw.at("mode"), "no");
    EXPECT_EQ(gw.at("organizationDomain"), nullptr);
    EXPECT_EQ(gw.at("oauthScopes"), nullptr);
    EXPECT_EQ(gw.at("activeSessions"), 1);
}

TEST(SnapshotOrigin, JmapOriginIsSchemeHostAndAPortThatIsNotTheDefault) {
    // The gateway part needs a session, not a reachable server: built here
    // from the URL alone.
    struct Case {
        std::string url, origin;
    };
    for (const auto& c : std::vector<Case>{
             {"http://127.0.0.1:8080/jmap/session", "http://127.0.0.1:8080"},
             {"https://Mail.Example.TEST/jmap/session?x=1", "https://mail.example.test"},
             {"https://mail.example.test:443/jmap", "https://mail.example.test"},
             {"https://user:pw@mail.example.test:8443/.well-known/jmap",
              "https://mail.example.test:8443"},
             {"http://mail.example.test:80/", "http://mail.example.test"},
             {"http://[::1]:8080/jmap", "http://[::1]:8080"},
         }) {
        auto state = km::testing_support::gateway_from_env(
            nullptr, boost::urls::url(c.url), "127.0.0.1:8081", {}, {},
            km::testing_support::fake_env({{"MAIL_ORG_DOMAIN", "example.test"}}));
        ASSERT_TRUE(state) << state.error().joined();
        km::Session session;
        EXPECT_EQ(km::diagnostics::gateway_posture(**state, session).at("jmapOrigin"),
                  Json(c.origin))
            << c.url;
    }
}

// Production mode: single sign-on, a bearer token, the HTTPS mail server.
class ProductionSnapshot : public testing::Test {
  protected:
    static void SetUpTestSuite() { ca = new keldmarch_test::TestCa(); }
    static void TearDownTestSuite() {
        delete ca;
        ca = nullptr;
    }
    void SetUp() override {
        mail.start();
        store.add_domain("example.test");
        store.install(mail);
        secret_file = keldmarch_test::unique_temp_path("snapshot_client_secret");
        std::ofstream(secret_file) << client_secret;
        auto client = km::UpstreamClient::create({2000ms, ca->ca_pem()});
        ASSERT_TRUE(client) << client.error().joined();
        auto built = km::testing_support::gateway_from_env(
            *client, boost::urls::url(mail.session_url()), "127.0.0.1:8081", {"*@example.test"}, {},
            km::testing_support::fake_env(
                {{"MAIL_PUBLIC_ORIGIN", "https://mail.example.test"},
                 {"MAIL_ORG_DOMAIN", "example.test"},
                 {"MAIL_OAUTH_ISSUER", mail.base_url() + "/"},
                 {"MAIL_OAUTH_CLIENT_ID", "webmail-gateway"},
                 {"MAIL_OAUTH_SCOPES", "openid urn:ietf:params:oauth:scope:mail"},
                 {"MAIL_OAUTH_SECRET_FILE", secret_file.string()}}));
        ASSERT_TRUE(built) << built.error().joined();
        gateway = *built;
        app = std::make_shared<const km::App>(
            km::App{km::Credential::bearer(km::SecretString(access_token)),
                    boost::urls::url(mail.session_url()),
                    "user@example.test",
                    {"*@example.test"},
                    *client,
                    {}});
    }
    void TearDown() override { std::filesystem::remove(secret_file); }

    static inline keldmarch_test::TestCa* ca = nullptr;
    const std::string client_secret = "Client-Secret-Of-The-Gateway-7";
    const std::string access_token = "Access-Token-Of-The-User-9";
    keldmarch_test::FakeManagementStore store;
    keldmarch_test::FakeMailServer mail{*ca};
    std::filesystem::path secret_file;
    std::shared_ptr<km::tenant::Gateway> gateway;  // after the server: its client goes first
    std::shared_ptr<const km::App> app;
};

TEST_F(ProductionSnapshot, ShowsTheSignOnPostureAndNoSecretOfTheRun) {
    // The user's own cookie session, as the boundary would find it.
    const auto cookie = gateway->issue({}, app, 3600);
    ASSERT_TRUE(cookie);
    km::Headers browser;
    browser.add("Cookie", cookie->substr(0, cookie->find(';')));
    const auto auth = gateway->authenticate(browser);
    ASSERT_TRUE(auth);

    km::Request request;
    request.method = "GET";
    request.target = request.path = "/api/admin/diagnostics";
    request.headers = browser;
    request.auth = std::make_shared<const km::tenant::AuthenticatedSession>(*auth);
    const auto answer =
        keldmarch_test::run_task(km::diagnostics::admin_diagnostics(*gateway, request));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const Json gw = boost::json::parse(answer.body).at("gateway");
    EXPECT_EQ(gw.at("mode"), "oauth");
    EXPECT_EQ(gw.at("oauthScopes"), "openid urn:ietf:params:oauth:scope:mail");
    EXPECT_EQ(gw.at("publicOrigin"), "https://mail.example.test");
    EXPECT_EQ(gw.at("jmapOrigin"), Json(mail.base_url()));
    EXPECT_EQ(gw.at("organizationDomain"), "example.test");
    EXPECT_EQ(gw.at("activeSessions"), 1);
    EXPECT_EQ(boost::json::parse(answer.body).at("admin").at("authorized"), true);
    const auto sent = mail.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + access_token);

    const std::string session_id = cookie->substr(cookie->find('=') + 1, 32);
    for (const auto& secret :
         {client_secret, access_token, gateway->gateway_csrf, auth->csrf_token, session_id}) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(answer.body.find(secret), std::string::npos) << secret;
        for (const auto& [name, value] : answer.headers)
            EXPECT_EQ(value.find(secret), std::string::npos) << secret << " in " << name;
    }
}

}  // namespace
