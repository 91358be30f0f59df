// Collecting recipient suggestions: the display-name cleaning, the address
// check, de-duplication ignoring ASCII case and the needle.
#include "diagnostics/suggestions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace dg = keldmarch_mail::diagnostics;
using namespace std::string_literals;

// The order is fixed: control characters go first, then the cut to 120 characters, then the blanks
// at both ends. A tab is a control character, so "Ann\tLee" closes up to "AnnLee" instead of
// keeping a gap. Blanks beyond ASCII, such as U+00A0 and U+3000, are trimmed too.
TEST(CleanLabel, DropsControlCharactersKeepsTheFirst120AndTrims) {
    struct Case {
        std::string name, cleaned;
    };
    const std::string a120(120, 'a');
    // Leading blanks count towards the cut: 119 of them and three "é" are cut to 119 blanks and
    // one "é", which trims to a single "é". The s suffix on one name keeps the bytes after its
    // NUL.
    const std::vector<Case> cases{
        {"Ann Lee", "Ann Lee"},
        {"  Ann\tLee \u0085\n", "AnnLee"},
        {"A\0n\u007fn\u009f!"s, "Ann!"},
        {"\u00a0Ann\u00a0", "Ann"},
        {a120 + "b", a120},
        // 120 characters, not bytes: each "é" is two bytes.
        {std::string(119, ' ') + "\u00e9\u00e9\u00e9", "\u00e9"},
        {"\u00e9" + std::string(119, 'x') + "yz", "\u00e9" + std::string(119, 'x')},
        // Control characters do not count towards the 120.
        {std::string(50, '\x01') + a120 + "c", a120},
        // Cut first, then trimmed: the blanks that end the cut go.
        {std::string(118, 'a') + "  b", std::string(118, 'a')},
        {"", ""},
        {"\u2028\u3000", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dg::clean_label(c.name), c.cleaned) << c.name;
}

TEST(PushContact, FirstSourceWinsAndTheNeedleFiltersWithoutRecordingTheAddress) {
    dg::Suggestions found(dg::needle("Ann"));
    EXPECT_EQ(found.needle, "ann");
    dg::push_contact(found, "bob@example.test", "Bob", "directory");  // no match
    // Listed with its own case but without the outer blanks; only the comparison key ignores case.
    dg::push_contact(found, " Ann@Example.Test ", " Ann\tLee ", "directory");
    dg::push_contact(found, "ANN@example.test", "Other", "recent");  // already listed
    dg::push_contact(found, "not an address", "Ann", "recent");
    // "Joanne" contains "ann" while the address does not, so matching either one is enough.
    dg::push_contact(found, "zed@example.test", "Joanne", "contacts");   // by its name
    dg::push_contact(found, "bob@example.test", "Bob Annan", "recent");  // now it matches
    dg::push_contact(found, "", "Ann", "policy");
    ASSERT_EQ(found.entries.size(), 3u);
    EXPECT_EQ(keldmarch_mail::write_json(found.entries[0].to_json()),
              R"({"email":"Ann@Example.Test","name":"AnnLee","source":"directory"})");
    EXPECT_EQ(found.entries[1].email, "zed@example.test");
    EXPECT_EQ(found.entries[1].source, "contacts");
    EXPECT_EQ(found.entries[2].email, "bob@example.test");
    EXPECT_EQ(found.entries[2].name, "Bob Annan");
    // Bob's first offer left no key behind, or his second would have been dropped as a duplicate.
    EXPECT_EQ(found.keys.size(), 3u);
}

TEST(PushContact, WithoutNeedleEveryValidAddressOnce) {
    dg::Suggestions found(dg::needle(""));
    for (const auto* offered : {"a@example.test", "A@EXAMPLE.TEST", "a@example", "b@example.test",
                                ".a@example.test", "b@example.test "})
        dg::push_contact(found, offered, "", "recent");
    ASSERT_EQ(found.entries.size(), 2u);
    EXPECT_EQ(found.entries[0].email, "a@example.test");
    EXPECT_EQ(found.entries[1].email, "b@example.test");
}

TEST(PushContact, OnlyAsciiLettersAreFoldedForTheNeedle) {
    dg::Suggestions found(dg::needle("\u00c9MILE"));
    EXPECT_EQ(found.needle, "\u00c9mile");
    dg::push_contact(found, "e1@example.test", "\u00e9mile", "recent");  // É is not é
    // Both sides fold to "Émile", with the capital É untouched, so this name matches where the one
    // with a small é did not.
    dg::push_contact(found, "e2@example.test", "\u00c9MILE Zola", "recent");
    ASSERT_EQ(found.entries.size(), 1u);
    EXPECT_EQ(found.entries[0].email, "e2@example.test");
}

}  // namespace
