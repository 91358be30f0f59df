#include "core/json_members.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <vector>

namespace km = keldmarch_mail;

// The text equals write_json of the object that holds the same members,
// whatever their order and whether a value stands under several names.
TEST(JsonMembers, WritesWhatTheWholeObjectWouldGive) {
    const km::Json page = boost::json::parse(R"([{"z":"a\"b\n","a":[1,{"y":null,"b":2}]}])");
    const km::Json small = boost::json::parse(R"({"b":true,"a":-1.5})");
    const km::Json text = "caf\xc3\xa9";
    struct Case {
        std::vector<km::JsonMember> members;
    };
    std::vector<Case> cases = {
        {{}},
        {{{"only", &page}}},
        {{{"sent", &small}, {"messages", &page}, {"inbox", &page}, {"csrf", &text}}},
        {{{"b", &page}, {"B", &text}, {"\xc3\xa9", &small}, {"a", &page}, {"e\"q", &page}}},
    };
    // A value given as its text, once or under two names.
    const std::string page_text = km::write_json(page);
    cases.push_back(
        {{{"sent", &small}, {"messages", nullptr, page_text}, {"inbox", nullptr, page_text}}});
    for (auto c : cases) {
        km::JsonObject whole;
        for (const auto& m : c.members)
            whole[m.name] = m.value ? *m.value : boost::json::parse(m.text);
        EXPECT_EQ(km::write_json_members(c.members), km::write_json(whole));
    }
}
