// The admin part of the snapshot from a probe response: the error kind of a
// call, the totals of the query probes and the rows of the get probes.
#include "diagnostics/admin_diagnostics.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace {

namespace km = keldmarch_mail;
namespace dg = km::diagnostics;
using km::Json;

// The entries are spliced in as raw JSON, so a row can also supply something other than an array.
// Malformed text makes parse throw.
Json responses(std::string_view entries) {
    return boost::json::parse(R"({"methodResponses":)" + std::string(entries) + "}");
}

TEST(JmapErrorKind, TheFirstEntryUnderTheCallIdDecides) {
    struct Case {
        std::string entries;
        std::optional<std::pair<std::string, std::string>> kind;
    };
    // A type that is missing or not a string reads as "error", and such a description as empty.
    // The "late" row has no kind because a normal response under "dq" comes first. The "short"
    // entry has no call id, so it is passed over and the next one counts.
    const std::vector<Case> cases{
        {R"([["error",{"type":"forbidden","description":"No"},"dq"]])", {{"forbidden", "No"}}},
        {R"([["error",{},"dq"]])", {{"error", ""}}},
        {R"([["error",{"type":7,"description":["x"]},"dq"]])", {{"error", ""}}},
        {R"([["error","not an object","dq"]])", {{"error", ""}}},
        {R"([["error",{"type":"forbidden"},"qq"]])", std::nullopt},
        {R"([["x:Domain/query",{},"dq"],["error",{"type":"late"},"dq"]])", std::nullopt},
        {R"([["error",{"type":"short"}],["error",{"type":"counted"},"dq"]])", {{"counted", ""}}},
        {R"([[null,{"type":"odd"},"dq"]])", std::nullopt},
        {R"({"dq":["error",{},"dq"]})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto kind = dg::jmap_error_kind(responses(c.entries), "dq");
        // This has to be an ASSERT: the lines below read c.kind, which must hold a value whenever
        // kind does.
        ASSERT_EQ(kind.has_value(), c.kind.has_value()) << c.entries;
        if (kind) {
            EXPECT_EQ(kind->type, c.kind->first) << c.entries;
            EXPECT_EQ(kind->description, c.kind->second) << c.entries;
        }
    }
    EXPECT_FALSE(dg::jmap_error_kind(Json(nullptr), "dq"));
}

TEST(ManagementPosture, TotalsFromTotalElseIdsElseNone) {
    struct Case {
        std::string arguments;  // of the "aq" response
        Json total;
    };
    // A total counts only as a whole number that is not negative and fits; otherwise the length of
    // ids is used. So -1 with one id gives 1, and 2.5 with an empty list gives 0. 4.0 is accepted
    // as 4, while 1.8446744073709552e19, which is 2 to the power 64, is too large and leaves no
    // total without ids.
    const std::vector<Case> cases{
        {R"({"total":7,"ids":["a"]})", 7},
        {R"({"total":0})", 0},
        {R"({"ids":["a","b","c"]})", 3},
        {R"({"total":-1,"ids":["a"]})", 1},
        {R"({"total":2.5,"ids":[]})", 0},
        {R"({"total":4.0})", 4},
        {R"({"total":1.8446744073709552e19})", nullptr},
        {R"({"total":"7"})", nullptr},
        {R"({"ids":"abc"})", nullptr},
        {R"({})", nullptr},
        {R"(null)", nullptr},
    };
    for (const auto& c : cases) {
        // One response carries the same arguments for the account and the queue query, so each row
        // checks both totals.
        const Json response =
            responses(R"([["x:Account/query",)" + c.arguments +
                      R"(,"aq"],["x:QueuedMessage/query",)" + c.arguments + R"(,"qq"]])");
        const auto admin = dg::management_posture(response);
        EXPECT_EQ(admin.at("accountsTotal"), c.total) << c.arguments;
        // The two differ when nothing usable came: the account total is null, the queue total is
        // 0.
        EXPECT_EQ(admin.at("queue").at("total"), c.total.is_null() ? Json(0) : c.total)
            << c.arguments;
    }
}

TEST(ManagementPosture, RowsCopyTheNamedMembersOnly) {
    // Mixes good rows with values of the wrong type to show that these do not throw or drop out:
    // the 7 in the domain list and the null in the message list each still yield a row.
    const Json response = responses(R"([
        ["x:Domain/get", {"list": [{"id": "D1", "name": "a.test", "secret": "s"}, 7]}, "dg"],
        ["x:QueuedMessage/get", {"list": [
            {"id": "Q1", "size": {"bytes": 1}, "recipients": {"a": {}, "b": {}}},
            {"recipients": ["a", "b", "c"]}, {"recipients": "a"}, null]}, "qg"],
        ["x:DkimSignature/get", {"list": "none"}, "kg"],
        ["error", {"type": "forbidden"}, "dq"],
        ["x:Certificate/get", {"total": 3}, "cq"]
    ])");
    const auto admin = dg::management_posture(response);
    // "secret" is not copied, the absent description becomes null, and the 7 turns into a row of
    // nulls.
    EXPECT_EQ(km::write_json(admin.at("domains")),
              R"([{"description":null,"id":"D1","name":"a.test"},)"
              R"({"description":null,"id":null,"name":null}])");
    std::vector<Json> counts;
    for (const auto& row : admin.at("queue").at("messages").as_array())
        counts.push_back(row.at("recipientCount"));
    // Recipients count by members of an object (2) or elements of an array (3); a string and a
    // null row both give 0.
    EXPECT_EQ(counts, (std::vector<Json>{2, 3, 0, 0}));
    // size is copied whole, nested object included, and members that the message lacks show as
    // null.
    EXPECT_EQ(km::write_json(admin.at("queue").at("messages").at(0)),
              R"({"createdAt":null,"id":"Q1","nextRetry":null,"priority":null,)"
              R"("recipientCount":2,"returnPath":null,"size":{"bytes":1}})");
    // A list that is not an array gives no rows, but the member is still there as an empty array.
    EXPECT_EQ(admin.at("dkimSignatures"), km::JsonArray{});
    // Under another method name a probe counts as missing.
    EXPECT_EQ(admin.at("certificatesTotal"), nullptr);
    // A permission turns false on an error to the query: domains is refused through "dq" although
    // "dg" returned rows. Accounts and queue stay true with no query response at all, so true
    // means only that no error was seen.
    EXPECT_EQ(admin.at("permissions"),
              (km::JsonObject{{"accounts", true}, {"domains", false}, {"queue", true}}));
}

}  // namespace
