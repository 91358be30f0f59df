// GET /api/mail against the fake mail server: the checks before anything is
// sent, the exact JMAP requests, the answer, the first load and the failures.
#include "mail/inbox.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/audit.hpp"
#include "sanitize/email_sanitizer.hpp"
#include "support/answers.hpp"
#include "support/fake_env.hpp"
#include "support/fake_mail_server.hpp"
#include "support/gateway_from_env.hpp"
#include "support/run_task.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::backend_error;
using keldmarch_test::FakeMailServer;
using keldmarch_test::RawAnswer;
using keldmarch_test::run_task;
using km::Json;
using km::JsonArray;
using km::JsonObject;
using namespace std::chrono_literals;

namespace {

const std::string refusal = R"({"error":"Invalid mailbox search or pagination parameters."})";

// --- the JMAP requests the gateway must send, as compact sorted text ---------

std::string envelope(const std::string& calls, bool submission = false) {
    return R"({"methodCalls":[)" + calls +
           R"(],"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail")" +
           (submission ? R"(,"urn:ietf:params:jmap:submission")" : "") + "]}";
}

const std::string mailbox_get =
    envelope(R"(["Mailbox/get",{"accountId":"acc1","properties":["id","name","parentId","role",)"
             R"("sortOrder","unreadEmails","totalEmails"]},"m"])");

const std::string identity_get = envelope(R"(["Identity/get",{"accountId":"acc1"},"i"])", true);

const std::string email_get =
    R"(["Email/get",{"#ids":{"name":"Email/query","path":"/ids","resultOf":"q"},)"
    R"("accountId":"acc1","fetchAllBodyValues":true,"maxBodyValueBytes":32768,)"
    R"("properties":["id","threadId","mailboxIds","from","to","cc","bcc","subject",)"
    R"("receivedAt","preview","messageId","inReplyTo","references","textBody","htmlBody",)"
    R"("bodyValues","keywords","hasAttachment","attachments"]},"g"])";

const std::string newest_first = R"("sort":[{"isAscending":false,"property":"receivedAt"}])";

std::string page_request(const std::string& filter, std::uint64_t limit = 25,
                         std::uint64_t position = 0) {
    return envelope(R"(["Email/query",{"accountId":"acc1","calculateTotal":true,"filter":)" +
                    filter + R"(,"limit":)" + std::to_string(limit) + R"(,"position":)" +
                    std::to_string(position) + "," + newest_first + R"(},"q"],)" + email_get);
}

std::string slice_request(const std::string& mailbox) {
    return envelope(R"(["Email/query",{"accountId":"acc1","filter":{"inMailbox":")" + mailbox +
                    R"("},"limit":25,"position":0,)" + newest_first + R"(},"q"],)" + email_get);
}

const std::string inbox_only = R"({"inMailbox":"mb-inbox"})";

// A message whose only body is HTML, so that every one shows the sanitizer.
Json email(const std::string& id) {
    return JsonObject{
        {"id", id},
        {"threadId", "t-" + id},
        {"subject", "S " + id},
        {"textBody", JsonArray{}},
        {"htmlBody", JsonArray{JsonObject{{"partId", "h"}, {"type", "text/html"}}}},
        {"bodyValues",
         JsonObject{{"h", JsonObject{{"value", "<p>Hi " + id + "</p>"}, {"isTruncated", false}}}}}};
}

// "count:first..last" of the ids of a message list, "[]" when empty.
std::string ids_of(const Json& list) {
    const auto& a = list.as_array();
    if (a.empty()) return "[]";
    return std::to_string(a.size()) + ":" + std::string(a.front().at("id").as_string()) + ".." +
           std::string(a.back().at("id").as_string());
}

Json mailbox(const std::string& id, const std::string& name, Json role) {
    return JsonObject{{"id", id}, {"name", name}, {"role", std::move(role)}};
}

class Inbox : public testing::Test {
  protected:
    void SetUp() override {
        server.start();
        auto built = km::testing_support::gateway_from_env(
            client, boost::urls::url(server.session_url()), "127.0.0.1:8080", {}, {},
            km::testing_support::fake_env(
                {{"MAIL_ORG_DOMAIN", "Example.TEST"}, {"MAIL_ORG_NAME", "Example Org"}}));
        ASSERT_TRUE(built) << built.error().joined();
        gateway = *built;
        app = std::make_shared<const km::App>(
            km::App{km::Credential::password(km::SecretString("pw")),
                    boost::urls::url(server.session_url()),
                    "user@example.test",
                    {},
                    client,
                    {}});
        serve_mail();
    }

    // Email/query finds the newest messages of its "inMailbox" (the first
    // condition of an AND) in the store; Email/get gives what it found, or
    // the result-reference error when the query was refused.
    void serve_mail() {
        server.on_method_responses("Email/query", [this](const Json& args, const std::string& id) {
            std::lock_guard guard(lock);
            const auto& filter = args.at("filter").as_object();
            const Json& condition =
                filter.contains("conditions") ? filter.at("conditions").at(0) : Json(filter);
            const std::string box(condition.at("inMailbox").as_string());
            last_refused = refused.contains(box);
            last_without_get = without_get.contains(box);
            if (last_refused)
                return JsonArray{JsonArray{"error", JsonObject{{"type", "serverFail"}}, id}};
            const auto& all = store[box];
            const auto position = args.at("position").to_number<std::uint64_t>();
            const auto limit = args.at("limit").to_number<std::uint64_t>();
            found.clear();
            JsonArray ids;
            for (auto i = position; i < all.size() && i < position + limit; ++i) {
                found.push_back(all[i]);
                ids.push_back(all[i].at("id"));
            }
            JsonObject reply{{"accountId", "acc1"},
                             {"ids", std::move(ids)},
                             {"position", position},
                             {"total", all.size()},
                             {"queryState", "q1"}};
            if (adjust_query) adjust_query(reply);
            return JsonArray{JsonArray{"Email/query", std::move(reply), id}};
        });
        server.on_method_responses("Email/get", [this](const Json&, const std::string& id) {
            std::lock_guard guard(lock);
            if (last_refused)
                return JsonArray{
                    JsonArray{"error", JsonObject{{"type", "invalidResultReference"}}, id}};
            if (last_without_get) return JsonArray{};
            return JsonArray{
                JsonArray{"Email/get",
                          JsonObject{{"accountId", "acc1"}, {"list", found}, {"state", "e1"}}, id}};
        });
    }

    void fill(const std::string& box, int count) {
        std::lock_guard guard(lock);
        auto& list = store[box];
        for (int i = 0; i < count; ++i) list.push_back(email(box + "-" + std::to_string(i)));
    }

    void set_mailboxes(JsonArray list) {
        server.on_method("Mailbox/get", [list](const Json&, const std::string&) {
            return Json(JsonObject{{"accountId", "acc1"}, {"list", list}});
        });
    }

    km::Answer get(std::optional<std::string> query, bool signed_in = true) {
        km::Request request;
        request.method = "GET";
        request.path = "/api/mail";
        request.target = "/api/mail" + (query ? "?" + *query : "");
        request.query = std::move(query);
        if (signed_in)
            request.auth = std::make_shared<const km::tenant::AuthenticatedSession>(
                km::tenant::AuthenticatedSession{"csrf-1", std::nullopt, app, 1170});
        return run_task(km::inbox(*gateway, request));
    }

    // The bodies of the API requests, in order.
    std::vector<std::string> api_bodies() const {
        std::vector<std::string> bodies;
        for (const auto& r : server.requests())
            if (r.path == "/jmap/api") bodies.push_back(r.body);
        return bodies;
    }

    static Json body(const km::Answer& answer) { return boost::json::parse(answer.whole_body()); }

    // The Email/query arguments of the page request (the third request).
    std::string sent_page() const {
        const auto bodies = api_bodies();
        if (bodies.size() < 2) return "<no page request>";
        return bodies[1];
    }

    FakeMailServer server;
    std::shared_ptr<km::UpstreamClient> client =
        *km::UpstreamClient::create({2000ms, std::nullopt});
    std::shared_ptr<km::tenant::Gateway> gateway;
    std::shared_ptr<const km::App> app;

    std::mutex lock;  // the store is read on the fake's thread
    std::map<std::string, JsonArray> store;
    std::set<std::string> refused;
    std::set<std::string> without_get;  // mailboxes whose Email/get goes unanswered
    JsonArray found;
    bool last_refused = false;
    bool last_without_get = false;
    std::function<void(JsonObject&)> adjust_query;
};

}  // namespace

TEST_F(Inbox, PlainPageSendsExactRequestsAndAnswersEveryMember) {
    fill("mb-inbox", 1);
    const auto answer = get("mailbox=inbox");
    ASSERT_EQ(answer.status, 200u) << answer.whole_body();
    EXPECT_EQ(answer.headers.first("content-type"), "application/json");

    const auto log = server.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/jmap/session");
    for (const auto& r : log)
        EXPECT_EQ(r.header("Authorization"), "Basic dXNlckBleGFtcGxlLnRlc3Q6cHc=") << r.target;
    EXPECT_EQ(api_bodies(),
              (std::vector<std::string>{mailbox_get, page_request(inbox_only), identity_get}));

    std::string mailboxes;
    const std::pair<const char*, int> order[] = {{"inbox", 1},   {"drafts", 2}, {"sent", 3},
                                                 {"archive", 6}, {"junk", 4},   {"trash", 5}};
    for (const auto& [role, sort] : order) {
        std::string name(role);
        name[0] = static_cast<char>(name[0] - 32);
        if (!mailboxes.empty()) mailboxes += ",";
        mailboxes += R"({"id":"mb-)" + std::string(role) + R"(","name":")" + name +
                     R"(","parentId":null,"role":")" + role + R"(","sortOrder":)" +
                     std::to_string(sort) + R"(,"system":true,"total":0,"unread":0})";
    }
    EXPECT_EQ(answer.whole_body(),
              R"({"allowAttachmentDownloads":true,"csrf":"csrf-1","email":"user@example.test",)"
              R"("identities":[{"email":"user@example.test","id":"id1","name":"Test User",)"
              R"("primary":true}],"limit":25,"mailboxId":"mb-inbox","mailboxes":[)" +
                  mailboxes +
                  R"(],"messages":[{"bodyValues":{"_sanitized_html":{"isTruncated":false,)"
                  R"("value":"Hi mb-inbox-0"}},"htmlConverted":true,"id":"mb-inbox-0",)"
                  R"("subject":"S mb-inbox-0","textBody":[{"partId":"_sanitized_html",)"
                  R"("type":"text/plain"}],"threadId":"t-mb-inbox-0"}],"orgName":"Example Org",)"
                  R"("position":0,"sessionExpiresInSecs":1170,"total":1})");
}

// RFC 8621 servers list the HTML part of an HTML-only message in "textBody"
// too; the page and the first-load slices still carry it converted, and no
// byte of its markup, links or tracking pixel leaves the gateway.
TEST_F(Inbox, HtmlOnlyMessageListedAsTextBodyArrivesConverted) {
    const auto newsletter = [](const std::string& id) {
        const Json part = JsonObject{{"partId", "1"}, {"type", "text/html"}};
        return Json(JsonObject{
            {"id", id},
            {"subject", "News"},
            {"preview", "<h1>Weekly</h1><p>Tides &amp; <a href=\"https://news.example/t"},
            {"textBody", JsonArray{part}},
            {"htmlBody", JsonArray{part}},
            {"bodyValues",
             JsonObject{{"1", JsonObject{{"value",
                                          "<h1>Weekly</h1><p>Tides &amp; "
                                          "<a href=\"https://news.example/t\">tables</a></p>"
                                          "<img src=\"https://news.example/pixel.gif\">"},
                                         {"isTruncated", false}}}}}});
    };
    {
        std::lock_guard guard(lock);
        store["mb-inbox"].push_back(newsletter("n1"));
        store["mb-junk"].push_back(newsletter("n2"));
    }
    const auto answer = get(std::nullopt);
    ASSERT_EQ(answer.status, 200u) << answer.whole_body();
    const Json reply = body(answer);
    for (const Json* message : {&reply.at("messages").at(0), &reply.at("junk").at(0)}) {
        EXPECT_EQ(km::write_json(*message),
                  R"({"bodyValues":{"_sanitized_html":{"isTruncated":false,)"
                  R"("value":"Weekly\n\nTides & tables"}},"htmlConverted":true,"id":")" +
                      std::string(message->at("id").as_string()) +
                      R"(","preview":"Weekly Tides & tables","subject":"News",)"
                      R"("textBody":[{"partId":"_sanitized_html",)"
                      R"("type":"text/plain"}]})");
    }
    EXPECT_EQ(answer.whole_body().find("news.example"), std::string::npos);
    EXPECT_EQ(answer.whole_body().find("<p>"), std::string::npos);
}

TEST_F(Inbox, BuildsTheFilterAndPagingFromTheQuery) {
    fill("mb-inbox", 3);
    fill("mb-sent", 3);
    struct Case {
        const char* query;
        std::string filter;
        std::uint64_t limit;
        std::uint64_t position;
    };
    const std::string unread = R"({"notKeyword":"$seen"})";
    const Case cases[] = {
        {"mailbox=inbox", inbox_only, 25, 0},
        {"filter=all", inbox_only, 25, 0},
        {"search=%20%20%20", inbox_only, 25, 0},
        {"search=+hello+",
         R"({"conditions":[{"inMailbox":"mb-inbox"},{"text":"hello"}],)"
         R"("operator":"AND"})",
         25, 0},
        {"search=%C2%A0two+words%E2%80%83",
         R"({"conditions":[{"inMailbox":"mb-inbox"},)"
         R"({"text":"two words"}],"operator":"AND"})",
         25, 0},
        {"search=a%C2%A0b",
         R"({"conditions":[{"inMailbox":"mb-inbox"},{"text":")"
         "a\u00a0b"
         R"("}],"operator":"AND"})",
         25, 0},
        {"search=hello&filter=unread",
         R"({"conditions":[{"inMailbox":"mb-inbox"},{"text":"hello"},)" + unread +
             R"(],"operator":"AND"})",
         25, 0},
        {"filter=unread",
         R"({"conditions":[{"inMailbox":"mb-inbox"},)" + unread + R"(],"operator":"AND"})", 25, 0},
        {"filter=flagged",
         R"({"conditions":[{"inMailbox":"mb-inbox"},)"
         R"({"hasKeyword":"$flagged"}],"operator":"AND"})",
         25, 0},
        {"filter=attachments",
         R"({"conditions":[{"inMailbox":"mb-inbox"},)"
         R"({"hasAttachment":true}],"operator":"AND"})",
         25, 0},
        {"mailbox=sent&filter=unread",
         R"({"conditions":[{"inMailbox":"mb-sent"},)" + unread + R"(],"operator":"AND"})", 25, 0},
        {"mailbox=mb-junk", R"({"inMailbox":"mb-junk"})", 25, 0},
        {"position=40&limit=10", inbox_only, 10, 40},
        {"position=%2B7&limit=%2B6&other=1&other=2", inbox_only, 6, 7},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        const auto answer = get(c.query);
        ASSERT_EQ(answer.status, 200u) << c.query << " " << answer.whole_body();
        EXPECT_EQ(sent_page(), page_request(c.filter, c.limit, c.position)) << c.query;
        const Json reply = body(answer);
        // None of these is a first load: no slices and no further request.
        EXPECT_EQ(api_bodies().size(), 3u) << c.query;
        EXPECT_FALSE(reply.as_object().contains("inbox")) << c.query;
        EXPECT_FALSE(reply.as_object().contains("junk")) << c.query;
        EXPECT_FALSE(reply.as_object().contains("sent")) << c.query;
    }
    // The mailbox id named in the answer is the resolved one.
    EXPECT_EQ(body(get("mailbox=sent")).at("mailboxId"), "mb-sent");
}

TEST_F(Inbox, ClampsThePageSize) {
    fill("mb-inbox", 60);
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"0", 25}, {"1", 5},   {"4", 5},   {"5", 5},
        {"6", 6},  {"50", 50}, {"51", 50}, {"18446744073709551615", 50}};
    for (const auto& [limit, size] : cases) {
        server.clear_requests();
        const auto answer = get(std::string("mailbox=inbox&limit=") + limit);
        ASSERT_EQ(answer.status, 200u) << limit;
        EXPECT_EQ(sent_page(), page_request(inbox_only, size)) << limit;
        const Json reply = body(answer);
        EXPECT_EQ(reply.at("limit"), size) << limit;
        EXPECT_EQ(reply.at("messages").as_array().size(), size) << limit;
    }
}

TEST_F(Inbox, RefusesBadQueriesBeforeSendingAnything) {
    const std::string a255(255, 'a');
    struct Case {
        std::string query;
        const char* framework_member;  // nullptr: the handler's own refusal
    };
    const Case cases[] = {
        {"limit=-1", "limit"},
        {"limit=abc", "limit"},
        {"limit=", "limit"},
        {"limit=18446744073709551616", "limit"},
        {"limit=5&limit=5", "limit"},
        {"position=1.5", "position"},
        {"position=0&position=0", "position"},
        {"mailbox=a&mailbox=b", "mailbox"},
        {"search=a&search=b", "search"},
        {"filter=all&filter=all", "filter"},
        {"position=100001", nullptr},
        {"position=18446744073709551615", nullptr},
        {"search=" + a255 + "%C3%A9", nullptr},  // 257 bytes
        {"search=" + a255 + "aa", nullptr},
        {"search=a%09b", nullptr},
        {"search=a%0Ab", nullptr},
        {"search=%00", nullptr},
        {"search=a%7Fb", nullptr},
        {"search=a%C2%85b", nullptr},  // NEXT LINE
        {"search=a%C2%9Fb", nullptr},
        {"filter=Unread", nullptr},
        {"filter=ALL", nullptr},
        {"filter=unread%20", nullptr},
        {"filter=+flagged", nullptr},
        {"filter=none", nullptr},
        {"filter=attachment", nullptr},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        const auto before = km::tenant::recent_audit_events();
        const auto answer = get(c.query);
        EXPECT_EQ(answer.status, 400u) << c.query;
        if (c.framework_member) {
            EXPECT_EQ(answer.headers.first("content-type"), "text/plain; charset=utf-8") << c.query;
            EXPECT_NE(answer.whole_body().find(std::string("`") + c.framework_member + "`"),
                      std::string::npos)
                << c.query << ": " << answer.whole_body();
        } else {
            EXPECT_EQ(answer.headers.first("content-type"), "application/json") << c.query;
            EXPECT_EQ(answer.whole_body(), refusal) << c.query;
        }
        EXPECT_EQ(server.request_count(), 0u) << c.query;
        EXPECT_EQ(km::tenant::recent_audit_events(), before) << c.query;
    }
}

TEST_F(Inbox, AcceptsTheLimitsOfTheChecks) {
    fill("mb-inbox", 2);
    const std::string a254(254, 'a');
    const std::string cases[] = {
        "position=100000",
        "search=" + a254 + "%C3%A9",  // 256 bytes
        "search=a%C2%A0b",            // NO-BREAK SPACE is no control character
        "filter=",
        "mailbox=&search=&filter=&position=1",
    };
    for (const auto& query : cases) {
        const auto answer = get(query);
        EXPECT_EQ(answer.status, 200u) << query << " " << answer.whole_body();
    }
    server.clear_requests();
    ASSERT_EQ(get("position=100000").status, 200u);
    EXPECT_EQ(sent_page(), page_request(inbox_only, 25, 100000));
    server.clear_requests();
    ASSERT_EQ(get("search=" + a254 + "%C3%A9").status, 200u);
    EXPECT_EQ(sent_page(), page_request(R"({"conditions":[{"inMailbox":"mb-inbox"},{"text":")" +
                                        a254 + "\u00e9" + R"("}],"operator":"AND"})"));
}

TEST_F(Inbox, WithoutSessionAnswersSignInAndSendsNothing) {
    const auto answer = get(std::nullopt, false);
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(answer.whole_body(), R"({"error":"Sign in to your organization."})");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Inbox, FirstLoadAddsTheSlicesOneAfterAnother) {
    fill("mb-inbox", 30);
    fill("mb-junk", 3);
    fill("mb-sent", 27);
    const JsonArray standard = FakeMailServer::default_mailboxes().as_array();
    JsonArray without_junk;
    for (const auto& m : standard)
        if (m.at("role") != "junk") without_junk.push_back(m);
    JsonArray neither;
    for (const auto& m : standard)
        if (m.at("role") != "junk" && m.at("role") != "sent") neither.push_back(m);
    // A Sent mailbox listed under the Inbox's id is the page as well.
    JsonArray sent_is_inbox{mailbox("mb-inbox", "Inbox", "inbox"),
                            mailbox("mb-inbox", "Sent", "sent"),
                            mailbox("mb-junk", "Junk", "junk")};
    // A Junk mailbox without a text id counts as no Junk mailbox.
    JsonArray junk_without_id = without_junk;
    junk_without_id.push_back(JsonObject{{"id", 5}, {"name", "Junk"}, {"role", "junk"}});

    struct Case {
        const char* name;
        std::optional<std::string> query;
        std::optional<JsonArray> mailboxes;
        std::uint64_t size;
        std::vector<std::string> slices;  // mailboxes fetched after the page
        std::string junk;                 // ids_of, or "page"
        std::string sent;
    };
    const Case cases[] = {
        {"no query",
         std::nullopt,
         std::nullopt,
         25,
         {"mb-junk", "mb-sent"},
         "3:mb-junk-0..mb-junk-2",
         "25:mb-sent-0..mb-sent-24"},
        {"empty members",
         "mailbox=&search=&filter=&position=0",
         std::nullopt,
         25,
         {"mb-junk", "mb-sent"},
         "3:mb-junk-0..mb-junk-2",
         "25:mb-sent-0..mb-sent-24"},
        {"limit plays no part",
         "limit=5",
         std::nullopt,
         5,
         {"mb-junk", "mb-sent"},
         "3:mb-junk-0..mb-junk-2",
         "25:mb-sent-0..mb-sent-24"},
        {"no junk mailbox",
         std::nullopt,
         without_junk,
         25,
         {"mb-sent"},
         "[]",
         "25:mb-sent-0..mb-sent-24"},
        {"junk without text id",
         std::nullopt,
         junk_without_id,
         25,
         {"mb-sent"},
         "[]",
         "25:mb-sent-0..mb-sent-24"},
        {"neither", std::nullopt, neither, 25, {}, "[]", "[]"},
        {"sent is the shown mailbox",
         std::nullopt,
         sent_is_inbox,
         25,
         {"mb-junk"},
         "3:mb-junk-0..mb-junk-2",
         "page"},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        if (c.mailboxes)
            set_mailboxes(*c.mailboxes);
        else
            set_mailboxes(standard);
        const auto answer = get(c.query);
        ASSERT_EQ(answer.status, 200u) << c.name << " " << answer.whole_body();
        std::vector<std::string> expected{mailbox_get, page_request(inbox_only, c.size),
                                          identity_get};
        for (const auto& box : c.slices) expected.push_back(slice_request(box));
        EXPECT_EQ(api_bodies(), expected) << c.name;

        const Json reply = body(answer);
        const Json& page = reply.at("messages");
        EXPECT_EQ(ids_of(page),
                  std::to_string(c.size) + ":mb-inbox-0..mb-inbox-" + std::to_string(c.size - 1))
            << c.name;
        EXPECT_EQ(reply.at("inbox"), page) << c.name;
        EXPECT_EQ(c.junk == "page" ? reply.at("junk") == page : ids_of(reply.at("junk")) == c.junk,
                  true)
            << c.name << " junk " << reply.at("junk");
        EXPECT_EQ(c.sent == "page" ? reply.at("sent") == page : ids_of(reply.at("sent")) == c.sent,
                  true)
            << c.name << " sent " << reply.at("sent");
        // Slice messages pass the sanitizer like the page's.
        for (const char* member : {"junk", "sent"})
            for (const auto& m : reply.at(member).as_array()) {
                EXPECT_FALSE(m.as_object().contains("htmlBody")) << c.name;
                EXPECT_EQ(m.at("htmlConverted"), true) << c.name;
            }
    }
}

TEST_F(Inbox, ReportsTotalAndPositionWithFallbacks) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::string query;
        int stored;
        std::function<void(JsonObject&)> adjust;
        std::uint64_t total;
        std::uint64_t position;
    };
    auto drop = [](const char* member) {
        return [member](JsonObject& reply) { reply.erase(member); };
    };
    auto set = [](const char* member, Json value) {
        return [member, value](JsonObject& reply) { reply[member] = value; };
    };
    auto both = [](std::function<void(JsonObject&)> a, std::function<void(JsonObject&)> b) {
        return [a, b](JsonObject& reply) { a(reply), b(reply); };
    };
    const Case cases[] = {
        {"reported", "mailbox=inbox", 30, nullptr, 30, 0},
        {"reported smaller than the page", "mailbox=inbox", 30, set("total", 3), 3, 0},
        {"full page without total", "mailbox=inbox", 30, drop("total"), 26, 0},
        {"short page without total", "mailbox=inbox", 7, drop("total"), 7, 0},
        {"position and full page", "mailbox=inbox&limit=10&position=50", 80, drop("total"), 61, 50},
        {"position and short page", "mailbox=inbox&position=40", 60, drop("total"), 60, 40},
        {"negative total", "mailbox=inbox", 7, set("total", -1), 7, 0},
        {"total as text", "mailbox=inbox", 7, set("total", "30"), 7, 0},
        {"null total", "mailbox=inbox", 7, set("total", nullptr), 7, 0},
        {"largest total", "mailbox=inbox", 7, set("total", max), max, 0},
        {"no position", "mailbox=inbox&position=40", 60, drop("position"), 60, 0},
        {"no position nor total", "mailbox=inbox&position=40", 60,
         both(drop("position"), drop("total")), 20, 0},
        {"negative position", "mailbox=inbox&position=5", 60,
         both(set("position", -5), drop("total")), 26, 0},
        {"largest position, no total", "mailbox=inbox", 30,
         both(set("position", max), drop("total")), max, max},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard guard(lock);
            store.clear();
            adjust_query = c.adjust;
        }
        fill("mb-inbox", c.stored);
        const auto answer = get(c.query);
        ASSERT_EQ(answer.status, 200u) << c.name << " " << answer.whole_body();
        const Json reply = body(answer);
        EXPECT_EQ(reply.at("total").to_number<std::uint64_t>(), c.total) << c.name;
        EXPECT_EQ(reply.at("position").to_number<std::uint64_t>(), c.position) << c.name;
    }
}

TEST_F(Inbox, MailServerFailuresGiveTheOneBackendAnswer) {
    fill("mb-inbox", 3);
    fill("mb-junk", 3);
    struct Case {
        const char* name;
        std::optional<std::string> query;
        std::function<void()> setup;
        std::size_t sent;  // requests that reached the fake, the failing one included
    };
    const Case cases[] = {
        {"session resource", "mailbox=inbox", [&] { server.set_session_status(500); }, 1},
        {"Mailbox/get refused", "mailbox=inbox",
         [&] {
             server.on_method_responses("Mailbox/get", [](const Json&, const std::string& id) {
                 return JsonArray{JsonArray{"error", JsonObject{{"type", "forbidden"}}, id}};
             });
         },
         2},
        {"no mailbox list", "mailbox=inbox",
         [&] {
             server.on_method("Mailbox/get",
                              [](const Json&, const std::string&) { return Json(JsonObject{}); });
         },
         2},
        {"unknown mailbox id", "mailbox=nope", [] {}, 2},
        {"role name in capitals", "mailbox=Inbox", [] {}, 2},
        {"Email/query refused", "mailbox=inbox", [&] { refused.insert("mb-inbox"); }, 3},
        {"Email/get missing", "mailbox=inbox",
         [&] {
             server.on_method_responses(
                 "Email/get", [](const Json&, const std::string&) { return JsonArray{}; });
         },
         3},
        {"Email/get under another name", "mailbox=inbox",
         [&] {
             server.on_method_responses("Email/get", [](const Json&, const std::string& id) {
                 return JsonArray{JsonArray{"Email/changes", JsonObject{}, id}};
             });
         },
         3},
        {"page request answered 500", "mailbox=inbox",
         [&] {
             server.answer("/jmap/api", [](const keldmarch_test::RecordedRequest& r) {
                 if (r.body.find("Email/query") != std::string::npos)
                     return RawAnswer{500, "{}", "application/json", {}};
                 return RawAnswer{200,
                                  R"({"methodResponses":[["Mailbox/get",{"list":[{"id":"mb-inbox",)"
                                  R"("name":"Inbox","role":"inbox"}]},"m"]]})",
                                  "application/json",
                                  {}};
             });
         },
         3},
        {"junk slice refused", std::nullopt, [&] { refused.insert("mb-junk"); }, 5},
        {"sent slice refused", std::nullopt, [&] { refused.insert("mb-sent"); }, 6},
        // A slice answer without its Email/get ends the first load there too.
        {"junk slice without Email/get", std::nullopt, [&] { without_get.insert("mb-junk"); }, 5},
        {"sent slice without Email/get", std::nullopt, [&] { without_get.insert("mb-sent"); }, 6},
    };
    for (const auto& c : cases) {
        server.clear_scripts();
        serve_mail();
        refused.clear();
        without_get.clear();
        c.setup();
        server.clear_requests();
        const auto before = km::tenant::recent_audit_events();
        const auto answer = get(c.query);
        EXPECT_EQ(answer.status, 502u) << c.name;
        EXPECT_EQ(answer.headers.first("content-type"), "application/json") << c.name;
        EXPECT_EQ(answer.whole_body(), backend_error) << c.name;
        EXPECT_EQ(server.request_count(), c.sent) << c.name;
        const auto after = km::tenant::recent_audit_events();
        ASSERT_FALSE(after.empty()) << c.name;
        EXPECT_EQ(after.size(), std::min<std::size_t>(before.size() + 1, 100)) << c.name;
        EXPECT_EQ(after.back().at("event"), "jmap.upstream") << c.name;
        EXPECT_EQ(after.back().at("outcome"), "error") << c.name;
    }
}

TEST_F(Inbox, ToleratesAnEmptyEmailGetAndAFailingIdentityGet) {
    fill("mb-inbox", 3);
    server.on_method_responses("Email/get", [](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"Email/get", JsonObject{{"accountId", "acc1"}}, id}};
    });
    server.on_method_responses("Identity/get", [](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"error", JsonObject{{"type", "forbidden"}}, id}};
    });
    const auto answer = get("mailbox=inbox");
    ASSERT_EQ(answer.status, 200u) << answer.whole_body();
    const Json reply = body(answer);
    EXPECT_EQ(reply.at("messages"), JsonArray{});
    EXPECT_EQ(km::write_json(reply.at("identities")),
              R"([{"email":"user@example.test","id":"","name":""}])");
    // The reported total stands even when the page is empty.
    EXPECT_EQ(reply.at("total"), 3);
}

TEST_F(Inbox, OffersIdentitiesOfTheOrganizationDomain) {
    server.on_method("Identity/get", [](const Json&, const std::string&) {
        return Json(
            JsonObject{{"list", JsonArray{JsonObject{{"id", "o"}, {"email", "x@other.org"}},
                                          JsonObject{{"id", "b"}, {"email", "b@example.test"}},
                                          JsonObject{{"id", "me"}, {"email", "User@Example.Test"}},
                                          JsonObject{{"id", "a"}, {"email", "a@EXAMPLE.test"}}}}});
    });
    auto ids = [](const Json& reply) {
        std::string s;
        for (const auto& i : reply.at("identities").as_array())
            s += std::string(i.at("id").as_string()) + ",";
        return s;
    };
    EXPECT_EQ(ids(body(get("mailbox=inbox"))), "me,a,b,");
    gateway->org_domain.reset();
    EXPECT_EQ(ids(body(get("mailbox=inbox"))), "me,a,b,o,");
    server.on_method("Identity/get", [](const Json&, const std::string&) {
        return Json(JsonObject{{"list", JsonArray{}}});
    });
    EXPECT_EQ(km::write_json(body(get("mailbox=inbox")).at("identities")),
              R"([{"email":"user@example.test","id":"","name":"","primary":true}])");
}

TEST_F(Inbox, NumbersWithFractionOrExponentDoNotCount) {
    // Written by hand: the fake's own writer would print 12.0 as 12.
    JsonArray page;
    for (int i = 0; i < 25; ++i) page.push_back(email("m" + std::to_string(i)));
    const std::string list = km::write_json(page);
    const std::pair<const char*, const char*> cases[] = {
        {R"("position":0,"total":12.0)", R"("position":0,"total":26)"},
        {R"("position":0,"total":3e1)", R"("position":0,"total":26)"},
        {R"("position":0,"total":18446744073709551616)", R"("position":0,"total":26)"},
        {R"("position":5.0,"total":60)", R"("position":0,"total":60)"},
        {R"("position":1E1)", R"("position":0,"total":26)"},
        {R"("position":18446744073709551615,"total":18446744073709551615)",
         R"("position":18446744073709551615,"total":18446744073709551615)"},
    };
    for (const auto& [members, expected] : cases) {
        server.answer("/jmap/api", [members = std::string(members),
                                    list](const keldmarch_test::RecordedRequest& r) {
            std::string text;
            if (r.body.find(R"("Mailbox/get")") != std::string::npos)
                text = R"({"methodResponses":[["Mailbox/get",{"list":)" +
                       km::write_json(FakeMailServer::default_mailboxes()) + R"(},"m"]]})";
            else if (r.body.find(R"("Identity/get")") != std::string::npos)
                text = R"({"methodResponses":[["Identity/get",{"list":[]},"i"]]})";
            else
                text = R"({"methodResponses":[["Email/query",{"ids":[],)" + members +
                       R"(},"q"],["Email/get",{"list":)" + list + R"(},"g"]]})";
            return RawAnswer{200, text, "application/json", {}};
        });
        const auto answer = get("mailbox=inbox");
        ASSERT_EQ(answer.status, 200u) << members << " " << answer.whole_body();
        const Json reply = body(answer);
        EXPECT_EQ(R"("position":)" + km::write_json(reply.at("position")) + R"(,"total":)" +
                      km::write_json(reply.at("total")),
                  expected)
            << members;
    }
}

TEST_F(Inbox, ListsOfMegabytesAnswerAsSmallOnesDo) {
    // Newsletters large enough that the page and the Junk slice each come
    // in an answer of more than a megabyte; some members repeated, numbers
    // of every kind, escapes and text outside ASCII.
    const auto newsletter = [](const std::string& id) {
        std::string html = "<h1>Tides &amp; \u00e9t\u00e9 " + id + "</h1>";
        while (html.size() < 90'000)
            html += "<p>Line \"quoted\"\tand tabbed &lt;" + id + "&gt;</p>";
        const Json part = JsonObject{{"partId", "1"}, {"type", "text/html"}};
        return Json(JsonObject{
            {"id", id},
            {"size", -12},
            {"score", 0.25},
            {"count", std::numeric_limits<std::uint64_t>::max()},
            {"subject", "S\u00fcbject \u2603 " + id},
            {"preview", "<b>" + id + "</b>"},
            {"textBody", JsonArray{part}},
            {"htmlBody", JsonArray{part}},
            {"bodyValues", JsonObject{{"1", JsonObject{{"value", html}, {"isTruncated", true}}}}}});
    };
    std::vector<Json> inbox;
    std::vector<Json> junk;
    {
        std::lock_guard guard(lock);
        for (int i = 0; i < 20; ++i) {
            inbox.push_back(newsletter("i" + std::to_string(i)));
            store["mb-inbox"].push_back(inbox.back());
        }
        for (int i = 0; i < 15; ++i) {
            junk.push_back(newsletter("j" + std::to_string(i)));
            store["mb-junk"].push_back(junk.back());
        }
        store["mb-sent"].push_back(email("s1"));
    }
    const auto answer = get(std::nullopt);
    ASSERT_EQ(answer.status, 200u) << answer.whole_body().substr(0, 300);
    ASSERT_GT(answer.whole_body().size(), std::size_t{3} << 20);
    const Json reply = body(answer);
    const auto expect_list = [](const Json& got, const std::vector<Json>& stored) {
        ASSERT_EQ(got.as_array().size(), stored.size());
        for (std::size_t i = 0; i < stored.size(); ++i)
            EXPECT_EQ(km::write_json(got.at(i)), km::write_json(km::sanitize_email_item(stored[i])))
                << i;
    };
    expect_list(reply.at("messages"), inbox);
    expect_list(reply.at("inbox"), inbox);
    expect_list(reply.at("junk"), junk);
    EXPECT_EQ(ids_of(reply.at("sent")), "1:s1..s1");
    EXPECT_EQ(answer.whole_body().find("<p>"), std::string::npos);
}
