/*
 * Checks the HTML page sent to the browser at three levels: the page as rendered, the template it
 * is rendered from, and the embedded files themselves. Rendering tests pass a token, a sign-in
 * mode and an organization name and look for the results as exact text. Template tests read
 * index.html through page_template and either count exact substrings or go through the tags that
 * start_tags finds. Because so much is compared as literal text, a change to spacing or attribute
 * order in the template can fail a test although the browser would see the same page.
 */
#include "assets/page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assets/embedded.hpp"

namespace {

using keldmarch_mail::embedded_asset;
using keldmarch_mail::fill_page;
using keldmarch_mail::render_page;
using keldmarch_mail::SignInMode;

// Distinctive enough to be counted in a rendered page, where it must appear exactly once.
constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

// A missing asset makes value() throw, which fails the calling test instead of letting it check an
// empty page.
std::string page_template() {
    return std::string(embedded_asset("index.html").value());
}

// Counts matches that do not overlap, as each search starts behind the previous match: "aa" is
// found twice in "aaaa". The needle must not be empty, since the search would then never move
// forward.
std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// One start tag of the template: its element name and its attributes (names in lower case).
struct Tag {
    // Name and attributes are owned copies, so the tags stay valid when start_tags is given a
    // temporary string, as in start_tags(page_template()).
    std::string name;
    std::map<std::string, std::string> attributes;
};

// The start tags of `html`, read well enough for a template written without '>' inside
// attribute values.
std::vector<Tag> start_tags(std::string_view html) {
    std::vector<Tag> tags;
    // Lets the tests compare names in lower case only, so an attribute written onClick is still
    // seen as a handler. The cast to unsigned char is needed because std::tolower is undefined for
    // negative values, which UTF-8 bytes can be where char is signed.
    auto lower = [](std::string_view text) {
        std::string out(text);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    for (auto open = html.find('<'); open != std::string_view::npos; open = html.find('<', open)) {
        const auto close = html.find('>', open);
        // A '<' without a '>' after it ends the scan, and the tags found so far are returned.
        if (close == std::string_view::npos) break;
        const auto inside = html.substr(open + 1, close - open - 1);
        // Has to come before the continue below: the loop searches again from open, and without
        // this step a skipped tag would be found forever.
        open = close;
        // Leaves out end tags, the doctype and comments, none of which is a start tag.
        if (inside.empty() || inside[0] == '/' || inside[0] == '!') continue;
        Tag tag;
        std::size_t at = 0;
        auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
        while (at < inside.size() && !is_space(inside[at])) ++at;
        tag.name = lower(inside.substr(0, at));
        // Each round reads one attribute. For script src="/app.js" defer, the first gives src with
        // the value /app.js and the second gives defer with an empty value.
        while (at < inside.size()) {
            while (at < inside.size() && is_space(inside[at])) ++at;
            const auto name_start = at;
            while (at < inside.size() && !is_space(inside[at]) && inside[at] != '=') ++at;
            const auto name = lower(inside.substr(name_start, at - name_start));
            std::string value;
            if (at < inside.size() && inside[at] == '=') {
                ++at;
                if (at < inside.size() && inside[at] == '"') {
                    // Without a closing quote the value runs to the end of the tag: substr cuts
                    // the oversized length down, and the next line moves at to the end so that the
                    // loop stops.
                    const auto end = inside.find('"', at + 1);
                    value = std::string(inside.substr(at + 1, end - at - 1));
                    at = end == std::string_view::npos ? inside.size() : end + 1;
                } else {
                    // An unquoted value ends at the next space. Single quotes get no special
                    // treatment and would stay part of the value.
                    const auto value_start = at;
                    while (at < inside.size() && !is_space(inside[at])) ++at;
                    value = std::string(inside.substr(value_start, at - value_start));
                }
            }
            // The name is empty when only spaces are left before the '>'. If an attribute is
            // repeated, emplace keeps the first value, as browsers do.
            if (!name.empty()) tag.attributes.emplace(name, value);
        }
        tags.push_back(std::move(tag));
    }
    return tags;
}

TEST(Page, FillsTokenModeAndNameWhereTheTemplatePutsThem) {
    const auto page = render_page(token, SignInMode::LabSignIn, "Keldmarch Hall");
    EXPECT_NE(page.find(R"(<meta name="mail-csrf" content="0123456789abcdef0123456789abcdef">)"),
              std::string::npos);
    EXPECT_NE(page.find(R"(<meta name="mail-interactive" content="yes">)"), std::string::npos);
    EXPECT_NE(page.find("<title>Keldmarch Hall</title>"), std::string::npos);
    EXPECT_NE(page.find("<strong>Keldmarch Hall</strong>"), std::string::npos);
    // The three placeholder names share this ending, so one search shows that none was left
    // unfilled.
    EXPECT_EQ(page.find("_PLACEHOLDER"), std::string::npos);
}

TEST(Page, ModeTexts) {
    struct Case {
        SignInMode mode;
        std::string_view text;
    };
    for (const auto& [mode, text] :
         {Case{SignInMode::Production, "oauth"}, Case{SignInMode::LabSignIn, "yes"},
          Case{SignInMode::FixedLab, "no"}}) {
        const auto page = render_page(token, mode, "Org");
        // The raw literal ends with the opening quote of the content value; the mode text and the
        // closing quote are added after it. Including both quotes and the bracket means that only
        // the exact value matches.
        const auto meta = R"(<meta name="mail-interactive" content=")" + std::string(text) + "\">";
        EXPECT_EQ(count(page, meta), 1u) << text;
    }
}

TEST(Page, ModeOfGatewaySingleSignOnWinsOverDomain) {
    using keldmarch_mail::sign_in_mode;
    // These are checked while compiling, so a wrong result stops the build and nothing is left to
    // test at run time. A true first argument gives Production whatever the second is; the second
    // decides only when the first is false.
    static_assert(sign_in_mode(true, true) == SignInMode::Production);
    static_assert(sign_in_mode(true, false) == SignInMode::Production);
    static_assert(sign_in_mode(false, true) == SignInMode::LabSignIn);
    static_assert(sign_in_mode(false, false) == SignInMode::FixedLab);
}

TEST(Page, OrganizationNameIsEscapedAndNeverTakenForAPlaceholder) {
    // The name holds HTML special characters and all three placeholder names. The two bytes of the
    // accented letter stand in an ordinary literal because a raw one would not read the escapes;
    // they must come through unchanged.
    const std::string name =
        R"(A&B <i>"x"</i> 'y' MAIL_CSRF_PLACEHOLDER MAIL_INTERACTIVE_PLACEHOLDER )"
        "MAIL_ORG_NAME_PLACEHOLDER \xc3\xa9";
    const std::string shown =
        "A&amp;B &lt;i&gt;&quot;x&quot;&lt;/i&gt; &#39;y&#39; MAIL_CSRF_PLACEHOLDER "
        "MAIL_INTERACTIVE_PLACEHOLDER MAIL_ORG_NAME_PLACEHOLDER \xc3\xa9";
    const auto page = render_page(token, SignInMode::Production, name);
    EXPECT_NE(page.find("<title>" + shown + "</title>"), std::string::npos);
    EXPECT_NE(page.find("<strong>" + shown + "</strong>"), std::string::npos);
    // The name is shown twice, in the title and in the strong element, and brings each placeholder
    // text along once, hence 2 in these three checks. This holds only if inserted text is not
    // searched for placeholders again.
    EXPECT_EQ(count(page, "MAIL_CSRF_PLACEHOLDER"), 2u);
    EXPECT_EQ(count(page, "MAIL_INTERACTIVE_PLACEHOLDER"), 2u);
    EXPECT_EQ(count(page, "MAIL_ORG_NAME_PLACEHOLDER"), 2u);
    // If the name were filled in too, its two copies would bring the token to three.
    EXPECT_EQ(count(page, token), 1u);
    EXPECT_NE(page.find(R"(content="oauth")"), std::string::npos);
    EXPECT_EQ(page.find("<i>"), std::string::npos);
}

TEST(Page, ReplacesEveryOccurrenceAndKeepsTheRest) {
    // Two placeholders with nothing between them become "tt", and the unfinished "MAIL_" at the
    // end is kept as plain text although every placeholder starts that way.
    EXPECT_EQ(fill_page("MAIL_CSRF_PLACEHOLDERMAIL_CSRF_PLACEHOLDER|MAIL_INTERACTIVE_PLACEHOLDER|"
                        "MAIL_ORG_NAME_PLACEHOLDER|MAIL_ORG_NAME_PLACEHOLDER|MAIL_",
                        "t", SignInMode::FixedLab, ""),
              "tt|no|||MAIL_");
    EXPECT_EQ(fill_page("", "t", SignInMode::FixedLab, "x"), "");
}

// --- the template itself ---------------------------------------------------

TEST(PageTemplate, EachPlaceholderStandsWhereItBelongs) {
    // With fewer or more occurrences than these, the rendering tests that count tokens and names
    // would no longer add up.
    const auto html = page_template();
    EXPECT_EQ(count(html, "MAIL_CSRF_PLACEHOLDER"), 1u);
    EXPECT_EQ(count(html, "MAIL_INTERACTIVE_PLACEHOLDER"), 1u);
    EXPECT_EQ(count(html, "MAIL_ORG_NAME_PLACEHOLDER"), 2u);
}

TEST(PageTemplate, HeadInOrder) {
    const auto html = page_template();
    // Each entry must appear exactly as written, including the order of its attributes.
    const std::string_view parts[] = {
        R"(<html lang="en">)",
        R"(<meta charset="utf-8">)",
        R"(<meta name="viewport" content="width=device-width, initial-scale=1">)",
        R"(<meta name="mail-interactive" content="MAIL_INTERACTIVE_PLACEHOLDER">)",
        R"(<meta name="mail-csrf" content="MAIL_CSRF_PLACEHOLDER">)",
        "<title>MAIL_ORG_NAME_PLACEHOLDER</title>",
        R"(<link rel="icon" type="image/png" href="/assets/keldmarch-mail-favicon.png">)",
        R"(<link rel="stylesheet" href="/app.css">)",
        R"(<script src="/app.js" defer></script>)",
        "</head>",
    };
    // Each search starts behind the previous match, so the parts must appear in this order, though
    // other text may stand between them.
    std::size_t from = 0;
    for (auto part : parts) {
        const auto at = html.find(part, from);
        // Must stop the test on a miss, because the next position is computed from at and npos
        // would wrap around.
        ASSERT_NE(at, std::string::npos) << part;
        from = at + part.size();
    }
}

TEST(PageTemplate, NoInlineScriptStyleOrHandler) {
    const auto html = page_template();
    EXPECT_EQ(count(html, "<script"), 1u);
    // The total is one and equals the count of the permitted tag, so the only script is the
    // external one and an inline script cannot take its place.
    EXPECT_EQ(count(html, "<script"), count(html, R"(<script src="/app.js" defer></script>)"));
    for (const auto& tag : start_tags(html)) {
        EXPECT_NE(tag.name, "style");
        // A base element would change where addresses such as /app.js and /app.css are loaded
        // from.
        EXPECT_NE(tag.name, "base");
        for (const auto& [name, value] : tag.attributes) {
            EXPECT_NE(name, "style") << tag.name;
            // Any attribute whose name begins with "on" is refused, without a list of known
            // events. Names arrive in lower case from start_tags, so the spelling in the template
            // does not matter.
            EXPECT_FALSE(name.starts_with("on")) << tag.name << " " << name;
            EXPECT_EQ(value.find("javascript:"), std::string::npos) << tag.name;
        }
    }
}

TEST(PageTemplate, HoldsExactlyTheIdsTheClientUses) {
    // An id added to or removed from the template has to be changed here and in the number below.
    const std::set<std::string> expected = {"session-banner",
                                            "session-banner-text",
                                            "extend-session",
                                            "compose",
                                            "new-folder",
                                            "folders",
                                            "open-delivery",
                                            "open-admin",
                                            "conn-dot",
                                            "account",
                                            "logout",
                                            "folder",
                                            "folder-meta",
                                            "edit-folder",
                                            "refresh",
                                            "search",
                                            "query",
                                            "filter-facet",
                                            "clear-search",
                                            "select-all",
                                            "selection-count",
                                            "page-size",
                                            "actions",
                                            "act-archive",
                                            "act-trash",
                                            "act-restore",
                                            "act-junk",
                                            "act-notjunk",
                                            "act-destroy",
                                            "move-target",
                                            "messages",
                                            "previous",
                                            "page-status",
                                            "next",
                                            "reader",
                                            "status",
                                            "sign-in",
                                            "login",
                                            "password-login",
                                            "login-button",
                                            "oauth-login",
                                            "oauth-button",
                                            "login-status",
                                            "draft",
                                            "form",
                                            "draft-title",
                                            "close",
                                            "identity-wrap",
                                            "identity-select",
                                            "to-input",
                                            "to-suggestions",
                                            "cc-input",
                                            "cc-suggestions",
                                            "bcc-input",
                                            "bcc-suggestions",
                                            "retained-attachments",
                                            "attachments",
                                            "attachment-help",
                                            "draft-status",
                                            "discard-draft",
                                            "save-draft",
                                            "send",
                                            "folder-dialog",
                                            "folder-form",
                                            "folder-dialog-title",
                                            "folder-close",
                                            "folder-edit-id",
                                            "folder-name-input",
                                            "folder-parent-select",
                                            "folder-delete-zone",
                                            "folder-evacuate",
                                            "delete-folder-btn",
                                            "folder-status",
                                            "folder-cancel",
                                            "folder-save",
                                            "delivery-dialog",
                                            "refresh-delivery",
                                            "close-delivery",
                                            "delivery-content",
                                            "admin-dialog",
                                            "refresh-admin",
                                            "close-admin",
                                            "admin-content"};
    // A set silently drops repeated entries, so the size catches an id listed twice by mistake.
    ASSERT_EQ(expected.size(), 83u);

    std::set<std::string> found;
    for (const auto& tag : start_tags(page_template())) {
        if (auto id = tag.attributes.find("id"); id != tag.attributes.end()) {
            // insert reports false in second when the id is already there. The comparison at the
            // end could not show a repeat, because found would hold it only once.
            EXPECT_TRUE(found.insert(id->second).second) << "repeated id " << id->second;
        }
    }
    EXPECT_EQ(found, expected);
}

TEST(PageTemplate, FormFieldNamesAndActions) {
    // The space in front keeps longer attribute names that end in "name" from matching, and the
    // quotes around the value keep "read" from matching "unread". An attribute placed directly
    // after a line break, with no space before it, would not be counted.
    const auto html = page_template();
    for (std::string_view name :
         {"identity_email", "to", "cc", "bcc", "subject", "text", "attachments", "reply",
          "draft_id", "forward_of", "email", "password"})
        EXPECT_EQ(count(html, " name=\"" + std::string(name) + "\""), 1u) << name;
    for (std::string_view action : {"read", "unread", "flag", "unflag", "archive", "trash",
                                    "restore", "junk", "notJunk", "destroy"})
        EXPECT_EQ(count(html, " data-action=\"" + std::string(action) + "\""), 1u) << action;
}

// Inside a form only the three sending buttons may submit it; a default-typed close or cancel
// button would submit (send) the form on click.
TEST(PageTemplate, OnlyTheSendingButtonsSubmit) {
    // Collects the ids of the buttons that submit, to be compared as a whole at the end, so that
    // both an extra submitting button and a missing one fail.
    std::set<std::string> submitters;
    for (const auto& tag : start_tags(page_template())) {
        if (tag.name != "button") continue;
        const auto type = tag.attributes.find("type");
        // Stops the test, as the type is read right below. A button without a type submits its
        // form by default in HTML, so each one has to state it.
        ASSERT_NE(type, tag.attributes.end()) << "button without a type";
        if (type->second == "button") continue;
        EXPECT_EQ(type->second, "submit");
        const auto id = tag.attributes.find("id");
        // A submitting button without an id is entered as an empty string, so several of them
        // would share one entry.
        submitters.insert(id == tag.attributes.end() ? std::string() : id->second);
    }
    EXPECT_EQ(submitters, (std::set<std::string>{"login-button", "send", "folder-save", ""}));
}

TEST(PageTemplate, ReaderEmptyStateIsThreeNodes) {
    const auto html = page_template();
    // Searched as one unbroken string: a space or line break between the elements would add text
    // nodes to the span, heading and paragraph, and fails the test.
    EXPECT_NE(html.find(R"(<div id="reader" class="empty"><span class="mark">✉</span>)"
                        "<h2>Select a message</h2><p>Choose an email from the list to read, "
                        "inspect headers, or reply.</p></div>"),
              std::string::npos);
}

TEST(Assets, AllFiveAreEmbedded) {
    for (std::string_view name : {"index.html", "app.css", "app.js", "keldmarch-mail-logo.png",
                                  "keldmarch-mail-favicon.png"})
        EXPECT_TRUE(embedded_asset(name).has_value()) << name;
}

TEST(Assets, ImagesArePngOfTheirSizeInRgba) {
    struct Case {
        std::string_view name;
        unsigned width, height;
    };
    for (const auto& [name, width, height] : {Case{"keldmarch-mail-logo.png", 1254, 1254},
                                              Case{"keldmarch-mail-favicon.png", 1263, 1245}}) {
        const auto png = embedded_asset(name).value();
        // A PNG begins with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together. The
        // reads below stay within them, so this has to hold before any byte is looked at.
        ASSERT_GT(png.size(), 33u) << name;
        // The length 16 is given because the literal contains NUL bytes and would otherwise end
        // after the signature. It covers the signature, the IHDR length of 13 and the chunk type.
        EXPECT_EQ(png.substr(0, 16), std::string_view("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
        // PNG stores numbers with the highest byte first. For 1254 the bytes are 00 00 04 E6, and
        // 4 * 256 + 230 gives 1254. Without the cast, a byte such as E6 could be negative as a
        // char and would set all the higher bits.
        auto be32 = [&](std::size_t at) {
            unsigned v = 0;
            for (std::size_t i = 0; i < 4; ++i)
                v = v << 8 | static_cast<unsigned char>(png[at + i]);
            return v;
        };
        EXPECT_EQ(be32(16), width) << name;
        EXPECT_EQ(be32(20), height) << name;
        // The last five bytes of the IHDR data: 8 bits per channel, colour type 6 for RGB with
        // alpha, then the standard compression and filter methods and no interlacing.
        EXPECT_EQ(png.substr(24, 5), std::string_view("\x08\x06\x00\x00\x00", 5)) << name;
    }
}

}  // namespace
