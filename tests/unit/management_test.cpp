// The pure pieces of the administration module: the refusal text of a
// management call, the confirmation of a change, account rows, usernames,
// quotas and the wiping of a parsed body.
#include "admin/management.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "admin/accounts.hpp"
#include "admin/secret_body.hpp"

namespace km = keldmarch_mail;
namespace admin = keldmarch_mail::admin;
using km::Json;

namespace {

// Throws on invalid text, so a typing error in a case table fails the test instead of passing as
// an odd input.
Json parse(std::string_view text) {
    return boost::json::parse(text);
}

TEST(CheckJmapErr, FirstEntryWithTheCallIdDecides) {
    // `text` is the expected refusal; nullopt means that no refusal was found, which is also the
    // result for a response without a usable entry.
    struct Case {
        const char* response;
        std::optional<std::string> text;
    };
    // The text is the type, then ": " and the description if that is a nonempty string. A missing
    // or non-string type falls back to "error", so type 7 with description "odd" gives "error:
    // odd". An entry is chosen by its call id before its name is looked at: one named 7 with id
    // "aq" settles the matter with no refusal, and the error after it is not reached.
    const std::vector<Case> cases{
        {R"({})", std::nullopt},
        {R"({"methodResponses":{}})", std::nullopt},
        {R"({"methodResponses":[]})", std::nullopt},
        {R"({"methodResponses":[["x:Account/query",{},"aq"]]})", std::nullopt},
        {R"({"methodResponses":[["error",{"type":"forbidden"},"aq"]]})", "forbidden"},
        {R"({"methodResponses":[["error",{"type":"forbidden","description":"No way"},"aq"]]})",
         "forbidden: No way"},
        {R"({"methodResponses":[["error",{"type":"forbidden","description":""},"aq"]]})",
         "forbidden"},
        {R"({"methodResponses":[["error",{"type":7,"description":"odd"},"aq"]]})", "error: odd"},
        {R"({"methodResponses":[["error",{},"aq"]]})", "error"},
        {R"({"methodResponses":[["error","not an object","aq"]]})", "error"},
        {R"({"methodResponses":[["error",{"description":3},"aq"]]})", "error"},
        // Other call ids, short entries and non-string ids are passed over.
        {R"({"methodResponses":[["error",{"type":"a"},"ag"],["error",{"type":"b"},"aq"]]})", "b"},
        {R"({"methodResponses":[["error",{"type":"a"}],["error",{"type":"b"},"aq"]]})", "b"},
        {R"({"methodResponses":[["error",{"type":"a"},1],["error",{"type":"b"},"aq"]]})", "b"},
        {R"({"methodResponses":["x",["error",{"type":"b"},"aq"]]})", "b"},
        // The first entry with the call id decides, whatever comes later.
        {R"({"methodResponses":[["x:Account/query",{},"aq"],["error",{"type":"b"},"aq"]]})",
         std::nullopt},
        {R"({"methodResponses":[["error",{"type":"a"},"aq"],["x:Account/query",{},"aq"]]})", "a"},
        {R"({"methodResponses":[[7,{},"aq"],["error",{"type":"b"},"aq"]]})", std::nullopt},
        // Compared byte for byte.
        {R"({"methodResponses":[["error",{"type":"a"},"AQ"]]})", std::nullopt},
        {R"({"methodResponses":[["error",{"type":"a"},"aq "]]})", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(admin::check_jmap_err(parse(c.response), "aq"), c.text) << c.response;
    // A response that is not an object at all gives no refusal either.
    EXPECT_EQ(admin::check_jmap_err(Json("text"), "aq"), std::nullopt);
}

TEST(ConfirmChange, OnlyAListedIdCounts) {
    using Kind = admin::Change::Kind;
    // `error` is the full text expected for a change of A1 with the message "no".
    struct Case {
        Kind kind;
        const char* arguments;
        const char* error;  // nullptr: confirmed
    };
    // A nonempty failure object refuses the change even if it names another id, as
    // "notUpdated":{"A2":{}} does although A1 is listed as updated. A failure member that is null,
    // empty or an array is passed over. After that, A1 must appear in the success member in the
    // shape that fits the kind: a key of an object for updates, a string in an array for destroys.
    // The value under the key does not matter, so null confirms too.
    const std::vector<Case> cases{
        {Kind::update, R"({"updated":{"A1":null}})", nullptr},
        {Kind::update, R"({"updated":{"A1":{"x":1}},"notUpdated":{}})", nullptr},
        {Kind::update, R"({"updated":{"A1":null},"notUpdated":null})", nullptr},
        {Kind::update, R"({"updated":{"A1":null},"notUpdated":[{"A2":{}}]})", nullptr},
        {Kind::update, R"({"updated":{"A1":null},"notUpdated":{"A2":{}}})", "no"},
        {Kind::update, R"({"notUpdated":{"A1":{"type":"notFound"}}})", "no"},
        {Kind::update, R"({})", "no (not confirmed)"},
        {Kind::update, R"({"updated":null})", "no (not confirmed)"},
        {Kind::update, R"({"updated":{"A2":null}})", "no (not confirmed)"},
        {Kind::update, R"({"updated":["A1"]})", "no (not confirmed)"},
        {Kind::destroy, R"({"destroyed":["A0","A1"]})", nullptr},
        {Kind::destroy, R"({"destroyed":["A1"],"notDestroyed":{}})", nullptr},
        {Kind::destroy, R"({"destroyed":["A1"],"notDestroyed":{"A1":{}}})", "no"},
        {Kind::destroy, R"({"notDestroyed":{"A1":{"type":"notFound"}}})", "no"},
        {Kind::destroy, R"({})", "no (not confirmed)"},
        {Kind::destroy, R"({"destroyed":[]})", "no (not confirmed)"},
        {Kind::destroy, R"({"destroyed":{"A1":null}})", "no (not confirmed)"},
        {Kind::destroy, R"({"destroyed":[["A1"]]})", "no (not confirmed)"},
        // The failure list of the other kind is not looked at.
        {Kind::destroy, R"({"destroyed":["A1"],"notUpdated":{"A1":{}}})", nullptr},
        {Kind::update, R"({"updated":{"A1":null},"notDestroyed":{"A1":{}}})", nullptr},
    };
    for (const auto& c : cases) {
        // The same id and message serve all cases, so the suffix "(not confirmed)" tells silence
        // about A1 from a reported failure, which gives the plain message.
        auto result = admin::confirm_change(parse(c.arguments), c.kind, "A1", "no");
        if (!c.error) {
            EXPECT_TRUE(result) << c.arguments;
        } else {
            // error() is read next and needs a failed result, so a wrongly confirmed change stops
            // the test here.
            ASSERT_FALSE(result) << c.arguments;
            EXPECT_EQ(result.error().joined(), c.error) << c.arguments;
        }
    }
}

TEST(AccountRow, CopiesDefaultsAndReadsTheRole) {
    struct Case {
        const char* entry;
        const char* row;
    };
    // Members are treated in two ways. id, name and quota are copied whatever their type and
    // become null when missing. description, enabled and "@type" must have the right type, else
    // they become "", true and "User"; thus "enabled":"no" gives true. The role comes from the
    // "@type" of a roles object or from roles as a plain string; an array such as ["Admin"] yields
    // "User". An entry that is not an object gives a row made of defaults.
    const std::vector<Case> cases{
        {R"({"id":"A1","name":"alice","description":"Alice","enabled":false,"quota":5,)"
         R"("@type":"Individual","roles":{"@type":"Admin"}})",
         R"({"description":"Alice","enabled":false,"id":"A1","name":"alice","quota":5,)"
         R"("role":"Admin","type":"Individual"})"},
        {R"({"id":"A2","name":"bob"})",
         R"({"description":"","enabled":true,"id":"A2","name":"bob","quota":null,)"
         R"("role":"User","type":"User"})"},
        {R"({"id":"A3","roles":"Admin"})",
         R"({"description":"","enabled":true,"id":"A3","name":null,"quota":null,)"
         R"("role":"Admin","type":"User"})"},
        // Members of other types: copied as they are, or their defaults.
        {R"({"id":7,"name":["x"],"quota":"big","description":1,"enabled":"no","@type":2,)"
         R"("roles":{"@type":3}})",
         R"({"description":"","enabled":true,"id":7,"name":["x"],"quota":"big",)"
         R"("role":"User","type":"User"})"},
        {R"({"roles":["Admin"]})",
         R"({"description":"","enabled":true,"id":null,"name":null,"quota":null,)"
         R"("role":"User","type":"User"})"},
        {R"("not an object")",
         R"({"description":"","enabled":true,"id":null,"name":null,"quota":null,)"
         R"("role":"User","type":"User"})"},
    };
    // Comparing written text works because write_json sorts the names, so the order in which the
    // row is filled does not matter.
    for (const auto& c : cases)
        EXPECT_EQ(km::write_json(admin::account_row(parse(c.entry))), c.row) << c.entry;
}

TEST(NormalizedUsername, TrimsLowerCasesAndChecks) {
    // 64 characters is the longest name accepted; the cases below add one more to cross the limit.
    const std::string longest(64, 'a');
    struct Case {
        std::string given;
        std::optional<std::string> name;
    };
    // The length counts after trimming: 64 letters between two spaces pass, 65 letters do not.
    // Dots are allowed inside a name, but not at either end or twice in a row. White space inside
    // a name is refused, not removed, and a full address is refused for its "@". Letters outside
    // ASCII are refused in either case.
    const std::vector<Case> cases{
        {"  Alice.Smith\t", "alice.smith"},
        {"\u00a0Bob\u2003", "bob"},  // Unicode white space is trimmed too
        {"a+b-c_d.e9", "a+b-c_d.e9"},
        {longest, longest},
        {" " + longest + " ", longest},
        {longest + "a", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".alice", std::nullopt},
        {"alice.", std::nullopt},
        {"al..ice", std::nullopt},
        {"alice@example.test", std::nullopt},
        {"al ice", std::nullopt},
        {"j\u00f6rg", std::nullopt},
        {"al/ice", std::nullopt},
        {"\u00c4", std::nullopt},  // no case folding outside ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(admin::normalized_username(c.given), c.name) << c.given;
}

// The factor is 1048576, or 2^20. The largest input that still fits is 2^44 - 1 = 17592186044415,
// giving 2^64 - 2^20. One more would reach 2^64, which wraps to 0 in 64 bits, so the result stays
// at the maximum 2^64 - 1 instead of turning a huge quota into none.
TEST(QuotaBytes, MultipliesAndSaturates) {
    EXPECT_EQ(admin::quota_bytes(1), 1'048'576u);
    EXPECT_EQ(admin::quota_bytes(1024), 1'073'741'824u);
    EXPECT_EQ(admin::quota_bytes(17'592'186'044'415u), 18'446'744'073'708'503'040u);
    EXPECT_EQ(admin::quota_bytes(17'592'186'044'416u), 18'446'744'073'709'551'615u);
    EXPECT_EQ(admin::quota_bytes(18'446'744'073'709'551'615u), 18'446'744'073'709'551'615u);
}

TEST(Management, CapabilitiesAndBackReference) {
    // Compared as a vector, so the order of the capabilities is fixed along with their names.
    EXPECT_EQ(admin::management_using(),
              (std::vector<std::string>{"urn:ietf:params:jmap:core", "urn:stalwart:jmap"}));
    // The arguments are the call id and then the method of the earlier call. The object is a JMAP
    // result reference: the server replaces it with what it finds at "/ids" in the answer to call
    // "aq", so one request can query ids and use them.
    EXPECT_EQ(km::write_json(admin::ids_of("aq", "x:Account/query")),
              R"({"name":"x:Account/query","path":"/ids","resultOf":"aq"})");
    // The written form is the JMAP triple of name, arguments and call id, and empty arguments must
    // come out as {} rather than null or [].
    EXPECT_EQ(km::write_json(admin::invocation("x:Sharing/get", {}, "sh")),
              R"(["x:Sharing/get",{},"sh"])");
}

}  // namespace
