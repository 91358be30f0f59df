#include "core/url.hpp"

#include <gtest/gtest.h>

namespace km = keldmarch_mail;

namespace {

std::string resolved(std::string_view text) {
    static const boost::urls::url base("https://mail.example/jmap/session?s=1");
    auto url = km::resolve_reference(base, text);
    return url ? std::string(url->buffer()) : "error: " + url.error().message();
}

}  // namespace

TEST(ResolveReference, ReadsTheTextAsABrowserDoes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        // What the URL Standard percent-encodes in a path, a query and a fragment.
        {"/upload/a \xC3\xBC/", "https://mail.example/upload/a%20%C3%BC/"},
        {"/x/\"<>`{}\x01\x7F", "https://mail.example/x/%22%3C%3E%60%7B%7D%01%7F"},
        {"/x?q=a b&\xC3\xBC=\"<>'", "https://mail.example/x?q=a%20b&%C3%BC=%22%3C%3E%27"},
        {"/x#a b\"`", "https://mail.example/x#a%20b%22%60"},
        // Kept by the Standard, refused by RFC 3986: encoded, read the same.
        {"/x/[a]^|b", "https://mail.example/x/%5Ba%5D%5E%7Cb"},
        {"/x?{a}|`^\\", "https://mail.example/x?%7Ba%7D%7C%60%5E%5C"},
        {"/x#a#b", "https://mail.example/x#a%23b"},
        {"/x/50%/%zz?p=%", "https://mail.example/x/50%25/%25zz?p=%25"},
        // Escapes stay as they are, and encoded dots are no dot segments.
        {"/x/a%2Fb/%2E%2E/%41?t=%7Btype%7D",
         "https://mail.example/x/a%2Fb/%2E%2E/%41?t=%7Btype%7D"},
        {"../dl/./a/../b", "https://mail.example/dl/b"},
        // Removed before parsing: blanks and C0 controls at both ends, tabs and
        // line breaks anywhere; "\" is "/" before the query.
        {"  \t/jmap/api \x01", "https://mail.example/jmap/api"},
        {"/jm\tap/a\r\npi", "https://mail.example/jmap/api"},
        {"\\jmap\\api?a\\b", "https://mail.example/jmap/api?a%5Cb"},
        {"https:\\\\other.example\\x", "https://other.example/x"},
        // The scheme and the authority are left to the URL library.
        {"HTTPS://Mail.Example:443/a b", "HTTPS://Mail.Example:443/a%20b"},
        {"?only", "https://mail.example/jmap/session?only"},
        {"", "https://mail.example/jmap/session?s=1"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(resolved(text), expected) << text;
}

TEST(ResolveReference, AMalformedAuthorityStillFails) {
    for (std::string_view text : {"http://[bad/", "https://mail example/x", "http://[::1/x"})
        EXPECT_TRUE(resolved(text).starts_with("error: invalid URL: ")) << text;
}
