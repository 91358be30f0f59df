// GET /api/directory against the fake mail server: the exact requests of the
// three sources, the suggestions in source order with every address once,
// the needle, the cut to 20, and sources that fail without a trace.
#include "diagnostics/directory.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/answers.hpp"
#include "support/diagnostics_fixture.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::DiagnosticsFixture;
using keldmarch_test::RawAnswer;
using keldmarch_test::RecordedRequest;
using km::Json;
using km::JsonArray;
using km::JsonObject;

namespace {

const std::string principals = "urn:ietf:params:jmap:principals";
const std::string contacts = "urn:ietf:params:jmap:contacts";

// The tests compare request bodies byte for byte, so the member order in this text matters. The
// filter is inserted as finished JSON, "{}" for no search. The get call takes its ids from the
// query "pq" by back-reference, which lets both calls travel in one request.
std::string principal_request(const std::string& filter) {
    return R"({"methodCalls":[["Principal/query",{"accountId":"acc1","filter":)" + filter +
           R"(,"limit":25},"pq"],["Principal/get",{"#ids":{"name":"Principal/query","path":"/ids","resultOf":"pq"},"accountId":"acc1","properties":["id","name","email","type","description"]},"pg"]],"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:principals"]})";
}

std::string contact_request(const std::string& filter) {
    return R"({"methodCalls":[["ContactCard/query",{"accountId":"acc1","filter":)" + filter +
           R"(,"limit":25},"cq"],["ContactCard/get",{"#ids":{"name":"ContactCard/query","path":"/ids","resultOf":"cq"},"accountId":"acc1","properties":["id","name","emails"]},"cg"]],"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:contacts"]})";
}

// Differs from the two above in asking for 30 messages instead of 25 entries, newest first, and in
// reading only the address fields of each.
std::string recent_request(const std::string& filter) {
    return R"({"methodCalls":[["Email/query",{"accountId":"acc1","filter":)" + filter +
           R"(,"limit":30,"sort":[{"isAscending":false,"property":"receivedAt"}]},"eq"],["Email/get",{"#ids":{"name":"Email/query","path":"/ids","resultOf":"eq"},"accountId":"acc1","properties":["from","to","cc"]},"eg"]],"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]})";
}

// Parsing and writing again with the gateway's own writer lets the expected JSON be laid out
// freely and still be compared as text.
std::string normalized(std::string_view text) {
    return km::write_json(boost::json::parse(text));
}

// A get answer with this list.
Json listed(Json list) {
    return JsonObject{{"list", std::move(list)}, {"notFound", JsonArray{}}, {"state", "s1"}};
}

class Directory : public DiagnosticsFixture {
  protected:
    void SetUp() override {
        // The base fixture has to be set up first; the capabilities are then advertised so that
        // directory and contacts are asked by default.
        DiagnosticsFixture::SetUp();
        advertise({principals, contacts});
    }
    // Each get method answers this list (any JSON, to test "list" that is none).
    void answer_get(const std::string& method, Json list) {
        // The list is captured by value and returned whatever the filter says, so any narrowing
        // seen in the answers is done by the gateway. A later call for the same method replaces
        // the list.
        mail.on_method(method, [list](const Json&, const std::string&) { return listed(list); });
    }
    // Each entry covers one reading rule. For principals the description wins over the name, a
    // blank description falls back to the name, entries with a missing or malformed address are
    // dropped, blanks around an address are trimmed, and a description that is a number leaves the
    // name empty.
    void seed_every_source() {
        answer_get("Principal/get", boost::json::parse(R"([
            {"email": "ann@example.test", "name": "ann", "description": "Ann Lee"},
            {"email": "Bob@Example.test", "name": "Bob B", "description": " \t "},
            {"name": "No Address", "description": "nobody"},
            {"email": "not an address", "name": "X"},
            {"email": " ivy@example.test ", "description": 7}
        ])"));
        // A contact's name may be an object with "full" or plain text; a number gives an empty
        // name. Addresses are read only from an object of objects, so "none" and the array in the
        // last card yield nothing.
        answer_get("ContactCard/get", boost::json::parse(R"([
            {"name": {"full": "Bob Other"},
             "emails": {"b": {"address": "bob@example.test"}, "a": {"address": "cat@example.net"}}},
            {"name": "Dan Plain", "emails": {"x": {"address": "dan@example.net"}, "y": "none"}},
            {"name": 5, "emails": {"k": {"address": "eve@example.net"}}},
            {"name": {"full": "No Emails"}, "emails": ["zed@example.net"]}
        ])"));
        answer_get("Email/get", boost::json::parse(R"([
            {"from": [{"name": "Ann Again", "email": "ANN@example.test"}],
             "to": [{"email": "fay@example.net"}, {"name": "Nameless"}],
             "cc": [{"name": "Gus\u0000 G", "email": "gus@example.net"}]},
            {"from": [{"email": "user@example.test", "name": "Me"}], "to": "nobody"},
            "not a message"
        ])"));
    }
    Json answer_json(const std::string& query) {
        const auto answer = get(km::diagnostics::directory, query);
        // EXPECT is used because ASSERT cannot return from a function with a result. After a wrong
        // status the parse still runs and throws if the body is not JSON.
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return boost::json::parse(answer.body);
    }
    // The "email" of every entry.
    static std::vector<std::string> emails(const Json& answer) {
        std::vector<std::string> out;
        for (const auto& e : answer.at("entries").as_array())
            out.emplace_back(e.at("email").as_string());
        return out;
    }
};

TEST_F(Directory, EverySourceInOrderEachAddressOnce) {
    seed_every_source();
    use_rules({"*", "*@example.test", "hal@example.net", "GUS@example.net", "not-an-address"});
    const auto answer = get(km::diagnostics::directory, "");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(api_bodies(),
              (std::vector<std::string>{principal_request("{}"), contact_request("{}"),
                                        recent_request("{}")}));
    EXPECT_EQ(answer.body, normalized(R"({"directoryEnabled": true,
        "sources": ["directory", "contacts", "recent"],
        "entries": [
          {"email": "ann@example.test", "name": "Ann Lee", "source": "directory"},
          {"email": "Bob@Example.test", "name": "Bob B", "source": "directory"},
          {"email": "ivy@example.test", "name": "", "source": "directory"},
          {"email": "cat@example.net", "name": "Bob Other", "source": "contacts"},
          {"email": "dan@example.net", "name": "Dan Plain", "source": "contacts"},
          {"email": "eve@example.net", "name": "", "source": "contacts"},
          {"email": "fay@example.net", "name": "", "source": "recent"},
          {"email": "gus@example.net", "name": "Gus G", "source": "recent"},
          {"email": "user@example.test", "name": "Me", "source": "recent"},
          {"email": "hal@example.net", "name": "", "source": "policy"}
        ]})"));
    EXPECT_TRUE(audit_since_mark().empty());
}

// No source is seeded, so only the rules and the user's own address are left. The own address
// closes the list with an empty name.
TEST_F(Directory, TheOwnAddressComesLast) {
    use_rules({"hal@example.net"});
    const Json answer = answer_json("");
    EXPECT_EQ(km::write_json(answer.at("entries")),
              normalized(R"([{"email": "hal@example.net", "name": "", "source": "policy"},
                             {"email": "user@example.test", "name": "", "source": "self"}])"));
    // The fake answers every get of the three sources with an error unless
    // told otherwise: none of them answered with a list.
    EXPECT_EQ(answer.at("directoryEnabled"), false);
    EXPECT_EQ(answer.at("sources"), JsonArray{});
}

TEST_F(Directory, TheSearchGoesAsTypedAndMatchesIgnoringAsciiCase) {
    seed_every_source();
    answer_get("Email/get", boost::json::parse(R"([
        {"from": [{"name": "HANNAH", "email": "h@example.net"}],
         "to": [{"name": "Bob", "email": "bob@example.test"}, {"email": "JoAnn@example.net"}]}
    ])"));
    use_rules({"annex@example.net", "other@example.net"});
    const Json answer = answer_json("q=%20%20ANN%09");
    const std::string filter = R"({"text":"ANN"})";
    EXPECT_EQ(api_bodies(),
              (std::vector<std::string>{principal_request(filter), contact_request(filter),
                                        recent_request(filter)}));
    // bob@example.test was refused for the needle under "Bob B" and "Bob
    // Other", and is refused under "Bob" again; nothing of the address was kept.
    EXPECT_EQ(emails(answer), (std::vector<std::string>{"ann@example.test", "h@example.net",
                                                        "JoAnn@example.net", "annex@example.net"}));
    EXPECT_EQ(answer.at("entries").at(0).at("name"), "Ann Lee");

    // A name that matches lets an address in that an earlier source offered without one.
    answer_get("Email/get", boost::json::parse(R"([
        {"from": [{"name": "Bob Annan", "email": "BOB@example.test"}]}])"));
    EXPECT_EQ(
        emails(answer_json("q=ann")),
        (std::vector<std::string>{"ann@example.test", "BOB@example.test", "annex@example.net"}));
}

// A refused search must leave the mail server without a single request, not even for the session.
TEST_F(Directory, SearchTextChecksComeBeforeAnyRequest) {
    const std::string invalid = R"({"error":"Enter a valid directory search query."})";
    struct Case {
        std::string query;
        unsigned status;
        std::string filter;  // sent; empty when refused
    };
    const std::string q128(128, 'q');
    // The limit of 128 applies after trimming, so 128 letters with three blanks around them pass
    // and 129 letters fail. A no-break space is trimmed too, which leaves an empty search and the
    // filter "{}". Inside the text NUL and U+0085 are refused, while the line separator U+2028 is
    // allowed. Repeating a parameter matters for q only.
    const std::vector<Case> cases{
        {"q=" + q128, 200, R"({"text":")" + q128 + R"("})"},
        {"q=%20%20" + q128 + "%20", 200, R"({"text":")" + q128 + R"("})"},
        {"q=%20%09%C2%A0", 200, "{}"},
        {"other=1&other=2", 200, "{}"},
        {"q=" + q128 + "q", 400, ""},
        {"q=a%00b", 400, ""},
        {"q=a%C2%85b", 400, ""},
        {"q=a%E2%80%A8b", 200, km::write_json(JsonObject{{"text", "a\u2028b"}})},
        {"q=a&q=b", 400, ""},
        {"q=%ZZ", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Without this the requests of accepted cases would still be counted when a refused one
        // expects none.
        mail.clear_requests();
        const auto answer = get(km::diagnostics::directory, c.query);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // An empty string marks a refusal; a search without text is "{}" and takes the other path.
        if (c.filter.empty()) {
            EXPECT_EQ(mail.request_count(), 0u);
            // A repeated q and a broken percent escape get a plain text refusal, the remaining
            // cases the JSON error. The prefix "q=a&" does not catch "q=a%00b" or "q=a%C2%85b".
            if (c.query.starts_with("q=a&") || c.query.starts_with("q=%ZZ")) {
                EXPECT_EQ(answer.headers.first("content-type"), "text/plain; charset=utf-8");
            } else {
                EXPECT_EQ(answer.body, invalid);
            }
            continue;
        }
        EXPECT_EQ(api_bodies(),
                  (std::vector<std::string>{principal_request(c.filter), contact_request(c.filter),
                                            recent_request(c.filter)}));
    }
}

// The stages go from sources not asked, through single method errors, to whole requests that fail.
// The answer stays 200 until the session itself fails.
TEST_F(Directory, FailingSourcesAreLeftOutWithoutATrace) {
    seed_every_source();
    // Without the capabilities, neither directory nor contacts is asked.
    withdraw(principals);
    Json answer = answer_json("");
    EXPECT_EQ(api_bodies(), (std::vector<std::string>{recent_request("{}")}));
    EXPECT_EQ(answer.at("directoryEnabled"), false);
    EXPECT_EQ(answer.at("sources"), JsonArray{"recent"});
    EXPECT_EQ(answer.at("entries").at(0).at("source"), "recent");

    // Refused, misnamed or without a list: only the get responses count.
    advertise({principals, contacts});
    // Both principal calls fail, so the directory drops out. For contacts only the query fails
    // while the get still returns its list, which is enough to count. The mail source answers its
    // get, but with text for a list, and is left out.
    mail.on_method_responses("Principal/get", [](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"error", JsonObject{{"type", "forbidden"}}, id}};
    });
    mail.on_method_responses("Principal/query", [](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"error", JsonObject{{"type", "forbidden"}}, id}};
    });
    mail.on_method_responses("ContactCard/query", [](const Json&, const std::string& id) {
        return JsonArray{JsonArray{"error", JsonObject{{"type", "forbidden"}}, id}};
    });
    answer_get("Email/get", "not a list");
    answer = answer_json("");
    EXPECT_EQ(answer.at("directoryEnabled"), false);
    EXPECT_EQ(answer.at("sources"), JsonArray{"contacts"}) << "an errored query does not count";
    EXPECT_EQ(emails(answer),
              (std::vector<std::string>{"cat@example.net", "bob@example.test", "dan@example.net",
                                        "eve@example.net", "user@example.test"}));

    // Whole requests that fail: an error status, no "methodResponses" array.
    mail.answer("/jmap/api", [](const RecordedRequest& r) {
        if (r.body.find("Principal/") != std::string::npos)
            return RawAnswer{500, "{}", "application/json", {}};
        if (r.body.find("ContactCard/") != std::string::npos)
            return RawAnswer{200, R"({"methodResponses":{}})", "application/json", {}};
        return RawAnswer{
            200, R"({"methodResponses":[["Email/get",{"list":[]},"eg"]]})", "application/json", {}};
    });
    answer = answer_json("");
    EXPECT_EQ(answer.at("directoryEnabled"), false);
    // An empty list is still a list: "recent" counts as a source although it adds no entry, and
    // only the user's own address remains.
    EXPECT_EQ(answer.at("sources"), JsonArray{"recent"});
    EXPECT_EQ(emails(answer), std::vector<std::string>{"user@example.test"});
    EXPECT_TRUE(audit_since_mark().empty());

    // The session alone fails the request.
    mail.set_session_status(401);
    const auto failed = get(km::diagnostics::directory, "");
    EXPECT_EQ(failed.status, 502u);
    EXPECT_EQ(failed.body, keldmarch_test::backend_error);
    // The mark has not moved since the checks above, so this single event also shows that the
    // failed sources recorded none.
    EXPECT_EQ(audit_since_mark(), std::vector<std::string>{"jmap.upstream/error/JMAP call failed"});
}

// One message with 25 recipients fills the list. r0 to r19 stay, r20 to r24 are cut, and neither
// the rule nor the own address finds room.
TEST_F(Directory, MoreThanTwentyAreCutSoLaterSourcesLoseFirst) {
    JsonArray to;
    for (int i = 0; i < 25; ++i)
        to.push_back(JsonObject{{"email", "r" + std::to_string(i) + "@example.net"}});
    answer_get("Email/get", JsonArray{JsonObject{{"to", to}}});
    use_rules({"hal@example.net"});
    Json answer = answer_json("");
    auto got = emails(answer);
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(got.front(), "r0@example.net");
    EXPECT_EQ(got.back(), "r19@example.net");

    // 18 before: the two rules take the last places, the own address none.
    to.resize(18);
    answer_get("Email/get", JsonArray{JsonObject{{"to", to}}});
    use_rules({"hal@example.net", "ida@example.net"});
    got = emails(answer_json(""));
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(got[18], "hal@example.net");
    EXPECT_EQ(got[19], "ida@example.net");
}

}  // namespace
