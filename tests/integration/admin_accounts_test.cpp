// GET and POST /api/admin/accounts against the fake management extension:
// the exact management requests, every member of the answers, the input
// checks before anything is sent, and where a refusal is 403, 409 or 502.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json/parse.hpp>

#include "admin/accounts.hpp"
#include "core/audit.hpp"
#include "support/admin_fixture.hpp"
#include "support/answers.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::AdminFixture;
using keldmarch_test::backend_error;
using keldmarch_test::management_body;
using km::Json;
using km::JsonArray;
using km::JsonObject;

namespace {

// Compared as text with the body the fake server received, so the order of calls and members
// counts. "#ids" is a JMAP back reference: the server takes the ids from the result of the call
// tagged "aq", which saves a round trip.
const std::string list_request = management_body(
    R"([["x:Account/query",{"limit":100},"aq"],)"
    R"(["x:Account/get",{"#ids":{"name":"x:Account/query","path":"/ids","resultOf":"aq"}},"ag"],)"
    R"(["x:Sharing/get",{},"sh"]])");
// The lookup that comes before a creation. DomainLookupFailuresAre502NotRefusals also uses it to
// show that no creation followed.
const std::string domain_request = management_body(R"([["x:Domain/get",{},"d"]])");
const std::string invalid_input =
    R"({"error":"Provide a valid username, role (User/Admin), and password of at least 8 characters."})";
const std::string backend_audit = "jmap.upstream/error/JMAP call failed";

std::string basic(const std::string& user, std::string_view password) {
    const std::string plain = user + ":" + std::string(password);
    // Base64 gives four characters for every three bytes begun: 10 bytes need 4 * ((10 + 2) / 3) =
    // 16 characters.
    std::string out(4 * ((plain.size() + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a NUL after the last character. It lands on the string's own
    // terminator, which may be overwritten with that same value, so the string needs no spare
    // byte.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
    return "Basic " + out;
}

std::string body(const JsonObject& members) {
    return km::write_json(members);
}

// The account object of the x:Account/set creation in a request body.
std::string sent_account(const std::string& request) {
    // EXPECT is used below because a fatal ASSERT needs a function returning void. If the request
    // has another shape, at() throws and the test fails there.
    const Json parsed = boost::json::parse(request);
    const auto& call = parsed.at("methodCalls").at(0).as_array();
    EXPECT_EQ(call.at(0), "x:Account/set");
    EXPECT_EQ(call.at(2), "create_acc");
    return km::write_json(call.at(1).at("create").at("new"));
}

class Accounts : public AdminFixture {
  protected:
    // x:Domain/get answers this list.
    void domains(JsonArray list) {
        // The list is captured by value because the handler runs later, when the parameter of this
        // method is gone.
        mail.on_method("x:Domain/get", [list](const Json&, const std::string&) {
            return JsonObject{{"list", list}, {"notFound", JsonArray{}}};
        });
    }
    // Checks one failure of the mail server: the fixed 502 answer and exactly one audit record
    // since the last mark. A record left over from an earlier step of the test would make it fail.
    void expect_backend(const km::Answer& answer) {
        EXPECT_EQ(answer.status, 502u);
        EXPECT_EQ(answer.body, backend_error);
        EXPECT_EQ(audit_since_mark(), std::vector<std::string>{backend_audit});
        // Moves the mark past the record just checked, so a test can call this several times and
        // each call sees only its own record.
        mark_audit();
    }
};

TEST_F(Accounts, ListSendsOneManagementRequestAndAnswersEveryMember) {
    // Alice has her role as an object and Bob has his as a plain string; both must be listed as
    // "Admin". Her credentials are there for the last check, that the secret does not reach the
    // answer.
    store.add_account({{"name", "alice"},
                       {"description", "Alice A"},
                       {"@type", "Individual"},
                       {"roles", JsonObject{{"@type", "Admin"}}},
                       {"enabled", false},
                       {"quota", 1048576},
                       {"domainId", domain_id},
                       {"credentials", JsonObject{{"0", JsonObject{{"secret", "alice-pw"}}}}}});
    store.add_account({{"name", "bob"}, {"roles", "Admin"}, {"domainId", domain_id}});
    // With nothing but a name, this account shows the defaults: empty description, enabled, null
    // quota, and "User" as both role and type.
    store.add_account({{"name", "carol"}});
    // Set to false so that the answer can be told from null, which stands for a flag that could
    // not be read.
    store.set_directory_queries(false);

    const auto answer = get(km::admin::list_accounts);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.headers.first("content-type"), "application/json");

    const auto sent = mail.requests();
    // Fatal, because the lines below index both entries.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path, "GET /jmap/session");
    EXPECT_EQ(sent[1].method + " " + sent[1].path, "POST /jmap/api");
    EXPECT_EQ(sent[1].body, list_request);
    for (const auto& r : sent)
        EXPECT_EQ(r.header("Authorization"), basic("user@example.test", user_password));

    const Json got = boost::json::parse(answer.body);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got.as_object().size(), 4u);
    EXPECT_EQ(
        km::write_json(got.at("accounts")),
        R"([{"description":"Alice A","enabled":false,"id":"A1","name":"alice","quota":1048576,)"
        R"("role":"Admin","type":"Individual"},)"
        R"({"description":"","enabled":true,"id":"A2","name":"bob","quota":null,"role":"Admin",)"
        R"("type":"User"},)"
        R"({"description":"","enabled":true,"id":"A3","name":"carol","quota":null,"role":"User",)"
        R"("type":"User"}])");
    EXPECT_EQ(got.at("directoryQueriesEnabled"), false);
    EXPECT_EQ(got.at("organizationDomain"), "example.test");
    // Every record the gateway keeps, oldest first, the last one this test's.
    JsonArray kept;
    // Read after the answer was made, so the two lists agree only if listing the accounts recorded
    // nothing itself.
    for (auto& record : km::tenant::recent_audit_events()) kept.emplace_back(std::move(record));
    EXPECT_EQ(km::write_json(got.at("auditEvents")), km::write_json(kept));
    EXPECT_EQ(got.at("auditEvents").as_array().back().at("event"), "test.mark");
    EXPECT_TRUE(audit_since_mark().empty());
    EXPECT_EQ(answer.body.find("alice-pw"), std::string::npos);
}

TEST_F(Accounts, ListIsCappedAtOneHundredAndKeepsTheServersOrder) {
    // The names run from u100 down to u0, so sorting by name would change the first row. The 101st
    // account, u0, is the one cut off, which leaves u1 last.
    for (int i = 0; i < 101; ++i) store.add_account({{"name", "u" + std::to_string(100 - i)}});
    const auto answer = get(km::admin::list_accounts);
    ASSERT_EQ(answer.status, 200u);
    const Json got = boost::json::parse(answer.body);
    const auto& rows = got.at("accounts").as_array();
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows.front().at("name"), "u100");
    EXPECT_EQ(rows.back().at("name"), "u1");
}

TEST_F(Accounts, RefusedAccountQueryIs403WhateverTheOtherCallsHold) {
    store.add_account({{"name", "alice"}});
    store.refuse("x:Account/query", "forbidden", "Insufficient permissions");
    // The account call answers with a usable list although the query was refused. The refusal must
    // still decide, or the page would show accounts to a session without the rights.
    mail.on_method("x:Account/get", [](const Json&, const std::string&) {
        return JsonObject{{"list", JsonArray{JsonObject{{"id", "A1"}}}}};
    });
    const auto answer = get(km::admin::list_accounts);
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(
        answer.body,
        R"({"error":"Administrator privileges are required in Stalwart to manage accounts."})");
    // A refusal for lack of rights is no backend failure, so it leaves no audit record, unlike the
    // 502 cases checked with expect_backend.
    EXPECT_TRUE(audit_since_mark().empty());
}

TEST_F(Accounts, UnusableSharingAnswerLeavesTheDirectoryFlagNull) {
    struct Case {
        const char* name;
        std::function<JsonArray(const std::string& id)> answer;  // nullptr: refused
    };
    // Takes any JSON value, not just an array, so that a list of the wrong type can be sent as
    // well.
    auto sharing = [](Json list) {
        return [list](const std::string& id) {
            return JsonArray{JsonArray{"x:Sharing/get", JsonObject{{"list", list}}, id}};
        };
    };
    // In "first entry decides" the second entry holds a real boolean but the first has none. The
    // flag must stay null, so later entries are not searched.
    const std::vector<Case> cases{
        {"refused", nullptr},
        {"missing", [](const std::string&) { return JsonArray{}; }},
        {"other name",
         [](const std::string& id) {
             return JsonArray{JsonArray{"x:Sharing/query", JsonObject{}, id}};
         }},
        {"list not an array", sharing("x")},
        {"empty list", sharing(JsonArray{})},
        {"not a boolean", sharing(JsonArray{JsonObject{{"allowDirectoryQueries", "yes"}}})},
        {"first entry decides",
         sharing(JsonArray{JsonObject{}, JsonObject{{"allowDirectoryQueries", true}}})},
    };
    for (const auto& c : cases) {
        // The cases share one fixture, and each leaves a refusal or a scripted answer behind. Both
        // are undone here before the next case sets up its own.
        store.allow("x:Sharing/get");
        store.install(mail);
        // A std::function made from nullptr is empty and tests false, which selects the refusal.
        if (c.answer) {
            mail.on_method_responses(
                "x:Sharing/get",
                [f = c.answer](const Json&, const std::string& id) { return f(id); });
        } else {
            store.refuse("x:Sharing/get");
        }
        const auto answer = get(km::admin::list_accounts);
        ASSERT_EQ(answer.status, 200u) << c.name;
        // at() throws if the member is absent, so this asks for a null that is present, not for a
        // missing member.
        EXPECT_EQ(boost::json::parse(answer.body).at("directoryQueriesEnabled"), nullptr) << c.name;
    }
    // With the normal answers back the flag is true, which shows that the nulls above came from
    // the altered sharing answers.
    store.allow("x:Sharing/get");
    store.install(mail);
    EXPECT_EQ(boost::json::parse(get(km::admin::list_accounts).body).at("directoryQueriesEnabled"),
              true);
    EXPECT_TRUE(audit_since_mark().empty());
}

TEST_F(Accounts, AccountListNotAnArrayIsAnEmptyList) {
    // A list of the wrong type is tolerated here and gives 200 with no rows, whereas the domain
    // lookup of a creation treats such a list as a failure.
    mail.on_method("x:Account/get", [](const Json&, const std::string&) {
        return JsonObject{{"list", JsonObject{}}};
    });
    const auto answer = get(km::admin::list_accounts);
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(km::write_json(boost::json::parse(answer.body).at("accounts")), "[]");
}

TEST_F(Accounts, ListWithoutOrganizationDomainAnswersNull) {
    use_fixed_lab();
    const auto answer = get(km::admin::list_accounts);
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(boost::json::parse(answer.body).at("organizationDomain"), nullptr);
}

TEST_F(Accounts, ListFailuresOfTheMailServerAre502) {
    store.refuse("x:Account/get");  // "ag" refused while "aq" answered
    expect_backend(get(km::admin::list_accounts));
    // Lifted before the next step, so that the 502 there can only come from the missing "ag"
    // response.
    store.allow("x:Account/get");
    mail.on_method_responses("x:Account/get",
                             [](const Json&, const std::string&) { return JsonArray{}; });
    expect_backend(get(km::admin::list_accounts));
    // Here the whole API request fails with HTTP 500, where the steps above sent a normal answer
    // with one call refused or left out.
    mail.answer("/jmap/api", keldmarch_test::RawAnswer{500, "{}", "application/json", {}});
    expect_backend(get(km::admin::list_accounts));
    // Removes the scripted 500, so that the session status set next is the only cause of failure.
    mail.clear_scripts();
    mail.set_session_status(401);
    // A count taken just before the call, since the earlier steps have already sent requests. One
    // more means that the API was not called after the session failed.
    const std::size_t before = mail.request_count();
    expect_backend(get(km::admin::list_accounts));
    EXPECT_EQ(mail.request_count(), before + 1);  // the session only
}

TEST_F(Accounts, CreatesTheNormalizedAccountInTheOrganizationDomain) {
    // User name and display name are trimmed and the user name is lowered, but the password keeps
    // its spaces because they are part of it. The unknown member "extra" is ignored, and quota_mb
    // 1 becomes 1 * 1048576 bytes.
    const auto answer = post(km::admin::create_account,
                             R"({"username":"  Alice.Smith ","display_name":" Alice Smith ",)"
                             R"("password":"  eight  ","role":"Admin","quota_mb":1,"extra":[1]})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    // The address carries the domain as the mail server spells it, not in the lower case the user
    // name was given.
    EXPECT_EQ(answer.body,
              R"({"created":true,"email":"alice.smith@Example.Test","id":"A1","role":"Admin"})");
    // The request body holds the password in clear, so none of it may remain once the handler is
    // done.
    EXPECT_TRUE(left_body.empty()) << "request body left behind";

    const auto sent = api_bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], domain_request);
    EXPECT_EQ(sent[1],
              management_body(R"([["x:Account/set",{"create":{"new":{"@type":"User",)"
                              R"("credentials":{"0":{"@type":"Password","secret":"  eight  "}},)"
                              R"("description":"Alice Smith","domainId":"D1","name":"alice.smith",)"
                              R"("quota":1048576,"roles":{"@type":"Admin"}}}},"create_acc"]])"));
    for (const auto& r : mail.requests())
        EXPECT_EQ(r.header("Authorization"), basic("user@example.test", user_password));
    // Asks the fake store rather than the request, to show that the password arrived there with
    // its outer spaces.
    EXPECT_EQ(store.password_of("A1"), "  eight  ");
    EXPECT_EQ(audit_since_mark(),
              std::vector<std::string>{"admin.account_create/ok/created alice.smith@Example.Test "
                                       "(Admin)"});
}

TEST_F(Accounts, InputChecksRefuseBeforeAnythingIsSent) {
    auto with = [](JsonObject changes) {
        // A valid input apart from the changes, so in each case that changes one member the
        // refusal can only be due to that member.
        JsonObject b{{"username", "alice"}, {"password", "password1"}};
        for (auto& m : changes) b[m.key()] = m.value();
        return body(b);
    };
    // The lengths 65, 121 and 1025 are one past the longest values that
    // AcceptedInputsAndTheAccountObjectTheyGive lets through, and "seven77" is one short of the
    // minimum of 8. " User" shows that the role is not trimmed, though the user name is.
    const std::vector<std::string> refused{
        with({{"username", ""}}),
        with({{"username", " \t "}}),
        with({{"username", ".alice"}}),
        with({{"username", "alice."}}),
        with({{"username", "al..ice"}}),
        with({{"username", "alice@example.test"}}),
        with({{"username", "al ice"}}),
        with({{"username", "j\u00f6rg"}}),
        with({{"username", std::string(65, 'a')}}),
        with({{"display_name", std::string(121, 'x')}}),
        with({{"display_name", "Alice\u0007"}}),
        with({{"display_name", "Al\u0085ice"}}),
        with({{"password", "seven77"}}),
        with({{"password", std::string(1025, 'p')}}),
        with({{"password", ""}}),
        with({{"role", "admin"}}),
        with({{"role", "user"}}),
        with({{"role", " User"}}),
        with({{"role", "Owner"}}),
        // The first failing check decides; all give the one text.
        with({{"username", "-"}, {"password", "x"}, {"role", "root"}}),
    };
    for (const auto& b : refused) {
        const auto answer = post(km::admin::create_account, b);
        EXPECT_EQ(answer.status, 400u) << b;
        EXPECT_EQ(answer.body, invalid_input) << b;
        EXPECT_TRUE(left_body.empty());
    }
    // Counted once after the loop, which covers every case: not even the session was asked for.
    EXPECT_EQ(mail.request_count(), 0u);
    EXPECT_TRUE(audit_since_mark().empty());
}

TEST_F(Accounts, AcceptedInputsAndTheAccountObjectTheyGive) {
    struct Case {
        std::string body;
        std::string account;  // the x:Account/set "new" object, secret "password1" unless said
    };
    // Builds the expected text with the members in alphabetical order. `extra` goes between name
    // and roles, which is the place of quota; left empty, it demands that no quota is sent. The
    // values are inserted without escaping, so the cases must avoid quotes and backslashes.
    auto object = [](const std::string& name, const std::string& description,
                     const std::string& extra = "", const std::string& role = "User",
                     const std::string& secret = "password1") {
        return R"({"@type":"User","credentials":{"0":{"@type":"Password","secret":")" + secret +
               R"("}},"description":")" + description + R"(","domainId":"D1","name":")" + name +
               R"(")" + extra + R"(,"roles":{"@type":")" + role + R"("}})";
    };
    // These three have exactly the greatest length allowed.
    const std::string u64(64, 'u');
    const std::string d120(120, 'd');
    const std::string p1024(1024, 'p');
    // A display name that is empty or blank, even with a no-break space, falls back to the user
    // name. A quota of 0 or null is left out. 17592186044415 MB is 2^44 - 1 and gives 2^64 - 2^20
    // bytes, which still fits; one more would be 2^64, so the result stays at the 64-bit maximum.
    const std::vector<Case> cases{
        {body({{"username", u64}, {"password", "password1"}}), object(u64, u64)},
        {body({{"username", "d1"}, {"display_name", d120}, {"password", "password1"}}),
         object("d1", d120)},
        {body({{"username", "d2"}, {"display_name", ""}, {"password", "password1"}}),
         object("d2", "d2")},
        {body({{"username", "d3"}, {"display_name", " \u00a0 "}, {"password", "password1"}}),
         object("d3", "d3")},
        {body({{"username", "p1"}, {"password", "        "}}),
         object("p1", "p1", "", "User", "        ")},
        {body({{"username", "p2"}, {"password", p1024}}), object("p2", "p2", "", "User", p1024)},
        {body({{"username", "r1"}, {"password", "password1"}, {"role", ""}}), object("r1", "r1")},
        {body({{"username", "r2"}, {"password", "password1"}, {"role", "Admin"}}),
         object("r2", "r2", "", "Admin")},
        {body({{"username", "q1"}, {"password", "password1"}, {"quota_mb", 0}}),
         object("q1", "q1")},
        {body({{"username", "q2"}, {"password", "password1"}, {"quota_mb", nullptr}}),
         object("q2", "q2")},
        {body({{"username", "q3"}, {"password", "password1"}, {"quota_mb", 17592186044415u}}),
         object("q3", "q3", R"(,"quota":18446744073708503040)")},
        {body({{"username", "q4"}, {"password", "password1"}, {"quota_mb", 17592186044416u}}),
         object("q4", "q4", R"(,"quota":18446744073709551615)")},
        {body({{"username", "q5"}, {"password", "password1"}, {"quota_mb", 18446744073709551615u}}),
         object("q5", "q5", R"(,"quota":18446744073709551615)")},
        // The positional form, in declaration order.
        {R"(["Arr","Array Form","password1","Admin",2])",
         object("arr", "Array Form", R"(,"quota":2097152)", "Admin")},
        {R"(["arr2",""," password1 "])", object("arr2", "arr2", "", "User", " password1 ")},
    };
    for (const auto& c : cases) {
        // The accounts stay in the store from case to case, so every case needs its own user name.
        // Only the recorded requests are cleared, to let each case count its own two.
        mail.clear_requests();
        const auto answer = post(km::admin::create_account, c.body);
        ASSERT_EQ(answer.status, 200u) << c.body << " " << answer.body;
        const auto sent = api_bodies();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent_account(sent[1]), c.account) << c.body;
    }
}

TEST_F(Accounts, BodiesTheDecoderRefusesSendNothing) {
    struct Case {
        std::string body;
        unsigned status;
        // Only the last case sets this: its body is valid, so the 415 comes from the content type
        // alone.
        std::string content_type = "application/json";
    };
    // Null is refused for display_name and role, although quota_mb accepts it. A member given
    // twice is refused rather than letting one value win, and so is an array with more entries
    // than there are members.
    const std::vector<Case> cases{
        {R"({"password":"password1"})", 400},
        {R"({"username":"alice"})", 400},
        {R"({"username":"alice","password":"password1","display_name":null})", 400},
        {R"({"username":"alice","password":"password1","role":null})", 400},
        {R"({"username":"alice","password":"password1","quota_mb":-1})", 400},
        {R"({"username":"alice","password":"password1","quota_mb":1.5})", 400},
        {R"({"username":"alice","password":"password1","quota_mb":"5"})", 400},
        {R"({"username":"alice","password":12345678})", 400},
        {R"({"username":"alice","password":"password1","password":"password2"})", 400},
        {R"(["alice","","password1","User",1,"more"])", 400},
        {R"("alice")", 400},
        {R"({"username":"alice","password":"password1")", 400},
        {R"({"username":"alice","password":"password1"})", 415, "text/plain"},
    };
    for (const auto& c : cases) {
        const auto answer = post(km::admin::create_account, c.body, c.content_type);
        EXPECT_EQ(answer.status, c.status) << c.body;
        // Plain text tells a refusal by the decoder from one by the input checks, which answer 400
        // with a JSON error.
        EXPECT_EQ(answer.headers.first("content-type"), "text/plain; charset=utf-8") << c.body;
        // An error text that quoted the input would give the password back to the client and to
        // whatever logs the answer.
        EXPECT_EQ(answer.body.find("password1"), std::string::npos) << answer.body;
        EXPECT_TRUE(left_body.empty()) << c.body;
    }
    EXPECT_EQ(mail.request_count(), 0u);
}

TEST_F(Accounts, DomainIsChosenByNameIgnoringAsciiCaseAndSpelledAsTheServerDoes) {
    // The second entry has members of the wrong type and must be passed over without an error. The
    // third and fourth both match when case is ignored; the first match wins, although the later
    // one is spelled exactly like the organization domain.
    domains(JsonArray{JsonObject{{"id", "D7"}, {"name", "other.test"}},
                      JsonObject{{"id", 7}, {"name", JsonArray{}}},
                      JsonObject{{"id", "D1"}, {"name", "EXAMPLE.test"}},
                      JsonObject{{"id", "D9"}, {"name", "example.test"}}});
    const auto answer =
        post(km::admin::create_account, R"({"username":"bob","password":"password1"})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body,
              R"({"created":true,"email":"bob@EXAMPLE.test","id":"A1","role":"User"})");
    EXPECT_EQ(audit_since_mark(),
              std::vector<std::string>{"admin.account_create/ok/created bob@EXAMPLE.test (User)"});
}

TEST_F(Accounts, WithoutOrganizationDomainTheFirstDomainIsUsed) {
    use_fixed_lab();
    // The second entry bears the name the other tests use as organization domain. With none
    // configured it gets no preference over the first.
    domains(JsonArray{JsonObject{{"id", "D1"}, {"name", "first.test"}},
                      JsonObject{{"id", "D2"}, {"name", "example.test"}}});
    const auto answer =
        post(km::admin::create_account, R"({"username":"bob","password":"password1"})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(boost::json::parse(answer.body).at("email"), "bob@first.test");
    EXPECT_EQ(audit_since_mark(),
              std::vector<std::string>{"admin.account_create/ok/created bob@first.test (User)"});
    // Moves past the record of the successful creation, which expect_backend would otherwise count
    // as its own.
    mark_audit();

    // With no domain at all there is nothing to fall back on, and the creation fails as a backend
    // error.
    domains(JsonArray{});
    expect_backend(post(km::admin::create_account, R"({"username":"eve","password":"password1"})"));
}

TEST_F(Accounts, DomainLookupFailuresAre502NotRefusals) {
    const std::string create = R"({"username":"bob","password":"password1"})";
    // The same "forbidden" that gives 403 on the account calls gives 502 here, because the lookup
    // is only a step towards the creation.
    store.refuse("x:Domain/get", "forbidden", "Insufficient permissions");
    expect_backend(post(km::admin::create_account, create));
    store.allow("x:Domain/get");

    // In turn: no array, no entry with the organization's name, a match without an id, and a match
    // whose id is no string. The second case shows that the first domain is not used as a fallback
    // when an organization domain is set.
    for (const Json& list :
         {Json("x"), Json(JsonArray{JsonObject{{"id", "D2"}, {"name", "o.test"}}}),
          Json(JsonArray{JsonObject{{"name", "example.test"}}}),
          Json(JsonArray{JsonObject{{"id", 5}, {"name", "example.test"}}})}) {
        mail.on_method("x:Domain/get", [list](const Json&, const std::string&) {
            return JsonObject{{"list", list}};
        });
        expect_backend(post(km::admin::create_account, create));
    }
    mail.on_method_responses("x:Domain/get",
                             [](const Json&, const std::string&) { return JsonArray{}; });
    expect_backend(post(km::admin::create_account, create));
    // Nothing was created: every request stopped after the lookup.
    for (const auto& b : api_bodies()) EXPECT_EQ(b, domain_request);
    // Checks the store as well as the requests, so an account made in any other way would show up
    // too.
    EXPECT_TRUE(store.accounts().empty());
}

TEST_F(Accounts, RefusedCreationIs403AndRecordsNothing) {
    store.refuse("x:Account/set", "forbidden", "You shall not pass");
    const auto answer =
        post(km::admin::create_account, R"({"username":"bob","password":"password1"})");
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.body, R"({"error":"Stalwart denied account creation for this session."})");
    // Two requests mean that the lookup succeeded and the refusal belongs to the creation itself.
    EXPECT_EQ(api_bodies().size(), 2u);
    EXPECT_TRUE(audit_since_mark().empty());
}

TEST_F(Accounts, CreationWithoutAnIdIs409) {
    // " Taken" is trimmed and lowered to "taken" before it is sent, so it collides with this
    // account.
    store.add_account({{"name", "taken"}, {"domainId", domain_id}});
    const auto taken =
        post(km::admin::create_account, R"({"username":" Taken","password":"password1"})");
    EXPECT_EQ(taken.status, 409u);
    EXPECT_EQ(taken.body,
              R"({"error":"Account could not be created (username may already exist)."})");

    // Each value is a answer to the creation call that names no usable id: null, empty, "new"
    // without an id, an id that is a number, and an id under another key. All are taken as "not
    // created", not as a backend failure.
    for (const Json& created :
         {Json(nullptr), Json(JsonObject{}), Json(JsonObject{{"new", JsonObject{}}}),
          Json(JsonObject{{"new", JsonObject{{"id", 5}}}}),
          Json(JsonObject{{"other", JsonObject{{"id", "A9"}}}})}) {
        mail.on_method("x:Account/set", [created](const Json&, const std::string&) {
            return JsonObject{{"created", created}};
        });
        const auto answer =
            post(km::admin::create_account, R"({"username":"bob","password":"password1"})");
        EXPECT_EQ(answer.status, 409u) << km::write_json(created);
    }
    EXPECT_TRUE(audit_since_mark().empty());
}

TEST_F(Accounts, CreationFailuresOfTheMailServerAre502) {
    const std::string create = R"({"username":"bob","password":"password1"})";
    // No response to the call at all is a failure of the server, unlike a response without an id,
    // which gives 409.
    mail.on_method_responses("x:Account/set",
                             [](const Json&, const std::string&) { return JsonArray{}; });
    expect_backend(post(km::admin::create_account, create));
    // The call id is right but the method name is not, so the id alone must not be enough to
    // accept a response.
    mail.on_method_responses("x:Account/set", [](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"x:Account/get", JsonObject{}, id}};
    });
    expect_backend(post(km::admin::create_account, create));
    mail.set_session_status(500);
    expect_backend(post(km::admin::create_account, create));
}

}  // namespace
