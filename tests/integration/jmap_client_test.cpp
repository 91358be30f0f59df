#include <gtest/gtest.h>

#include <boost/json/memory_resource.hpp>
#include <cstring>
#include <functional>
#include <new>

#include "core/jmap/app.hpp"
#include "support/fake_mail_server.hpp"
#include "support/run_task.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::FakeMailServer;
using keldmarch_test::RawAnswer;
using keldmarch_test::run_task;
using km::Json;
using km::JsonArray;
using km::JsonObject;
using namespace std::chrono_literals;

namespace {

// A client per App: it goes (closing its connections) before the fake stops.
std::shared_ptr<km::UpstreamClient> shared_client() {
    return *km::UpstreamClient::create({2000ms, std::nullopt});
}

std::shared_ptr<km::App> make_app(
    const std::string& session_url,
    km::Credential credential = km::Credential::password(km::SecretString("pw")),
    std::string login = "user@example.test") {
    return std::make_shared<km::App>(km::App{std::move(credential),
                                             boost::urls::url(session_url),
                                             std::move(login),
                                             {},
                                             shared_client(),
                                             {}});
}

class JmapClient : public testing::Test {
  protected:
    void SetUp() override { server.start(); }
    km::Result<km::Session> session() { return run_task(app->session()); }

    FakeMailServer server;
    std::shared_ptr<km::App> app = make_app("http://127.0.0.1:1/unused");
    void use_server() { app = make_app(server.session_url()); }
};

struct SessionCase {
    const char* name;
    std::function<void(JsonObject& resource, const std::string& base)> change;
    const char* error;  // nullptr: accepted
    std::function<void(const km::Session&, const std::string& base)> check = nullptr;
};

class SessionResource : public JmapClient, public testing::WithParamInterface<SessionCase> {};

TEST_P(SessionResource, IsValidatedInOrder) {
    use_server();
    JsonObject resource = server.default_session().as_object();
    GetParam().change(resource, server.base_url());
    server.set_session(resource);
    auto s = session();
    if (GetParam().error) {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), GetParam().error);
    } else {
        ASSERT_TRUE(s) << s.error().joined();
        if (GetParam().check) GetParam().check(*s, server.base_url());
    }
}

const std::string other_port = "http://127.0.0.1:1";

INSTANTIATE_TEST_SUITE_P(
    Table, SessionResource,
    testing::Values(
        SessionCase{"Default", [](auto&, auto&) {}, nullptr,
                    [](const km::Session& s, const std::string& base) {
                        EXPECT_EQ(s.api_url.buffer(), base + "/jmap/api");
                        EXPECT_EQ(s.upload_url.buffer(), base + "/jmap/upload/acc1");
                        EXPECT_EQ(s.account_id, "acc1");
                        EXPECT_EQ(s.username, "user@example.test");
                        EXPECT_EQ(s.download_template,
                                  base + "/jmap/download/{accountId}/{blobId}/{name}?type={type}");
                        EXPECT_EQ(s.capabilities,
                                  (std::vector<std::string>{"urn:ietf:params:jmap:core",
                                                            "urn:ietf:params:jmap:mail",
                                                            "urn:ietf:params:jmap:submission"}));
                    }},
        SessionCase{"RelativeApiUrl", [](auto& r, auto&) { r["apiUrl"] = "/other/api"; }, nullptr,
                    [](const km::Session& s, const std::string& base) {
                        EXPECT_EQ(s.api_url.buffer(), base + "/other/api");
                    }},
        SessionCase{"ApiUrlOtherPort",
                    [](auto& r, auto&) { r["apiUrl"] = other_port + "/jmap/api"; },
                    "unexpected JMAP API origin"},
        SessionCase{
            "ApiUrlOtherScheme",
            [](auto& r, auto& base) { r["apiUrl"] = "https" + base.substr(4) + "/jmap/api"; },
            "unexpected JMAP API origin"},
        SessionCase{"ApiUrlOtherHost",
                    [](auto& r, auto&) { r["apiUrl"] = "http://mail.example/jmap/api"; },
                    "unexpected JMAP API origin"},
        SessionCase{
            "ApiUrlWithUser",
            [](auto& r, auto& base) { r["apiUrl"] = "http://u@" + base.substr(7) + "/jmap/api"; },
            "unexpected JMAP API origin"},
        SessionCase{
            "ApiUrlWithPasswordAlone",
            [](auto& r, auto& base) { r["apiUrl"] = "http://:pw@" + base.substr(7) + "/jmap/api"; },
            "unexpected JMAP API origin"},
        SessionCase{"ApiUrlWithBlankAndUmlautEncoded",
                    [](auto& r, auto&) { r["apiUrl"] = "/jmap/api?v=a b&\xC3\xBC"; }, nullptr,
                    [](const km::Session& s, const std::string& base) {
                        EXPECT_EQ(s.api_url.buffer(), base + "/jmap/api?v=a%20b&%C3%BC");
                    }},
        SessionCase{"ApiUrlNotParsable", [](auto& r, auto&) { r["apiUrl"] = "http://[bad/"; },
                    "invalid URL: mismatch"},
        SessionCase{"ApiUrlNotString", [](auto& r, auto&) { r["apiUrl"] = 5; }, "missing apiUrl"},
        SessionCase{"NeitherApiNorUploadUrl",
                    [](auto& r, auto&) {
                        r.erase("apiUrl");
                        r.erase("uploadUrl");
                    },
                    "missing apiUrl"},
        SessionCase{"MailAccountNumber",
                    [](auto& r, auto&) {
                        r["primaryAccounts"].as_object()["urn:ietf:params:jmap:mail"] = 1;
                    },
                    "missing mail account"},
        SessionCase{"MailAccountNull",
                    [](auto& r, auto&) {
                        r["primaryAccounts"].as_object()["urn:ietf:params:jmap:mail"] = nullptr;
                    },
                    "missing mail account"},
        SessionCase{"PrimaryAccountsNotObject",
                    [](auto& r, auto&) { r["primaryAccounts"] = JsonArray{"acc1"}; },
                    "missing mail account"},
        SessionCase{"EmptyAccountId",
                    [](auto& r, auto&) {
                        r["primaryAccounts"].as_object()["urn:ietf:params:jmap:mail"] = "";
                    },
                    nullptr,
                    [](const km::Session& s, const std::string& base) {
                        EXPECT_EQ(s.account_id, "");
                        EXPECT_EQ(s.upload_url.buffer(), base + "/jmap/upload/");
                    }},
        SessionCase{"NonStringPrimaryAccountsLeftOut",
                    [](auto& r, auto&) {
                        auto& p = r["primaryAccounts"].as_object();
                        p["urn:x:number"] = 3;
                        p["urn:x:null"] = nullptr;
                        p["urn:x:text"] = "acc9";
                    },
                    nullptr,
                    [](const km::Session& s, const std::string&) {
                        EXPECT_EQ(s.primary_accounts.size(), 3u);
                        EXPECT_EQ(s.primary_accounts.count("urn:x:number"), 0u);
                        EXPECT_EQ(s.account_for("urn:x:text"), "acc9");
                    }},
        SessionCase{"NoCapabilities", [](auto& r, auto&) { r.erase("capabilities"); }, nullptr,
                    [](const km::Session& s, const std::string&) {
                        EXPECT_TRUE(s.capabilities.empty());
                        EXPECT_EQ(s.account_for("urn:ietf:params:jmap:submission"), "acc1");
                        EXPECT_EQ(s.account_for("urn:ietf:params:jmap:core"), std::nullopt);
                    }},
        SessionCase{
            "AdvertisedCapabilityWithoutPrimaryAccount",
            [](auto& r, auto&) { r["capabilities"].as_object()["urn:x:extra"] = JsonObject{}; },
            nullptr,
            [](const km::Session& s, const std::string&) {
                EXPECT_EQ(s.account_for("urn:x:extra"), "acc1");
                EXPECT_EQ(s.account_for("urn:x:unknown"), std::nullopt);
            }},
        SessionCase{"UploadUrlMissing", [](auto& r, auto&) { r.erase("uploadUrl"); },
                    "mail server does not advertise an upload endpoint"},
        SessionCase{
            "UploadUrlForeign",
            [](auto& r, auto&) { r["uploadUrl"] = other_port + "/jmap/upload/{accountId}"; },
            "unexpected upload origin"},
        SessionCase{
            "UploadUrlAccountIdTwiceOtherVariablesKept",
            [](auto& r, auto&) { r["uploadUrl"] = "/up/{accountId}/x/{accountId}?t=%7Btype%7D"; },
            nullptr,
            [](const km::Session& s, const std::string& base) {
                EXPECT_EQ(s.upload_url.buffer(), base + "/up/acc1/x/acc1?t=%7Btype%7D");
            }},
        SessionCase{
            "UploadUrlWithUserinfoAccepted",
            [](auto& r, auto& base) { r["uploadUrl"] = "http://u:p@" + base.substr(7) + "/up"; },
            nullptr},
        SessionCase{"DownloadUrlMissingOrForeignStillValid",
                    [](auto& r, auto&) {
                        r.erase("downloadUrl");
                        r.erase("username");
                    },
                    nullptr,
                    [](const km::Session& s, const std::string&) {
                        EXPECT_FALSE(s.download_template);
                        EXPECT_FALSE(s.username);
                        EXPECT_EQ(s.download_url("b", "n", "t").error().message(),
                                  "mail server does not advertise a download endpoint");
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JmapClient, StatusDecidesBeforeTheBody) {
    use_server();
    server.set_session_status(401);
    auto unauthorized = session();
    ASSERT_FALSE(unauthorized);
    EXPECT_EQ(unauthorized.error().message(),
              "HTTP status client error (401 Unauthorized) for url (" + server.session_url() + ")");

    server.set_session_status(302);  // a redirect's JSON body is used
    EXPECT_TRUE(session());
    server.answer("/jmap/session",
                  RawAnswer{302, "<html>moved</html>", "text/html", {{"Location", "/x"}}});
    auto html = session();
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().message().starts_with("invalid JSON")) << html.error().joined();
    EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(JmapClient, SessionRequestCarriesOnlyTheBasicCredential) {
    app = make_app(server.session_url(), km::Credential::password(km::SecretString("open sesame")),
                   "Aladdin");
    ASSERT_TRUE(session());
    app = make_app(server.session_url(), km::Credential::password(km::SecretString("123\xC2\xA3")),
                   "test");
    ASSERT_TRUE(session());
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, "/jmap/session");
    EXPECT_EQ(log[0].body, "");
    EXPECT_EQ(log[0].header("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(log[1].header("Authorization"), "Basic dGVzdDoxMjPCow==");
    EXPECT_FALSE(log[0].header("Content-Type"));
}

TEST_F(JmapClient, RolesSendsCompactSortedEnvelopeWithBearer) {
    app = make_app(server.session_url(), km::Credential::bearer(km::SecretString("tok.en-1")), "");
    auto s = session();
    ASSERT_TRUE(s);
    auto answer = run_task(s->roles());
    ASSERT_TRUE(answer) << answer.error().joined();
    auto list = km::method(*answer, "m", "Mailbox/get");
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)->at("list").as_array().size(), 6u);
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].method, "POST");
    EXPECT_EQ(log[1].target, "/jmap/api");
    EXPECT_EQ(log[1].header("Authorization"), "Bearer tok.en-1");
    EXPECT_EQ(log[1].header("Content-Type"), "application/json");
    EXPECT_EQ(
        log[1].body,
        R"({"methodCalls":[["Mailbox/get",{"accountId":"acc1","properties":["id","name","parentId","role",)"
        R"("sortOrder","unreadEmails","totalEmails"]},"m"]],)"
        R"("using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]})");
}

TEST_F(JmapClient, CapabilityListsOfCallAndCallUsing) {
    use_server();
    auto s = session();
    ASSERT_TRUE(s);
    const Json calls =
        JsonArray{JsonArray{"Identity/get", JsonObject{{"z", 1}, {"accountId", "acc1"}}, "i"}};
    ASSERT_TRUE(run_task(s->call(calls, true)));
    ASSERT_TRUE(run_task(s->call(calls, false)));
    ASSERT_TRUE(run_task(s->call_using({"urn:b", "urn:a"}, calls)));
    auto log = server.requests();
    ASSERT_EQ(log.size(), 4u);
    const std::string prefix =
        R"({"methodCalls":[["Identity/get",{"accountId":"acc1","z":1},"i"]],"using":)";
    EXPECT_EQ(
        log[1].body,
        prefix +
            R"(["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail","urn:ietf:params:jmap:submission"]})");
    EXPECT_EQ(log[2].body,
              prefix + R"(["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]})");
    EXPECT_EQ(log[3].body, prefix + R"(["urn:b","urn:a"]})");
}

// A memory resource that counts the blocks freed while still holding `secret`.
class SecretWatch final : public boost::json::memory_resource {
  public:
    explicit SecretWatch(std::string secret) : secret_(std::move(secret)) {}
    int freed_with_secret = 0;

  private:
    void* do_allocate(std::size_t n, std::size_t align) override {
        return ::operator new(n, std::align_val_t(align));
    }
    void do_deallocate(void* p, std::size_t n, std::size_t align) override {
        if (std::string_view(static_cast<const char*>(p), n).find(secret_) !=
            std::string_view::npos)
            ++freed_with_secret;
        ::operator delete(p, std::align_val_t(align));
    }
    bool do_is_equal(const memory_resource& other) const noexcept override {
        return this == &other;
    }

    std::string secret_;
};

// Passes requests on, noting the size and capacity of each body.
class BodySizes final : public km::UpstreamClient {
  public:
    explicit BodySizes(std::shared_ptr<km::UpstreamClient> inner) : inner_(std::move(inner)) {}
    km::Task<km::Result<km::UpstreamResponse>> send(km::UpstreamRequest request) override {
        sizes.emplace_back(request.body.size(), request.body.capacity());
        co_return co_await inner_->send(std::move(request));
    }
    std::vector<std::pair<std::size_t, std::size_t>> sizes;

  private:
    std::shared_ptr<km::UpstreamClient> inner_;
};

TEST_F(JmapClient, CallsCarryingAPasswordLeaveNoCopyBehind) {
    use_server();
    auto sizes = std::make_shared<BodySizes>(shared_client());
    app->http_client = sizes;
    auto s = session();
    ASSERT_TRUE(s);
    const std::string password = "Account-Password-0123456789";
    SecretWatch watch(password);
    {
        boost::json::storage_ptr storage(&watch);
        Json calls = JsonArray(storage);
        // Large enough that a text written without its size known grows.
        JsonObject create(storage);
        create["password"] = password;
        create["description"] = std::string(5000, 'd');
        JsonObject args(storage);
        args["create"] = std::move(create);
        JsonArray call(storage);
        call.emplace_back("x:Account/set");
        call.emplace_back(std::move(args));
        call.emplace_back("c");
        calls.get_array().emplace_back(std::move(call));
        ASSERT_TRUE(run_task(s->call_using({"urn:ietf:params:jmap:core"}, std::move(calls))));
    }
    EXPECT_EQ(watch.freed_with_secret, 0);
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].body.find(password), std::string::npos);
    ASSERT_EQ(sizes->sizes.size(), 2u);
    EXPECT_EQ(sizes->sizes[1].first, log[1].body.size());
    EXPECT_EQ(sizes->sizes[1].second, sizes->sizes[1].first) << "the body grew while written";
}

TEST_F(JmapClient, ErrorAnswersSurfaceThroughMethod) {
    use_server();
    auto s = session();
    ASSERT_TRUE(s);
    server.on_method_responses("Mailbox/get", [](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"short", id},
                         JsonArray{"error", JsonObject{{"type", "forbidden"}}, id},
                         JsonArray{"Mailbox/get", JsonObject{{"list", JsonArray{}}}, id}};
    });
    auto answer = run_task(s->roles());
    ASSERT_TRUE(answer);  // a JMAP error response is no failure of the call
    EXPECT_EQ(km::method(*answer, "m", "Mailbox/get").error().message(),
              "mail server rejected method Mailbox/get");
    EXPECT_EQ(km::method(*answer, "x", "Mailbox/get").error().message(), "method missing");

    for (const char* body : {R"({"methodResponses":{}})", R"({"other":[]})", "[]"}) {
        server.answer("/jmap/api", RawAnswer{200, body, "application/json", {}});
        auto invalid = run_task(s->roles());
        ASSERT_FALSE(invalid) << body;
        EXPECT_EQ(invalid.error().message(), "invalid JMAP response");
    }
    server.answer("/jmap/api", RawAnswer{500, R"({"methodResponses":[]})", "application/json", {}});
    EXPECT_TRUE(
        run_task(s->roles()).error().message().starts_with("HTTP status server error (500"));
    server.answer("/jmap/api", RawAnswer{200, "not json", "application/json", {}});
    EXPECT_TRUE(run_task(s->roles()).error().message().starts_with("invalid JSON"));
}

TEST_F(JmapClient, TransportFailureIsTheClientsError) {
    app = make_app("http://127.0.0.1:1/jmap/session");
    auto s = session();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "error sending request for url (http://127.0.0.1:1/jmap/session)");
}

// An account id with a blank and a non-ASCII letter, which the upload URL
// carries as received: the mail server's URLs are parsed as a browser parses
// them, so the session, an API call, an upload and a download all reach it.
TEST_F(JmapClient, AccountIdWithBlankAndUmlautReachesTheServerEncoded) {
    use_server();
    const std::string account = "a \xC3\xBC";
    auto resource = server.default_session().as_object();
    resource["primaryAccounts"].as_object()["urn:ietf:params:jmap:mail"] = account;
    server.set_session(resource);
    server.put_blob(account, "D1", "data", "text/plain");

    auto s = session();
    ASSERT_TRUE(s) << s.error().joined();
    EXPECT_EQ(s->account_id, account);
    EXPECT_EQ(s->upload_url.buffer(), server.base_url() + "/jmap/upload/a%20%C3%BC");
    ASSERT_TRUE(run_task(s->roles()));

    km::UpstreamRequest upload;
    upload.method = "POST";
    upload.url = std::string(s->upload_url.buffer());
    upload.body = "up";
    app->credential.apply(upload, app->login_address);
    auto uploaded = run_task(app->http_client->send(std::move(upload)));
    ASSERT_TRUE(uploaded) << uploaded.error().joined();
    EXPECT_EQ(uploaded->status, 201u);

    auto url = s->download_url("D1", "n.txt", "text/plain");
    ASSERT_TRUE(url) << url.error().joined();
    km::UpstreamRequest download;
    download.url = std::string(url->buffer());
    app->credential.apply(download, app->login_address);
    auto file = run_task(app->http_client->send(std::move(download)));
    ASSERT_TRUE(file) << file.error().joined();
    EXPECT_EQ(file->status, 200u);
    EXPECT_EQ(file->body, "data");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /jmap/session");
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /jmap/api");
    EXPECT_NE(requests[1].body.find("\"accountId\":\"a \xC3\xBC\""), std::string::npos)
        << requests[1].body;
    EXPECT_EQ(requests[2].method + " " + requests[2].target, "POST /jmap/upload/a%20%C3%BC");
    EXPECT_EQ(requests[3].method + " " + requests[3].target,
              "GET /jmap/download/a%20%C3%BC/D1/n.txt?type=text%2Fplain");
}

struct DownloadCase {
    const char* template_text;
    const char* blob;
    const char* name;
    const char* type;
    const char* expected;  // the URL, or the error text
};

TEST(DownloadUrl, ExpandsEncodesAndChecksTheOrigin) {
    auto app = make_app("https://mail.example/jmap/session");
    km::Session s;
    s.account_id = "a b/c";
    s.app = app.get();
    const DownloadCase cases[] = {
        {"/dl/{accountId}/{blobId}/{name}?type={type}", "B1", "my file/x.pdf", "text/plain",
         "https://mail.example/dl/a%20b%2Fc/B1/my%20file%2Fx.pdf?type=text%2Fplain"},
        {"https://mail.example:443/dl/{blobId}/{name}", "B1", "\xC3\xA9.txt", "",
         "https://mail.example:443/dl/B1/%C3%A9.txt"},
        // Braces left over are encoded in the path, as a browser does.
        {"/dl/fixed/{name}{unknown}", "B1", "n", "t",
         "https://mail.example/dl/fixed/n%7Bunknown%7D"},
        {"../dl/./{blobId}/x/../{name}", "B1", "n", "t", "https://mail.example/dl/B1/n"},
        {"//mail.example/dl/{blobId}?q#f", "B1", "n", "t", "https://mail.example/dl/B1?q#f"},
        {"/dl/fixed/{name}", "B2", "n", "t", "https://mail.example/dl/fixed/n"},
        {"/dl/{blobId}/{name}", "{name}", "x", "t", "https://mail.example/dl/%7Bname%7D/x"},
        {"/dl/{blobId}/{name}", "B1", "..", "t", "https://mail.example/dl/B1/%2E%2E"},
        {"http://mail.example/dl/{blobId}", "B1", "n", "t", "unexpected JMAP download origin"},
        {"https://mail.example:8443/dl/{blobId}", "B1", "n", "t",
         "unexpected JMAP download origin"},
        {"https://other.example/dl/{blobId}", "B1", "n", "t", "unexpected JMAP download origin"},
        {"https://u@mail.example/dl/{blobId}", "B1", "n", "t", "unexpected JMAP download origin"},
        {"https://MAIL.Example/dl/{blobId}", "B1", "n", "t", "https://MAIL.Example/dl/B1"},
    };
    for (const auto& c : cases) {
        s.download_template = c.template_text;
        auto url = s.download_url(c.blob, c.name, c.type);
        EXPECT_EQ(url ? std::string(url->buffer()) : url.error().message(), c.expected)
            << c.template_text;
    }
}

const char* watched_buffer = nullptr;
std::size_t watched_capacity = 0;
bool watched_zeroed = false;

void watch(const char* buffer, std::size_t capacity) {
    if (buffer != watched_buffer) return;
    watched_zeroed = capacity == watched_capacity &&
                     std::all_of(buffer, buffer + capacity, [](char c) { return c == '\0'; });
}

TEST(AppRelease, WipesTheSecretWhenTheLastHolderLetsGo) {
    km::SecretString::set_wipe_observer(&watch);
    for (int bearer = 0; bearer < 2; ++bearer) {
        km::SecretString secret(bearer ? "eyJ.token.sig" : "hunter2-password");
        auto app = make_app("https://mail.example/jmap/session",
                            bearer ? km::Credential::bearer(std::move(secret))
                                   : km::Credential::password(std::move(secret)));
        watched_buffer = app->credential.secret_text().data();
        watched_capacity = app->credential.secret_text().size() + 1;
        watched_zeroed = false;
        auto second_holder = app;
        app.reset();
        EXPECT_FALSE(watched_zeroed);
        second_holder.reset();
        EXPECT_TRUE(watched_zeroed) << bearer;
    }
    km::SecretString::set_wipe_observer(nullptr);
}

}  // namespace
