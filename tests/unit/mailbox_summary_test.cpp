/*
 * Checks how a Mailbox/get answer becomes the mailbox list shown to a client: an array of objects
 * with a fixed set of members, sorted by role, then sortOrder, then lower-cased name. answer()
 * wraps a list in the response envelope and ids() reduces a summary to its order, so the sorting
 * cases can be written as plain lists. Entries without a text id and name are dropped, while an
 * answer without a usable list fails as a whole.
 */
#include "mail/mailbox_summary.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

using namespace keldmarch_mail;

namespace {

// The list is spliced in as raw text, so it must be valid JSON itself; boost::json::parse throws
// otherwise. The entry has the JMAP form of name, arguments and call id, here "m".
Json answer(const std::string& list) {
    return boost::json::parse(R"({"methodResponses":[["Mailbox/get",{"accountId":"A","list":)" +
                              list + R"(},"m"]]})");
}

// The "id" of each summary object, in order.
std::vector<std::string> ids(const JsonArray& summary) {
    // Keeps the order of the summary, which is what the sorting cases compare.
    std::vector<std::string> out;
    for (const auto& s : summary) out.emplace_back(s.at("id").as_string());
    return out;
}

}  // namespace

TEST(RoleOrder, RanksRolesExactly) {
    // Matching is exact: another case, a trailing space or an empty string ranks 6 with the
    // unknown roles. No role at all ranks 7, behind all of them.
    const std::pair<std::optional<std::string_view>, unsigned> cases[] = {
        {"inbox", 0}, {"drafts", 1},    {"sent", 2}, {"archive", 3}, {"junk", 4},      {"trash", 5},
        {"Inbox", 6}, {"important", 6}, {"", 6},     {"inbox ", 6},  {std::nullopt, 7}};
    for (const auto& [role, rank] : cases)
        EXPECT_EQ(role_order(role), rank) << (role ? *role : "<none>");
}

TEST(MailboxSummary, BuildsEveryMemberWithItsDefault) {
    // Entry c shows the defaults for unusable numbers: -1 becomes sortOrder 100, and 1.5 and "9"
    // become 0. Entry d has the role 7, which is copied as it is but does not count as a role:
    // system is false and it sorts among the mailboxes without one. There d precedes b, since both
    // have sortOrder 100 and "exp" comes before "plain". The member "extra" is not carried over.
    auto summary = mailbox_summary(answer(R"([
        {"id":"a","name":"Inbox","parentId":null,"role":"inbox","sortOrder":3,
         "unreadEmails":2,"totalEmails":9,"extra":1},
        {"id":"b","name":"Plain"},
        {"id":"c","name":"Odd","parentId":"a","role":"important","sortOrder":-1,
         "unreadEmails":1.5,"totalEmails":"9"},
        {"id":"d","name":"Exp","role":7,"sortOrder":1e2,"unreadEmails":-3,"totalEmails":null}])"));
    ASSERT_TRUE(summary) << summary.error().joined();
    EXPECT_EQ(write_json(*summary),
              R"([{"id":"a","name":"Inbox","parentId":null,"role":"inbox","sortOrder":3,)"
              R"("system":true,"total":9,"unread":2},)"
              R"({"id":"c","name":"Odd","parentId":"a","role":"important","sortOrder":100,)"
              R"("system":true,"total":0,"unread":0},)"
              R"({"id":"d","name":"Exp","parentId":null,"role":7,"sortOrder":100,)"
              R"("system":false,"total":0,"unread":0},)"
              R"({"id":"b","name":"Plain","parentId":null,"role":null,"sortOrder":100,)"
              R"("system":false,"total":0,"unread":0}])");
}

TEST(MailboxSummary, SortsByRoleThenSortOrderThenFoldedName) {
    // `order` holds the expected ids; entries that are to be dropped do not appear in it.
    struct Case {
        const char* name;
        const char* list;
        std::vector<std::string> order;
    };
    // Each key is shown to outrank the next: trash with sortOrder 999 still precedes a mailbox
    // with another role, and sortOrder 1 with name "z" precedes 5 with "a". In the case of equal
    // keys the three names all fold to "same", so the sort must be stable to give x, y, z. Folding
    // leaves non-ASCII bytes alone: "Zed" becomes "zed", whose 0x7A is below the leading 0xC3 of
    // the other name.
    const Case cases[] = {
        {"roles first, custom last",
         R"([{"id":"trash","name":"T","role":"trash","sortOrder":1},
             {"id":"custom","name":"C","sortOrder":1},
             {"id":"inbox","name":"I","role":"inbox","sortOrder":1},
             {"id":"sent","name":"S","role":"sent","sortOrder":1}])",
         {"inbox", "sent", "trash", "custom"}},
        {"all six standard roles",
         R"([{"id":"6","name":"x","role":"trash"},{"id":"5","name":"x","role":"junk"},
             {"id":"4","name":"x","role":"archive"},{"id":"3","name":"x","role":"sent"},
             {"id":"2","name":"x","role":"drafts"},{"id":"1","name":"x","role":"inbox"}])",
         {"1", "2", "3", "4", "5", "6"}},
        {"other role between trash and no role",
         R"([{"id":"none","name":"a"},{"id":"imp","name":"z","role":"important"},
             {"id":"trash","name":"z","role":"trash","sortOrder":999}])",
         {"trash", "imp", "none"}},
        {"sortOrder beats name",
         R"([{"id":"five","name":"a","sortOrder":5},{"id":"one","name":"z","sortOrder":1}])",
         {"one", "five"}},
        {"name lower-cased",
         R"([{"id":"B","name":"Banana"},{"id":"a","name":"apple"},{"id":"C","name":"cherry"}])",
         {"a", "B", "C"}},
        {"prefix first",
         R"([{"id":"long","name":"Work2"},{"id":"short","name":"work"}])",
         {"short", "long"}},
        {"equal keys keep server order",
         R"([{"id":"x","name":"Same"},{"id":"y","name":"same"},{"id":"z","name":"SAME"}])",
         {"x", "y", "z"}},
        {"missing sortOrder sorts as 100",
         R"([{"id":"none","name":"a"},{"id":"101","name":"a","sortOrder":101},
             {"id":"99","name":"z","sortOrder":99}])",
         {"99", "none", "101"}},
        {"non-ASCII bytes compared as they are",
         R"([{"id":"e","name":"\u00e9t\u00e9"},{"id":"z","name":"Zed"}])",
         {"z", "e"}},
        {"without text id or name left out",
         R"([{"id":"ok","name":"ok"},{"id":"n","name":null},{"id":1,"name":"x"},
             {"name":"noid"},{"id":"noname"},"junk",null])",
         {"ok"}},
    };
    for (const auto& c : cases) {
        // Runs the whole path from envelope to sorted summary, so a dropped entry and a misplaced
        // one both show as a different id list.
        auto summary = mailbox_summary(answer(c.list));
        ASSERT_TRUE(summary) << c.name;
        EXPECT_EQ(ids(*summary), c.order) << c.name;
    }
}

TEST(MailboxSummary, FailsWithoutUsableAnswer) {
    // The texts separate four stages: no methodResponses member, no entry for the call, an error
    // entry in its place, and an answer whose list is missing or not an array. An empty list is
    // not among these failures.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"methodResponses":[["Mailbox/get",{"list":{}},"m"]]})", "no mailboxes"},
        {R"({"methodResponses":[["Mailbox/get",{},"m"]]})", "no mailboxes"},
        {R"({"methodResponses":[["Mailbox/get",[],"m"]]})", "no mailboxes"},
        {R"({"methodResponses":[["error",{"type":"forbidden"},"m"]]})",
         "mail server rejected method Mailbox/get"},
        {R"({"methodResponses":[]})", "method missing"},
        {R"({})", "response missing"},
    };
    for (const auto& [text, error] : cases) {
        auto summary = mailbox_summary(boost::json::parse(text));
        // The error text is read below, which needs a failed result; an unexpected success
        // therefore ends the test here.
        ASSERT_FALSE(summary) << text;
        EXPECT_EQ(summary.error().message(), error) << text;
    }
}
