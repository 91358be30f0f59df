#include "core/json_members.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// In parts: the same text, each handed text moved in once and named by every
// member that hands it.
TEST(JsonMembers, InPartsGivesTheSameTextAndMovesEachHandedTextOnce) {
    const km::Json small = boost::json::parse(R"({"b":true,"a":-1.5})");
    const std::string page_text = R"([{"id":"m1"}])";
    const std::string junk_text = "[]";
    std::string page = page_text;
    std::string junk = junk_text;
    std::vector<km::JsonMember> members = {{"sent", &small},
                                           {"messages", nullptr, {}, &page},
                                           {"junk", nullptr, {}, &junk},
                                           {"inbox", nullptr, {}, &page},
                                           {"a", &small}};
    std::vector<std::string> parts;
    std::vector<std::size_t> pieces;
    km::write_json_members_in_parts(members, parts, pieces);
    std::string joined;
    for (const auto piece : pieces) joined += parts.at(piece);
    km::JsonObject whole{{"sent", small},
                         {"messages", boost::json::parse(page_text)},
                         {"junk", boost::json::parse(junk_text)},
                         {"inbox", boost::json::parse(page_text)},
                         {"a", small}};
    EXPECT_EQ(joined, km::write_json(whole));
    EXPECT_EQ(std::ranges::count(parts, page_text), 1);
    EXPECT_EQ(std::ranges::count(pieces, std::ranges::find(parts, page_text) - parts.begin()), 2);

    // Handed texts side by side have nothing between them but the member names.
    std::string only = "[1]";
    std::vector<km::JsonMember> alone = {{"x", nullptr, {}, &only}};
    parts.clear();
    pieces.clear();
    km::write_json_members_in_parts(alone, parts, pieces);
    EXPECT_EQ(parts, (std::vector<std::string>{R"({"x":)", "[1]", "}"}));
}
