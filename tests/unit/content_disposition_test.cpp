#include "mail/content_disposition.hpp"

#include <gtest/gtest.h>

namespace {

using keldmarch_mail::ascii_file_name;
using keldmarch_mail::content_disposition;

TEST(AsciiFileName, OneLowLinePerCharacter) {
    const struct {
        const char* name;
        const char* ascii;
    } cases[] = {
        {"Report-2024_v1.0.pdf", "Report-2024_v1.0.pdf"},
        {"\u00e9\u20ac.pdf", "__.pdf"},                 // two and three bytes
        {"\U0001F600 x.png", "_ x.png"},                // four bytes
        {"a\"b\\c;d\te%f'g.txt", "a_b_c_d_e_f_g.txt"},  // nothing that ends a quoted value
        {"\u00a0 a \u00a0", "_ a _"},                   // no-break space is not kept
        {"  a  b  ", "a  b"},                           // only the ends lose their blanks
        {"\xc3", "_"},                                  // a lone lead byte still gives one
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_file_name(c.name), c.ascii) << c.name;
}

TEST(ContentDisposition, QuotedAsciiAndExtendedForm) {
    EXPECT_EQ(content_disposition("\u00e9 \"x\".pdf"),
              "attachment; filename=\"_ _x_.pdf\"; filename*=UTF-8''%C3%A9%20%22x%22.pdf");
    EXPECT_EQ(content_disposition("a~b.txt"),
              "attachment; filename=\"a_b.txt\"; filename*=UTF-8''a~b.txt");
}

}  // namespace
