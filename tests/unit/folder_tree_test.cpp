// The folder rules and the mailbox-list lookups of folder management.
#include "mail/folder_tree.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

namespace km = keldmarch_mail;
using km::Ancestry;
using km::Json;
using km::JsonArray;
using km::JsonObject;

namespace {

// Each row pairs a raw name with what is kept, or with no value when the name is refused. The 128
// limit counts bytes after trimming: a blank, 128 letters and a blank are 130 bytes and pass,
// while 127 letters plus the two-byte U+00E9 make 129 and fail. Control characters are dropped at
// the ends but refuse the name when they stand inside it.
TEST(FolderTree, FolderNameIsTrimmedAndChecked) {
    struct Case {
        std::string name;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"Projects", "Projects"},
        {"  Projects 2026\t", "Projects 2026"},
        {"\u0085\u00a0Reise\u2003", "Reise"},  // NEXT LINE, NO-BREAK SPACE and EM SPACE trimmed
        {std::string(128, 'x'), std::string(128, 'x')},
        {" " + std::string(128, 'x') + " ", std::string(128, 'x')},
        {std::string(127, 'x') + "\u00e9", std::nullopt},  // 129 bytes
        {std::string(129, 'x'), std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"a\tb", std::nullopt},
        {"a\u0085b", std::nullopt},
        {"a\u007fb", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"caf\xc3", std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        const auto got = km::folder_name(c.name);
        // The result is rebuilt as an optional string, so a kept name and a refusal go through one
        // comparison.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.kept) << c.name;
    }
}

// Here an empty result and no result differ: an absent or blank parent is accepted as the top
// level, while no value means refusal. The limit of 512 bytes applies after trimming, so a tab,
// 512 letters and the two-byte U+0085, 515 bytes in all, still pass.
TEST(FolderTree, ParentIsTrimmedEmptyMeansTopLevel) {
    struct Case {
        std::optional<std::string> parent_id;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases = {
        {std::nullopt, ""},
        {"", ""},
        {" \t ", ""},
        {" mb-1 ", "mb-1"},
        {std::string(512, 'p'), std::string(512, 'p')},
        {"\t" + std::string(512, 'p') + "\u0085", std::string(512, 'p')},
        {std::string(513, 'p'), std::nullopt},
        {"mb\t1", std::nullopt},
        {"mb\u00851", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = km::folder_parent(c.parent_id);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.kept)
            << c.parent_id.value_or("(none)");
    }
}

JsonArray list(const std::string& text) {
    // Malformed JSON makes the parser throw, so a typing error in a fixture fails the test instead
    // of giving a shorter list.
    return boost::json::parse(text).as_array();
}

TEST(FolderTree, LookupsInTheMailboxList) {
    const auto boxes = list(R"([
        {"id": "in", "role": "inbox"},
        {"id": "a", "role": null, "parentId": null, "totalEmails": 3},
        {"id": "a", "role": "archive"},
        {"id": 7, "parentId": "b"},
        {"id": "b", "parentId": "in"},
        {"id": "c", "role": "", "parentId": "a "}])");
    ASSERT_NE(km::find_mailbox(boxes, "a"), nullptr);
    // Addresses are compared, not contents: the pointer leads into the caller's list and holds
    // only as long as that list is neither changed nor destroyed.
    EXPECT_EQ(km::find_mailbox(boxes, "a"), &boxes[1]);  // the first match counts
    EXPECT_EQ(km::find_mailbox(boxes, "A"), nullptr);
    // The entry whose id is the number 7 is not found by the text "7", because ids match as
    // strings only.
    EXPECT_EQ(km::find_mailbox(boxes, "7"), nullptr);

    EXPECT_TRUE(km::system_folder(boxes[0]));
    EXPECT_FALSE(km::system_folder(boxes[1]));  // null role
    EXPECT_FALSE(km::system_folder(boxes[4]));  // no role
    EXPECT_TRUE(km::system_folder(boxes[5]));   // any string, the empty one too

    EXPECT_TRUE(km::has_subfolder(boxes, "in"));
    EXPECT_TRUE(km::has_subfolder(boxes, "b"));   // a child whose own id is unusable
    EXPECT_FALSE(km::has_subfolder(boxes, "a"));  // "a " is another id
    EXPECT_FALSE(km::has_subfolder(boxes, "c"));
}

// The parser keeps 250 as a signed integer and 18446744073709551615 as an unsigned one, so both
// kinds must be read. 5.0 and 1e2 arrive as floating-point numbers and count as 0 although their
// values are whole.
TEST(FolderTree, MessageCountIsANonNegativeInteger) {
    struct Case {
        std::string mailbox;
        std::uint64_t count;
    };
    const std::vector<Case> cases = {
        {R"({"totalEmails": 250})", 250},
        {R"({"totalEmails": 0})", 0},
        {R"({"totalEmails": 18446744073709551615})", 18446744073709551615u},
        {R"({"totalEmails": -4})", 0},
        {R"({"totalEmails": 5.0})", 0},
        {R"({"totalEmails": 1e2})", 0},
        {R"({"totalEmails": "5"})", 0},
        {R"({"totalEmails": null})", 0},
        {R"({})", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(km::message_count(boost::json::parse(c.mailbox)), c.count) << c.mailbox;
}

// A chain c1 <- c2 <- ... <- cN, c1 at the top level, and the folder "f".
JsonArray chain(int n) {
    // "f" takes index 0, so folder c1 sits at index 1 and cN at index N. The walk test relies on
    // this when it edits c1 by position.
    JsonArray boxes{JsonObject{{"id", "f"}, {"parentId", nullptr}}};
    for (int i = 1; i <= n; ++i) {
        Json parent = i == 1 ? Json(nullptr) : Json("c" + std::to_string(i - 1));
        boxes.push_back(JsonObject{{"id", "c" + std::to_string(i)}, {"parentId", parent}});
    }
    return boxes;
}

// The arguments are the list, the folder to move and its proposed parent. The walk starts at that
// parent and climbs through the parentId values: meeting the folder gives inside_itself, running
// out of parents gives allowed, and an id that is not listed gives unavailable.
TEST(FolderTree, AncestryWalk) {
    const auto tree = list(R"([
        {"id": "in", "role": "inbox"},
        {"id": "f", "parentId": null},
        {"id": "f1", "parentId": "f"},
        {"id": "f2", "parentId": "f1"},
        {"id": "g", "parentId": "in"},
        {"id": "x", "parentId": "y"},
        {"id": "y", "parentId": "x"},
        {"id": "lost", "parentId": "nowhere"},
        {"id": "odd", "parentId": 5}])");
    EXPECT_EQ(km::ancestry(tree, "f", "in"), Ancestry::allowed);
    EXPECT_EQ(km::ancestry(tree, "f", "g"), Ancestry::allowed);
    EXPECT_EQ(km::ancestry(tree, "f", "odd"),
              Ancestry::allowed);  // a parentId that is no text ends it
    EXPECT_EQ(km::ancestry(tree, "f", "f"), Ancestry::inside_itself);
    EXPECT_EQ(km::ancestry(tree, "f", "f1"), Ancestry::inside_itself);
    EXPECT_EQ(km::ancestry(tree, "f", "f2"), Ancestry::inside_itself);
    // The opposite direction is fine: climbing from f reaches the top level without meeting f1.
    EXPECT_EQ(km::ancestry(tree, "f1", "f"), Ancestry::allowed);
    EXPECT_EQ(km::ancestry(tree, "f", "x"), Ancestry::inside_itself);  // a cycle meets the limit
    EXPECT_EQ(km::ancestry(tree, "f", "nowhere"), Ancestry::unavailable);
    EXPECT_EQ(km::ancestry(tree, "f", "lost"), Ancestry::unavailable);
    EXPECT_EQ(km::ancestry(tree, "f", "F"), Ancestry::unavailable);

    // The parent and 32 ancestors are looked up: 33 mailboxes pass, a 34th is refused.
    EXPECT_EQ(km::ancestry(chain(33), "f", "c33"), Ancestry::allowed);
    // The same list of 34 passes from c33, so the limit counts the steps of one walk, not the
    // mailboxes in the list.
    EXPECT_EQ(km::ancestry(chain(34), "f", "c34"), Ancestry::inside_itself);
    EXPECT_EQ(km::ancestry(chain(34), "f", "c33"), Ancestry::allowed);
    // Past the limit the walk stops before it looks the 34th id up.
    auto open_end = chain(33);
    open_end[1].as_object()["parentId"] = "missing";  // c1 now has a parent that is not listed
    // From c32 the walk looks up 32 listed folders and then "missing" as the 33rd id, which is
    // still within the limit and so is reported as not listed.
    EXPECT_EQ(km::ancestry(open_end, "f", "c32"), Ancestry::unavailable);
    EXPECT_EQ(km::ancestry(open_end, "f", "c33"), Ancestry::inside_itself);
}

}  // namespace
