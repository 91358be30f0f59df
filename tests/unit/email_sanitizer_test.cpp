#include "sanitize/email_sanitizer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace {

using keldmarch_mail::Json;
using keldmarch_mail::sanitize_email_item;
using keldmarch_mail::sanitize_email_list;
using keldmarch_mail::write_json;

// The sanitized form of the JSON text `email`, written compactly and sorted.
std::string sanitized(std::string_view email) {
    return write_json(sanitize_email_item(boost::json::parse(email)));
}

std::string sorted(std::string_view json) {
    return write_json(boost::json::parse(json));
}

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
    {"html_part_as_text_body_passes_as_sent",
     R"({"textBody":[{"partId":"1","type":"text/html"}],"htmlBody":[{"partId":"1","type":"text/html"}],
         "bodyValues":{"1":{"value":"<p>x</p>"}}})",
     R"({"textBody":[{"partId":"1","type":"text/html"}],"bodyValues":{"1":{"value":"<p>x</p>"}}})"},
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

class SanitizeEmailItem : public testing::TestWithParam<Case> {};

TEST_P(SanitizeEmailItem, Sanitizes) {
    EXPECT_EQ(sanitized(GetParam().email), sorted(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, SanitizeEmailItem, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SanitizeEmailList, SanitizesEachElementInOrder) {
    const Json list = boost::json::parse(R"([{"id":"a","htmlBody":[]},5,{"id":"b"}])");
    EXPECT_EQ(write_json(sanitize_email_list(list)), R"([{"id":"a"},5,{"id":"b"}])");
}

TEST(SanitizeEmailList, AnythingButAListGivesTheEmptyList) {
    for (const std::string_view v : {"null", R"({"list":[]})", R"("x")"}) {
        EXPECT_TRUE(sanitize_email_list(boost::json::parse(v)).empty()) << v;
    }
}

}  // namespace
