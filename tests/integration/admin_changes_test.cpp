// The management changes against the fake management extension: account
// update and deletion, queue cancellation and the directory policy; their
// input checks, the exact calls, and for every administration route which
// answer (403 or 502) each kind of mail-server outcome gives, with the audit
// records it leaves.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "admin/account_delete.hpp"
#include "admin/account_update.hpp"
#include "admin/accounts.hpp"
#include "admin/directory_policy.hpp"
#include "admin/queue_action.hpp"
#include "support/admin_fixture.hpp"
#include "support/answers.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::AdminFixture;
using keldmarch_test::backend_error;
using keldmarch_test::management_body;
using keldmarch_test::RawAnswer;
using km::Json;
using km::JsonArray;
using km::JsonObject;

namespace {

const std::string backend_audit = "jmap.upstream/error/JMAP call failed";

class Changes : public AdminFixture {
  protected:
    void SetUp() override {
        AdminFixture::SetUp();
        account = store.add_account(
            {{"name", "alice"}, {"domainId", domain_id}, {"roles", "User"}, {"enabled", true}});
        queued = store.add_queued({{"returnPath", "alice@example.test"}, {"size", 100}});
    }
    std::string account, queued;
};

// --- account update ------------------------------------------------------------

TEST_F(Changes, UpdateChecksInOrderBeforeAnythingIsSent) {
    struct Case {
        std::string body;
        std::string error;
    };
    const std::string id_text = "Invalid account ID.";
    const std::string password_text = "New password must be between 8 and 1024 characters.";
    const std::string role_text = "Role must be User or Admin.";
    const std::string empty_text = "Specify at least one account field to update.";
    const std::vector<Case> cases{
        {R"({"id":"","new_password":"short","role":"x"})", id_text},
        {R"({"id":"A1\t","enabled":true})", id_text},
        {R"({"id":"A1","new_password":"seven77","role":"admin"})", password_text},
        {R"({"id":"A1","new_password":")" + std::string(1025, 'p') + R"("})", password_text},
        {R"({"id":"A1","new_password":""})", password_text},
        {R"({"id":"A1","new_password":"password1","role":"admin"})", role_text},
        {R"({"id":"A1","role":""})", role_text},
        {R"({"id":"A1","role":"User ","enabled":false})", role_text},
        {R"({"id":"A1"})", empty_text},
        {R"({"id":"A1","enabled":null,"new_password":null,"role":null})", empty_text},
        {R"(["A1",null,null,null])", empty_text},
    };
    for (const auto& c : cases) {
        const auto answer = post(km::admin::update_account, c.body);
        EXPECT_EQ(answer.status, 400u) << c.body;
        EXPECT_EQ(answer.body, km::write_json(JsonObject{{"error", c.error}})) << c.body;
        EXPECT_TRUE(left_body.empty());
    }
    EXPECT_EQ(mail.request_count(), 0u);
    EXPECT_TRUE(audit_since_mark().empty());
}

TEST_F(Changes, UpdateSendsOnlyTheMembersAskedFor) {
    struct Case {
        std::string body;
        std::string patch;
    };
    const std::vector<Case> cases{
        {R"({"id":"A1","enabled":false})", R"({"enabled":false})"},
        {R"({"id":"A1","role":"Admin","enabled":null})", R"({"roles":{"@type":"Admin"}})"},
        {R"({"id":"A1","new_password":"  new pass  "})",
         R"({"credentials":{"0":{"@type":"Password","secret":"  new pass  "}}})"},
        {R"(["A1",true,"password2","User"])",
         R"({"credentials":{"0":{"@type":"Password","secret":"password2"}},"enabled":true,)"
         R"("roles":{"@type":"User"}})"},
    };
    for (const auto& c : cases) {
        mail.clear_requests();
        mark_audit();
        const auto answer = post(km::admin::update_account, c.body);
        ASSERT_EQ(answer.status, 200u) << c.body << " " << answer.body;
        EXPECT_EQ(answer.body, R"({"id":"A1","updated":true})");
        const auto sent = api_bodies();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], management_body(R"([["x:Account/set",{"update":{"A1":)" + c.patch +
                                           R"(}},"upd_acc"]])"));
        EXPECT_EQ(audit_since_mark(),
                  std::vector<std::string>{"admin.account_update/ok/updated account A1"});
    }
    const auto stored = store.account("A1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("enabled"), true);
    EXPECT_EQ(km::write_json(stored->at("roles")), R"({"@type":"User"})");
    EXPECT_EQ(store.password_of("A1"), "password2");
}

// --- account deletion and queue cancellation ------------------------------------

TEST_F(Changes, DeleteDestroysTheAccount) {
    const auto answer = post(km::admin::delete_account, R"({"id":"A1","unused":1})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, R"({"deleted":true,"id":"A1"})");
    EXPECT_EQ(api_bodies(), std::vector<std::string>{management_body(
                                R"([["x:Account/set",{"destroy":["A1"]},"del_acc"]])")});
    EXPECT_FALSE(store.account("A1"));
    EXPECT_EQ(audit_since_mark(),
              std::vector<std::string>{"admin.account_delete/ok/deleted account A1"});
}

TEST_F(Changes, QueueCancelDestroysTheQueuedMessage) {
    for (const char* refused :
         {R"({"id":"Q1","action":"Cancel"})", R"({"id":"Q1","action":" cancel"})",
          R"({"id":"Q1","action":""})", R"({"id":"","action":"cancel"})"}) {
        const auto answer = post(km::admin::queue_action, refused);
        EXPECT_EQ(answer.status, 400u) << refused;
        EXPECT_EQ(answer.body,
                  R"({"error":"Provide a valid queue message ID and action ('cancel')."})");
    }
    EXPECT_EQ(mail.request_count(), 0u);

    const auto answer = post(km::admin::queue_action, R"(["Q1","cancel"])");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, R"({"cancelled":true,"id":"Q1"})");
    EXPECT_EQ(api_bodies(), std::vector<std::string>{management_body(
                                R"([["x:QueuedMessage/set",{"destroy":["Q1"]},"qmod"]])")});
    EXPECT_FALSE(store.queued("Q1"));
    EXPECT_EQ(audit_since_mark(),
              std::vector<std::string>{"admin.queue_cancel/ok/cancelled queued message Q1"});
}

TEST_F(Changes, IdentifierRuleOfEveryChange) {
    struct Route {
        Handler handler;
        std::string (*body)(const std::string& id);
        std::string error;
    };
    const std::vector<Route> routes{
        {km::admin::update_account,
         [](const std::string& id) {
             return km::write_json(JsonObject{{"id", id}, {"enabled", false}});
         },
         "Invalid account ID."},
        {km::admin::delete_account,
         [](const std::string& id) {
             return km::write_json(JsonObject{{"id", id}});
         },
         "Invalid account ID."},
        {km::admin::queue_action,
         [](const std::string& id) {
             return km::write_json(JsonObject{{"id", id}, {"action", "cancel"}});
         },
         "Provide a valid queue message ID and action ('cancel')."},
    };
    const std::string longest(512, 'i');
    for (const auto& route : routes) {
        for (const std::string& id : {std::string(), std::string(513, 'i'), std::string("a\tb"),
                                      std::string("a\x7f"), std::string("a\u0085b")}) {
            const auto answer = post(route.handler, route.body(id));
            EXPECT_EQ(answer.status, 400u) << id;
            EXPECT_EQ(answer.body, km::write_json(JsonObject{{"error", route.error}}));
        }
    }
    EXPECT_EQ(mail.request_count(), 0u);

    // 512 bytes pass, and the id goes out exactly as received (not trimmed).
    store.add_account({{"id", longest}, {"name", "long"}});
    store.add_queued({{"id", longest}});
    store.add_account({{"id", " A1 "}, {"name", "blank"}});
    for (const auto& route : routes) {
        const auto answer = post(route.handler, route.body(longest));
        EXPECT_EQ(answer.status, 200u) << answer.body;
    }
    const auto answer = post(km::admin::delete_account, R"({"id":" A1 "})");
    EXPECT_EQ(answer.body, R"({"deleted":true,"id":" A1 "})");
    EXPECT_TRUE(store.account("A1"));
}

TEST_F(Changes, BodiesTheDecoderRefusesSendNothing) {
    struct Case {
        Handler handler;
        const char* body;
    };
    const std::vector<Case> cases{
        {km::admin::update_account, R"({"enabled":false})"},
        {km::admin::update_account, R"({"id":"A1","enabled":"false"})"},
        {km::admin::update_account, R"({"id":"A1","new_password":12345678})"},
        {km::admin::update_account, R"({"id":1,"role":"User"})"},
        {km::admin::update_account, R"({"id":"A1","id":"A2","role":"User"})"},
        {km::admin::delete_account, R"({})"},
        {km::admin::delete_account, R"({"id":null})"},
        {km::admin::queue_action, R"({"id":"Q1"})"},
        {km::admin::queue_action, R"({"action":"cancel"})"},
        {km::admin::set_directory_policy, R"({})"},
        {km::admin::set_directory_policy, R"({"allow_directory_queries":"true"})"},
        {km::admin::set_directory_policy, R"({"allow_directory_queries":null})"},
        {km::admin::set_directory_policy, R"([true,1])"},
    };
    for (const auto& c : cases) {
        const auto answer = post(c.handler, c.body);
        EXPECT_EQ(answer.status, 400u) << c.body;
        EXPECT_EQ(answer.headers.first("content-type"), "text/plain; charset=utf-8") << c.body;
    }
    EXPECT_EQ(mail.request_count(), 0u);
    EXPECT_TRUE(audit_since_mark().empty());
}

// --- directory policy -------------------------------------------------------------

TEST_F(Changes, DirectoryPolicySwitchesTheSharingSingleton) {
    for (const bool allow : {false, true}) {
        mail.clear_requests();
        mark_audit();
        const std::string flag = allow ? "true" : "false";
        const auto answer =
            post(km::admin::set_directory_policy, R"({"allow_directory_queries":)" + flag + "}");
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(answer.body, R"({"allowDirectoryQueries":)" + flag + R"(,"updated":true})");
        EXPECT_EQ(api_bodies(), std::vector<std::string>{
                                    management_body(R"([["x:Sharing/set",{"update":{"singleton":)"
                                                    R"({"allowDirectoryQueries":)" +
                                                    flag + R"(}}},"sh_upd"]])")});
        EXPECT_EQ(store.directory_queries(), allow);
        EXPECT_EQ(
            audit_since_mark(),
            std::vector<std::string>{"admin.directory_policy/ok/allowDirectoryQueries=" + flag});
    }
}

// --- what each outcome of the mail server gives, route by route -------------------

struct RouteCase {
    const char* name;
    AdminFixture::Handler handler;
    std::optional<std::string> body;  // nothing: GET
    std::string refused_method;       // the decisive call, refused by the server
    std::string answered_method;      // the call whose response decides the rest
    std::string refusal;              // the 403 text
    std::string confirmed_id;         // the id a change must be confirmed for ("" for none)
    std::string success_audit;        // the record of a success ("" for none)
    bool destroys = false;            // confirmed in "destroyed", else in "updated"
};

void PrintTo(const RouteCase& c, std::ostream* out) {
    *out << c.name;
}

class Outcomes : public Changes, public testing::WithParamInterface<RouteCase> {
  protected:
    km::Answer send() {
        const auto& c = GetParam();
        return c.body ? post(c.handler, *c.body) : get(c.handler);
    }
    // x:...set answers these arguments.
    void answer_with(Json arguments) {
        mail.on_method(GetParam().answered_method,
                       [arguments](const Json&, const std::string&) { return arguments; });
    }
    void reset() {
        mail.clear_scripts();
        mail.clear_requests();
        store.install(mail);
        store.allow(GetParam().refused_method);
        mark_audit();
    }
    void expect(unsigned status, const std::string& body, std::vector<std::string> audit,
                const char* situation) {
        const auto answer = send();
        EXPECT_EQ(answer.status, status) << situation << ": " << answer.body;
        EXPECT_EQ(answer.body, body) << situation;
        EXPECT_EQ(audit_since_mark(), audit) << situation;
        reset();
    }
};

TEST_P(Outcomes, RefusalIs403AndEveryMailServerFailureIs502) {
    const auto& c = GetParam();
    const std::string refusal = km::write_json(JsonObject{{"error", c.refusal}});
    reset();

    store.refuse(c.refused_method, "forbidden", "Not an administrator");
    expect(403, refusal, {}, "refused with a description");
    store.refuse(c.refused_method, "forbidden");
    expect(403, refusal, {}, "refused without a description");
    mail.on_method_responses(c.refused_method, [](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"error", JsonObject{}, id}};
    });
    expect(403, refusal, {}, "refused without a type");

    mail.set_session_status(503);
    expect(502, backend_error, {backend_audit}, "session refused");
    mail.answer("/jmap/api", RawAnswer{500, "{}", "application/json", {}});
    expect(502, backend_error, {backend_audit}, "API status 500");
    mail.answer("/jmap/api", RawAnswer{200, "not json", "application/json", {}});
    expect(502, backend_error, {backend_audit}, "API body not JSON");
    mail.answer("/jmap/api", RawAnswer{200, R"({"sessionState":"s"})", "application/json", {}});
    expect(502, backend_error, {backend_audit}, "no methodResponses");
    mail.on_method_responses(c.answered_method,
                             [](const Json&, const std::string&) { return JsonArray{}; });
    expect(502, backend_error, {backend_audit}, "response missing");
    mail.on_method_responses(c.answered_method, [](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"x:Other/get", JsonObject{}, id}};
    });
    expect(502, backend_error, {backend_audit}, "response under another name");

    if (!c.confirmed_id.empty()) {
        const bool update = !c.destroys;
        const std::string failures = update ? "notUpdated" : "notDestroyed";
        const std::string changed = update ? "updated" : "destroyed";
        answer_with(
            JsonObject{{failures, JsonObject{{c.confirmed_id, JsonObject{{"type", "x"}}}}}});
        expect(502, backend_error, {backend_audit}, "listed as not changed");
        // A change the server does not confirm is no success.
        answer_with(JsonObject{});
        expect(502, backend_error, {backend_audit}, "neither changed nor not changed");
        answer_with(JsonObject{{failures, JsonObject{}}, {changed, nullptr}});
        expect(502, backend_error, {backend_audit}, "empty failures, nothing changed");
        answer_with(update ? Json(JsonObject{{changed, JsonObject{{"other", nullptr}}}})
                           : Json(JsonObject{{changed, JsonArray{"other"}}}));
        expect(502, backend_error, {backend_audit}, "another id changed");
    }

    const auto answer = send();
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(audit_since_mark(), c.success_audit.empty()
                                      ? std::vector<std::string>{}
                                      : std::vector<std::string>{c.success_audit});
}

INSTANTIATE_TEST_SUITE_P(
    EveryRoute, Outcomes,
    testing::Values(
        RouteCase{"List", km::admin::list_accounts, std::nullopt, "x:Account/query",
                  "x:Account/get",
                  "Administrator privileges are required in Stalwart to manage accounts.", "", ""},
        RouteCase{"Create", km::admin::create_account,
                  R"({"username":"bob","password":"password1"})", "x:Account/set", "x:Account/set",
                  "Stalwart denied account creation for this session.", "",
                  "admin.account_create/ok/created bob@Example.Test (User)"},
        RouteCase{"Update", km::admin::update_account, R"({"id":"A1","enabled":false})",
                  "x:Account/set", "x:Account/set", "Stalwart denied account modification.", "A1",
                  "admin.account_update/ok/updated account A1"},
        RouteCase{"Delete", km::admin::delete_account, R"({"id":"A1"})", "x:Account/set",
                  "x:Account/set", "Stalwart denied account deletion.", "A1",
                  "admin.account_delete/ok/deleted account A1", true},
        RouteCase{"Queue", km::admin::queue_action, R"({"id":"Q1","action":"cancel"})",
                  "x:QueuedMessage/set", "x:QueuedMessage/set", "Stalwart denied queue moderation.",
                  "Q1", "admin.queue_cancel/ok/cancelled queued message Q1", true},
        RouteCase{"Directory", km::admin::set_directory_policy,
                  R"({"allow_directory_queries":false})", "x:Sharing/set", "x:Sharing/set",
                  "Stalwart denied directory policy update.", "singleton",
                  "admin.directory_policy/ok/allowDirectoryQueries=false"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
