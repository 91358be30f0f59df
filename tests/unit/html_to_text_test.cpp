/*
 * Checks html_to_plain_text against a table of inputs with their exact output, and the line break
 * helper push_newline on its own. Every row of the table becomes a test with a name of its own:
 * ValuesIn feeds the rows to the fixture, a lambda turns the row's name into the test name, and
 * the test body compares the whole result. Two plain tests cover what a short row can't show: a
 * text of thousands of paragraphs, and the way push_newline edits a string in place. The tests
 * share nothing but the constant table.
 */
#include "sanitize/html_to_text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

using keldmarch_mail::sanitize::html_to_plain_text;
using keldmarch_mail::sanitize::push_newline;

struct Case {
    // Becomes part of the GoogleTest name, so it must be unique in the table and hold only ASCII
    // letters, digits and underscores.
    std::string_view name;
    std::string_view html;
    std::string_view text;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// A row pins one rule, so a changed result points at the rule that moved. Some results look odd
// but are the expected behaviour: a quoted greater-than sign still ends a tag, a closing script
// tag with a blank before its end doesn't close the script, and a comment's end is searched only
// after its four opening bytes. References that can't be decoded stay in the text as written,
// while those to control characters vanish, except number 10, which breaks the line.
const Case cases[] = {
    {"empty", "", ""},
    {"only_white_space", " \t\r\n\f  \n", ""},
    {"two_paragraphs", "<p>One</p><p>Two</p>", "One\n\nTwo"},
    {"list_items_get_bullets", "<ul><li>a</li><li>b</li></ul>", "\u2022 a\n\u2022 b"},
    {"table_cells_get_tabs", "<table><tr><td>A</td><td>B</td></tr></table>", "\tA\tB"},
    {"cell_after_blank_adds_no_tab", "x <td>y", "x y"},
    {"two_nbsp_keep_two_spaces", "a&nbsp;&nbsp;b", "a  b"},
    {"white_space_collapses", "a  \n b", "a b"},
    {"leading_space_stays", " a", " a"},
    {"trailing_space_goes", "a   ", "a"},
    {"decoding_happens_once", "&amp;lt;", "&lt;"},
    {"entity_case_matters", "&Amp; &hellip; &AMP; &LT;&GT;&QUOT;", "&Amp; &hellip; & <>\""},
    {"named_entities", "&apos;&#39;&#039;&bull;&copy;&ndash;&mdash;&quot;",
     "'''\u2022\u00A9\u2013\u2014\""},
    {"decimal_reference", "&#65;", "A"},
    {"hex_reference_lower_x", "&#x41;", "A"},
    {"hex_reference_upper_x", "&#X41;", "A"},
    {"hex_reference_mixed_case_digits", "&#x1f600;&#X1F600;", "\U0001F600\U0001F600"},
    {"plus_before_digits", "&#+65;&#x+41;", "AA"},
    {"leading_zeros", "&#0065;", "A"},
    {"minus_stays", "&#-65;", "&#-65;"},
    {"plus_alone_stays", "&#+;&#x+;", "&#+;&#x+;"},
    {"reference_10_breaks_line", "a&#10;b", "a\nb"},
    {"controls_give_nothing", "a&#9;&#0;&#127;&#133;b", "ab"},
    {"nbsp_reference_is_a_character", "a&#160;b", "a\u00A0b"},
    {"surrogate_stays", "&#xD800;", "&#xD800;"},
    {"beyond_unicode_stays", "&#x110000;&#4294967296;", "&#x110000;&#4294967296;"},
    {"bare_hash_and_empty_name", "&#; &; &#x;", "&#; &; &#x;"},
    {"hex_digit_in_decimal_stays", "&#6a;", "&#6a;"},
    {"ampersand_then_space", "a & b", "a & b"},
    {"name_of_ten_bytes_is_looked_up", "&abcdefghij;", "&abcdefghij;"},
    {"name_of_eleven_bytes", "&abcdefghijk;x", "&abcdefghijk;x"},
    {"first_semicolon_decides", "&lt;;", "<;"},
    {"entity_at_end_without_semicolon", "a&lt", "a&lt"},
    {"comment_disappears", "a<!-- x -->b", "ab"},
    {"comment_end_searched_after_opening", "a<!-->b-->c", "ac"},
    {"unclosed_comment_drops_rest", "a<!-- b", "a"},
    {"unclosed_tag_drops_rest", "a<b", "a"},
    {"style_in_capitals_skipped", "<STYLE>p{}</STYLE>x", "x"},
    {"script_in_capitals_skipped", "<SCRIPT>a<b</ScRiPt>y", "y"},
    {"unclosed_script_drops_rest", "a<script>b", "a"},
    {"script_end_with_space_does_not_close", "a<script>b</script >c", "a"},
    {"head_skipped_with_title", "<head><title>T</title></head>Body", "Body"},
    {"closing_script_outside_skipping", "a</script>b", "ab"},
    {"self_closing_script_skips", "a<script/>b</script>c", "ac"},
    {"quoted_gt_ends_tag", "<a href=\"x>y\">link</a>", "y\">link"},
    {"br_breaks_line", "a<br>b<BR/>c< br />d", "a\nb\nc\nd"},
    {"self_closing_p_is_opening", "a<p/>b", "a\n\nb"},
    {"closing_br_does_nothing", "a</br>b", "ab"},
    {"slashes_and_blanks_around_name", "a< //  div >b", "a\n\nb"},
    {"tag_name_ends_at_slash_or_blank", "a<div/x>b<div\tclass=q>c", "a\n\nb\n\nc"},
    {"unknown_and_empty_tags", "a<span>b</span><>c< >d", "abcd"},
    {"newlines_never_start_text", "<p><p>a", "a"},
    {"blank_lines_collapse_to_one", "a<p><br><br><br></p>b", "a\n\nb"},
    {"block_drops_trailing_blanks", "a \t<br>b", "a\nb"},
    {"header_opens_only", "a<header>b</header>c<footer>d", "a\n\nbc\n\nd"},
    {"row_closes_with_one_newline", "<tr>a</tr>b", "a\nb"},
    {"list_closes_with_two", "<ol><li>a</ol>b", "\u2022 a\n\nb"},
    {"vertical_tab_and_c1_dropped", "a\vb\u0085c\u009Fd\u00A0e", "abcd\u00A0e"},
    {"unicode_space_trimmed_at_line_end", "a\u3000\u00A0<br>\u2003<br>b", "a\n\nb"},
    {"multibyte_char_after_space_at_line_end", "a \u0505<br>b \u2003\u0505",
     "a \u0505\nb \u2003\u0505"},
    {"utf8_text_kept", "caf\u00E9 \u4E2D\U0001F600", "caf\u00E9 \u4E2D\U0001F600"},
};

class HtmlToText : public testing::TestWithParam<Case> {};

// The comparison covers every byte, so blanks or line feeds left at either end fail the row too.
TEST_P(HtmlToText, Converts) {
    EXPECT_EQ(html_to_plain_text(GetParam().html), GetParam().text);
}

// The generator has to return a std::string, hence the conversion from the view. These tests run
// under the prefix Cases/HtmlToText, apart from the plain test of the same suite name below.
INSTANTIATE_TEST_SUITE_P(Cases, HtmlToText, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HtmlToText, LongInputIsNotCutAtTheReservation) {
    // Longer than the output reservation: nothing may be cut at that size.
    std::string html;
    for (int i = 0; i < 10000; ++i) html += "<p>line&amp;text</p>";
    const std::string text = html_to_plain_text(html);
    // A paragraph yields the nine bytes of its decoded text and two line feeds, eleven in all. The
    // last paragraph's two line feeds are trimmed at the end of the text: 10000 * 11 - 2 = 109998.
    EXPECT_EQ(text.size(), 10000 * std::string_view("line&text\n\n").size() - 2);
    EXPECT_TRUE(text.ends_with("line&text"));
}

TEST(PushNewline, TopsUpTrailingLineFeeds) {
    struct Step {
        std::string before;
        std::size_t count;
        std::string after;
    };
    // The count is the number of line feeds wanted at the end, not the number to add: one present
    // and two wanted adds one, three present and two wanted leaves three. Blanks and tabs at the
    // end go first, but a no-break space counts as text and stays. A text that is empty, or is so
    // once its blanks are gone, gets no line feed.
    const Step steps[] = {
        {"", 2, ""},         {" \t ", 2, ""},
        {"a", 2, "a\n\n"},   {"a \t", 1, "a\n"},
        {"a\n", 2, "a\n\n"}, {"a\n\n\n", 2, "a\n\n\n"},
        {"a\n ", 1, "a\n"},  {"a\u00A0", 1, "a\u00A0\n"},
    };
    for (const auto& s : steps) {
        // push_newline changes its argument, so it works on a copy and the message can still show
        // the text before.
        std::string text = s.before;
        push_newline(text, s.count);
        EXPECT_EQ(text, s.after) << "before: \"" << s.before << "\" count " << s.count;
    }
}

}  // namespace
