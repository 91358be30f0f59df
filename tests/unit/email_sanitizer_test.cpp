/*
 * Runs JSON emails through two sanitizers and expects one result: sanitize_email_item works on a
 * Boost.JSON tree, write_sanitized_email reads a simdjson DOM and appends text. A table of
 * messages goes through both by way of sanitized() and sanitized_from_dom(), while sorted() brings
 * the expected side to the same written form. One separate test pins the length limit of a remade
 * preview. Last, Shapes generates 4000 messages from a fixed seed; there the two results are
 * compared only with each other, so that test proves agreement and the table has to prove
 * correctness.
 */
#include "sanitize/email_sanitizer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_dom.hpp"

namespace {

using keldmarch_mail::Json;
using keldmarch_mail::sanitize_email_item;
using keldmarch_mail::write_json;

// The sanitized form of the JSON text `email`, written compactly and sorted.
std::string sanitized(std::string_view email) {
    // boost::json::parse throws on malformed text, so a typo in a case's JSON ends that test with
    // an exception instead of a puzzling mismatch.
    return write_json(sanitize_email_item(boost::json::parse(email)));
}

// The same, read from simdjson's DOM and written without a tree.
std::string sanitized_from_dom(std::string_view email) {
    const auto dom = keldmarch_mail::JsonDom::parse(std::string(email));
    // This marker is not JSON, so it can never equal an expected text: a failed parse shows up as
    // a readable mismatch, and dom is not dereferenced while empty.
    if (!dom) return "<no DOM>";
    std::string out;
    keldmarch_mail::write_sanitized_email(dom->root(), out);
    return out;
}

// The expected texts are laid out over several lines with members in a handy order. Parsing and
// rewriting drops both differences, so a case may list textBody before bodyValues although the
// written form has them the other way round.
std::string sorted(std::string_view json) {
    return write_json(boost::json::parse(json));
}

// The views point into string literals, which last as long as the program, so copies of a Case
// stay valid. One built from a temporary std::string would dangle.
struct Case {
    std::string_view name;
    std::string_view email;
    std::string_view expected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case cases[] = {
    {"html_only",
     R"({"id":"m1","subject":"s","textBody":[],"htmlBody":[{"partId":"2","type":"text/html"}],
         "bodyValues":{"2":{"value":"<p>Hi</p><p>there</p>","isTruncated":true}}})",
     R"({"id":"m1","subject":"s","textBody":[{"partId":"_sanitized_html","type":"text/plain"}],
         "bodyValues":{"_sanitized_html":{"isTruncated":false,"value":"Hi\n\nthere"}},"htmlConverted":true})"},
    {"blank_text_and_html",
     R"({"textBody":[{"partId":"1"}],"htmlBody":[{"partId":"2"}],
         "bodyValues":{"1":{"value":" \n\u3000"},"2":{"value":"<b>Bold</b>"}}})",
     R"({"textBody":[{"partId":"_sanitized_html","type":"text/plain"}],
         "bodyValues":{"1":{"value":" \n\u3000"},"_sanitized_html":{"isTruncated":false,"value":"Bold"}},
         "htmlConverted":true})"},
    {"text_and_html",
     R"({"textBody":[{"partId":"1"}],"htmlBody":[{"partId":"2"}],
         "bodyValues":{"1":{"value":"Plain"},"2":{"value":"<p>Rich</p>"}}})",
     R"({"textBody":[{"partId":"1"}],"bodyValues":{"1":{"value":"Plain"}}})"},
    {"text_part_listed_in_both",
     R"({"textBody":[{"partId":"1","type":"text/plain"}],"htmlBody":[{"partId":"1","type":"text/plain"}],
         "bodyValues":{"1":{"value":"Plain"}}})",
     R"({"textBody":[{"partId":"1","type":"text/plain"}],"bodyValues":{"1":{"value":"Plain"}}})"},
    // A text/html part is HTML wherever it is listed: as the mail server's
    // "textBody" of an HTML-only message it is converted like any HTML body.
    {"html_part_as_text_body_is_converted",
     R"({"textBody":[{"partId":"1","type":"text/html"}],"htmlBody":[{"partId":"1","type":"text/html"}],
         "bodyValues":{"1":{"value":"<p>x</p><img src=\"https://t.example/p.gif\">"}}})",
     R"({"textBody":[{"partId":"_sanitized_html","type":"text/plain"}],
         "bodyValues":{"_sanitized_html":{"isTruncated":false,"value":"x"}},"htmlConverted":true})"},
    {"html_type_in_any_case_with_parameters",
     R"({"textBody":[{"partId":"1","type":" Text/HTML; charset=utf-8"}],"htmlBody":[{"partId":"1"}],
         "bodyValues":{"1":{"value":"<b>x</b>"}}})",
     R"({"textBody":[{"partId":"_sanitized_html","type":"text/plain"}],
         "bodyValues":{"_sanitized_html":{"isTruncated":false,"value":"x"}},"htmlConverted":true})"},
    {"html_type_known_from_html_body",
     R"({"textBody":[{"partId":"1"}],"htmlBody":[{"partId":"1","type":"text/html"}],
         "bodyValues":{"1":{"value":"<b>x</b>"}}})",
     R"({"textBody":[{"partId":"_sanitized_html","type":"text/plain"}],
         "bodyValues":{"_sanitized_html":{"isTruncated":false,"value":"x"}},"htmlConverted":true})"},
    {"html_text_part_without_html_body_is_converted",
     R"({"textBody":[{"partId":"1","type":"text/html"}],"bodyValues":{"1":{"value":"<p>a</p>"}}})",
     R"({"textBody":[{"partId":"_sanitized_html","type":"text/plain"}],
         "bodyValues":{"_sanitized_html":{"isTruncated":false,"value":"a"}},"htmlConverted":true})"},
    {"html_text_parts_not_in_html_body_follow_it",
     R"({"textBody":[{"partId":"2","type":"text/html"},{"partId":"1","type":"text/html"}],
         "htmlBody":[{"partId":"1","type":"text/html"}],
         "bodyValues":{"1":{"value":"<p>One</p>"},"2":{"value":"<p>Two</p>"}}})",
     R"({"textBody":[{"partId":"_sanitized_html","type":"text/plain"}],
         "bodyValues":{"_sanitized_html":{"isTruncated":false,"value":"One\n\nTwo"}},"htmlConverted":true})"},
    {"html_text_part_beside_usable_text_is_dropped",
     R"({"textBody":[{"partId":"1","type":"text/plain"},{"partId":"2","type":"text/html"}],
         "htmlBody":[{"partId":"1","type":"text/plain"},{"partId":"2","type":"text/html"}],
         "bodyValues":{"1":{"value":"Plain"},"2":{"value":"<p>Rich</p>"}}})",
     R"({"textBody":[{"partId":"1","type":"text/plain"}],"bodyValues":{"1":{"value":"Plain"}}})"},
    {"html_text_part_converting_to_nothing_still_goes",
     R"({"textBody":[{"partId":"1","type":"text/html"}],"htmlBody":[{"partId":"1","type":"text/html"}],
         "bodyValues":{"1":{"value":"<style>p{}</style>"}}})",
     R"({"textBody":[],"bodyValues":{}})"},
    // The server's preview of a message without text came from its HTML
    // (Cyrus cuts it from the markup): it is remade from the converted text.
    {"preview_of_converted_message_remade",
     R"({"preview":"<html><head><title>T</title></head><body><p>Hi &amp; <a href=\"https://t.exa",
         "textBody":[{"partId":"1","type":"text/html"}],"htmlBody":[{"partId":"1","type":"text/html"}],
         "bodyValues":{"1":{"value":"<p> Hi &amp;</p>\n<ul><li>one</li><li>two\u00a0 \u3000x</li></ul>"}}})",
     R"({"preview":"Hi & \u2022 one \u2022 two x",
         "textBody":[{"partId":"_sanitized_html","type":"text/plain"}],
         "bodyValues":{"_sanitized_html":{"isTruncated":false,"value":" Hi &\n\n\u2022 one\n\u2022 two\u00a0 \u3000x"}},
         "htmlConverted":true})"},
    {"preview_of_html_converting_to_nothing_emptied",
     R"({"preview":"<style>p{}</style>","textBody":[],"htmlBody":[{"partId":"1"}],
         "bodyValues":{"1":{"value":"<style>p{}</style>"}}})",
     R"({"preview":"","textBody":[],"bodyValues":{}})"},
    {"preview_of_text_message_kept",
     R"({"preview":"a <b> & c","textBody":[{"partId":"1"}],"htmlBody":[{"partId":"2"}],
         "bodyValues":{"1":{"value":"a"},"2":{"value":"<p>b</p>"}}})",
     R"({"preview":"a <b> & c","textBody":[{"partId":"1"}],"bodyValues":{"1":{"value":"a"}}})"},
    {"preview_not_a_string_kept",
     R"({"preview":null,"htmlBody":[{"partId":"1"}],"bodyValues":{"1":{"value":"<p>b</p>"}}})",
     R"({"preview":null,"textBody":[{"partId":"_sanitized_html","type":"text/plain"}],
         "bodyValues":{"_sanitized_html":{"isTruncated":false,"value":"b"}},"htmlConverted":true})"},
    {"untyped_text_part_counts_as_text",
     R"({"textBody":[{"partId":"1"},{"partId":"2","type":null}],"htmlBody":[{"partId":"1"}],
         "bodyValues":{"1":{"value":"<p>x</p>"},"2":{"value":"y"}}})",
     R"({"textBody":[{"partId":"1"},{"partId":"2","type":null}],
         "bodyValues":{"1":{"value":"<p>x</p>"},"2":{"value":"y"}}})"},
    {"html_attachment_value_removed",
     R"({"textBody":[{"partId":"1","type":"text/plain"}],"htmlBody":[{"partId":"1","type":"text/plain"}],
         "attachments":[{"partId":"3","type":"text/html","name":"a.html"}],
         "bodyValues":{"1":{"value":"t"},"3":{"value":"<p>a</p>"}}})",
     R"({"textBody":[{"partId":"1","type":"text/plain"}],
         "attachments":[{"partId":"3","type":"text/html","name":"a.html"}],"bodyValues":{"1":{"value":"t"}}})"},
    {"html_part_named_like_the_converted_part",
     R"({"textBody":[{"partId":"_sanitized_html","type":"text/html"}],
         "htmlBody":[{"partId":"_sanitized_html","type":"text/html"}],
         "bodyValues":{"_sanitized_html":{"value":"<i>x</i>"}}})",
     R"({"textBody":[{"partId":"_sanitized_html","type":"text/plain"}],
         "bodyValues":{"_sanitized_html":{"isTruncated":false,"value":"x"}},"htmlConverted":true})"},
    {"html_part_so_named_converting_to_nothing",
     R"({"textBody":[{"partId":"_sanitized_html","type":"text/html"}],
         "bodyValues":{"_sanitized_html":{"value":"<!-- x -->"}}})",
     R"({"textBody":[],"bodyValues":{}})"},
    {"two_html_parts_joined",
     R"({"htmlBody":[{"partId":"a"},{"partId":"b"},{"partId":"c"}],
         "bodyValues":{"a":{"value":"<div>One</div>"},"b":{"value":"<p>Two</p>"}}})",
     R"({"textBody":[{"partId":"_sanitized_html","type":"text/plain"}],
         "bodyValues":{"_sanitized_html":{"isTruncated":false,"value":"One\n\nTwo"}},"htmlConverted":true})"},
    {"html_converting_to_nothing",
     R"({"textBody":[{"partId":"1"}],"htmlBody":[{"partId":"2"}],
         "bodyValues":{"1":{"value":""},"2":{"value":"<style>p{}</style> "}}})",
     R"({"textBody":[{"partId":"1"}],"bodyValues":{"1":{"value":""}}})"},
    {"missing_body_values", R"({"textBody":[{"partId":"1"}],"htmlBody":[{"partId":"2"}]})",
     R"({"textBody":[{"partId":"1"}]})"},
    {"body_values_not_an_object_left_alone", R"({"htmlBody":[{"partId":"2"}],"bodyValues":[]})",
     R"({"bodyValues":[]})"},
    {"malformed_parts_ignored",
     R"({"textBody":[7,{"partId":1},{"partId":"t"}],"htmlBody":[null,{"partId":2},{"partId":"h"}],
         "bodyValues":{"t":{"value":5},"h":"<p>x</p>","2":{"value":"y"}}})",
     R"({"textBody":[7,{"partId":1},{"partId":"t"}],"bodyValues":{"t":{"value":5},"2":{"value":"y"}}})"},
    {"html_body_not_a_list_just_removed",
     R"({"htmlBody":{"partId":"2"},"bodyValues":{"2":{"value":"<p>x</p>"}}})",
     R"({"bodyValues":{"2":{"value":"<p>x</p>"}}})"},
    {"part_ids_compared_exactly",
     R"({"textBody":[{"partId":"A"}],"htmlBody":[{"partId":"a"}],
         "bodyValues":{"A":{"value":"t"},"a":{"value":"<p>h</p>"}}})",
     R"({"textBody":[{"partId":"A"}],"bodyValues":{"A":{"value":"t"}}})"},
    {"not_an_object_unchanged", R"("text")", R"("text")"},
};

// The fixture is empty because a test needs nothing but its parameter. Parameterized tests are
// registered as Cases/SanitizeEmailItem, so the plain TESTs further down can use the bare suite
// name without a clash of fixture classes.
class SanitizeEmailItem : public testing::TestWithParam<Case> {};

// Both checks use EXPECT, so a case that breaks the tree and the DOM path reports both, and a case
// that breaks one shows which.
TEST_P(SanitizeEmailItem, Sanitizes) {
    EXPECT_EQ(sanitized(GetParam().email), sorted(GetParam().expected));
    EXPECT_EQ(sanitized_from_dom(GetParam().email), sorted(GetParam().expected));
}

// GoogleTest takes the returned string as part of the test name, so case names must be unique and
// made of letters, digits and underscores. The explicit std::string is needed because a
// string_view does not convert by itself.
INSTANTIATE_TEST_SUITE_P(Cases, SanitizeEmailItem, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// At most 256 characters, counted as characters, never cutting one apart.
TEST(SanitizeEmailItem, PreviewOfConvertedTextKeepsAtMost256Characters) {
    // U+00E9 takes two bytes in UTF-8, so the 300 characters are 600 bytes. A limit counted in
    // bytes would leave 128 of them instead of 256, which is how this text tells the two ways of
    // counting apart.
    std::string html = "<p>";
    for (int i = 0; i < 300; ++i) html += "\u00e9";
    // There is no textBody, so the HTML part is converted, and preview is a string, so it is
    // remade. Both are needed here: with usable text, or with a preview of another type, "x" or
    // that value would simply be kept.
    const keldmarch_mail::JsonObject email{
        {"preview", "x"},
        {"htmlBody", keldmarch_mail::JsonArray{keldmarch_mail::JsonObject{{"partId", "1"}}}},
        {"bodyValues",
         keldmarch_mail::JsonObject{{"1", keldmarch_mail::JsonObject{{"value", html}}}}}};
    const Json out = sanitize_email_item(email);
    // 256 characters, 512 bytes. The comparison is exact, so an added ellipsis or a shorter cut
    // would fail too.
    std::string expected;
    for (int i = 0; i < 256; ++i) expected += "\u00e9";
    EXPECT_EQ(std::string_view(out.at("preview").as_string()), expected);
}

// Messages put together from the shapes the rules tell apart (part types and
// ids, blank, HTML and odd body values, members missing, of another type or
// repeated): the DOM's sanitized text is always the tree's.
class Shapes {
  public:
    // The seed is the only input: the same seed and the same order of calls give the same
    // messages, so a failing one comes back on the next run. Adding or moving a draw changes the
    // messages after it.
    explicit Shapes(std::uint64_t seed) : state_(seed) {}

    // Builds the members as finished pieces of JSON text and joins them at the end, which lets a
    // message hold the same key twice; a JSON object type could not express that.
    std::string email() {
        std::vector<std::string> members{R"("id":"m")", R"("subject":"s\n\"q\"")"};
        // Each list is present in about four messages out of five, so the rules also meet messages
        // lacking one or more of them.
        for (const char* list : {"textBody", "htmlBody", "attachments"})
            if (below(5) != 0) members.push_back(std::string("\"") + list + "\":" + parts());
        // Missing in about one message out of six, which leaves part ids that point at no value.
        if (below(6) != 0) members.push_back("\"bodyValues\":" + values());
        if (below(2) != 0)
            members.push_back(pick({R"("preview":"<p>p</p>")", R"("preview":null)"}));
        // An input may already carry the member that the sanitizer adds after a conversion, so
        // both paths must also agree on what becomes of it.
        if (below(8) == 0) members.push_back(R"("htmlConverted":false)");
        // Appends up to two copies of members already there, so a repeated key has the same text
        // both times but stands in another place. The second draw can pick the first copy, giving
        // three. push_back of an element of the same vector is allowed even when the vector has to
        // grow.
        const std::size_t repeats = below(3);
        for (std::size_t i = 0; i < repeats && !members.empty(); ++i)
            members.push_back(members[below(members.size())]);
        std::string text = "{";
        // The comma goes in front of every member but the first, so none trails at the end.
        for (std::size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
        return text + "}";
    }

  private:
    // SplitMix64: the state moves on by a fixed odd step and the result is mixed from it with
    // shifts and multiplications. Unsigned arithmetic wraps modulo 2^64 by definition, so the
    // sequence does not depend on the platform, which the distributions of the standard library do
    // not promise.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. n must not be 0, as the remainder would be undefined; so below(5) != 0 is
    // true about four times in five.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // The choices are JSON text, so a JSON string brings its own quotes and null or 7 stands bare.
    // The list must not be empty, since below() would then divide by zero.
    std::string pick(std::initializer_list<const char*> choices) {
        return *(choices.begin() + below(choices.size()));
    }

    // Only four ids exist, so parts often share one and often match a value. One is the id given
    // to the converted part, so an incoming part can collide with it.
    std::string id() { return pick({R"("1")", R"("2")", R"("3")", R"("_sanitized_html")"}); }

    // About one part in twelve is not an object at all. The others may lack partId or type, or
    // hold one of the wrong type.
    std::string part() {
        if (below(12) == 0) return pick({"7", "null"});
        std::string text = "{";
        if (below(8) != 0) text += R"("partId":)" + (below(10) == 0 ? std::string("5") : id());
        if (below(6) != 0) {
            // Longer than one character means that something follows the opening brace, so a comma
            // is due; without partId the type comes first and takes none.
            if (text.size() > 1) text += ",";
            text += R"("type":)" + pick({R"("text/html")", R"(" Text/HTML; charset=x")",
                                         R"("text/plain")", "null", "7"});
        }
        // This second partId is drawn anew, so it can differ from the first, as in "1" followed by
        // "3". Both sanitizers must then settle on the same one of the two.
        if (below(10) == 0) text += std::string(text.size() > 1 ? "," : "") + R"("partId":)" + id();
        return text + "}";
    }

    // Mostly a list of zero to three parts; about one time in ten a string or an object, which is
    // no list.
    std::string parts() {
        if (below(10) == 0) return pick({R"("x")", "{}"});
        std::string text = "[";
        const std::size_t n = below(4);
        for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + part();
        return text + "]";
    }

    // Up to four entries whose ids come from the same four as the parts', so some parts find no
    // value, some values have no part, and an id may occur twice with different contents.
    std::string values() {
        if (below(10) == 0) return pick({"[]", R"("x")"});
        std::string text = "{";
        const std::size_t n = below(5);
        for (std::size_t i = 0; i < n; ++i) {
            text += (i ? "," : "") + id() + ":";
            // An entry that is a bare string or null in place of an object; continue skips the
            // object form, and the next round still adds its own comma.
            if (below(10) == 0) {
                text += pick({R"("<p>x</p>")", "null"});
                continue;
            }
            // The values cover the cases the rules turn on: HTML that yields text, blank text,
            // plain text, HTML that yields nothing, and a number. isTruncated is true throughout,
            // so an unchanged entry can be told from a converted one, which says false.
            text += R"({"isTruncated":true,"value":)" +
                    pick({R"("<p>Hi</p><p>there &amp; you</p>")", R"(" \n ")", R"("plain")",
                          R"("<style>a{}</style>")", "5", R"("<ul><li>a</li></ul>")"}) +
                    "}";
        }
        return text + "}";
    }

    std::uint64_t state_;
};

// The tree comes from parse_json here, unlike in sanitized(), so its handling of repeated keys is
// tested against the DOM's. The first disagreement stops the loop and prints the message, which
// can then be copied into the table as a case of its own.
TEST(SanitizeEmailItem, DomAndTreeAgreeOnEveryShape) {
    Shapes shapes(0x73616e6974697a65ull);
    for (int i = 0; i < 4000; ++i) {
        const std::string email = shapes.email();
        const auto tree = keldmarch_mail::parse_json(email);
        ASSERT_TRUE(tree) << email;
        ASSERT_EQ(sanitized_from_dom(email), write_json(sanitize_email_item(*tree))) << email;
    }
}

}  // namespace
