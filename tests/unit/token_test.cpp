// The token answer as read from the issuer, and the checks a token must pass.
#include "oauth/token.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace km = keldmarch_mail;
namespace oauth = keldmarch_mail::oauth;

namespace {

oauth::Token token(std::string type = "Bearer", std::uint64_t expires_in = 3600,
                   std::string access = "at", std::optional<std::string> scope = std::nullopt) {
    return {km::SecretString(access), std::move(type), expires_in, std::move(scope)};
}

const std::string mail = "urn:ietf:params:oauth:scope:mail";

}  // namespace

TEST(AcceptToken, ChecksTypeLifetimeLengthAndScope) {
    struct Case {
        const char* name;
        oauth::Token token;
        bool accepted;
    };
    Case cases[] = {
        {"bearer mixed case", token("bEARer"), true},
        {"bearer with blank", token("bearer "), false},
        {"other type", token("mac"), false},
        {"lifetime 9", token("bearer", 9), false},
        {"lifetime 10", token("bearer", 10), true},
        {"largest lifetime", token("bearer", std::numeric_limits<std::uint64_t>::max()), true},
        {"empty token", token("bearer", 60, ""), false},
        {"token of 8192", token("bearer", 60, std::string(8192, 't')), true},
        {"token of 8193", token("bearer", 60, std::string(8193, 't')), false},
        {"no scope", token("bearer", 60, "at", std::nullopt), true},
        {"mail among others", token("bearer", 60, "at", "openid " + mail), true},
        {"split at line feed", token("bearer", 60, "at", "openid\n" + mail), true},
        {"split at no-break space", token("bearer", 60, "at", "openid\u00A0" + mail), true},
        {"full scope", token("bearer", 60, "at", "urn:stalwart:oauth:scope:full"), true},
        {"contacts only", token("bearer", 60, "at", "urn:ietf:params:oauth:scope:contacts"), false},
        {"mail in capitals", token("bearer", 60, "at", "URN:IETF:PARAMS:OAUTH:SCOPE:MAIL"), false},
        {"mail as a prefix", token("bearer", 60, "at", mail + "x"), false},
        {"empty scope", token("bearer", 60, "at", ""), false},
        {"blank scope", token("bearer", 60, "at", " \t"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(oauth::accept_token(c.token), c.accepted) << c.name;
}

TEST(SessionLifetime, IsTheTokenLifetimeLessFiveWithoutWrapping) {
    EXPECT_EQ(oauth::session_lifetime(token("bearer", 10)), 5u);
    EXPECT_EQ(oauth::session_lifetime(token("bearer", 3)), 0u);
    EXPECT_EQ(oauth::session_lifetime(token("bearer", std::numeric_limits<std::uint64_t>::max())),
              std::numeric_limits<std::uint64_t>::max() - 5);
}

TEST(DecodeToken, ReadsTheObjectOrAnArrayOfFourAndRefusesEverythingElse) {
    struct Case {
        const char* body;
        bool decodes;
    };
    const Case cases[] = {
        {R"({"access_token":"a","token_type":"bearer","expires_in":60})", true},
        {R"( {"access_token":"a","token_type":"bearer","expires_in":60,"scope":null} )", true},
        {R"({"access_token":"a","token_type":"bearer","expires_in":18446744073709551615})", true},
        {R"(["a","bearer",60,null])", true},
        {R"(["a","bearer",60])", false},
        {R"(["a","bearer",60,null,1])", false},
        {R"({"access_token":"a","token_type":"bearer","expires_in":18446744073709551616})", false},
        {R"({"access_token":"a","token_type":"bearer","expires_in":60.0})", false},
        {R"({"access_token":"a","token_type":"bearer","expires_in":6e1})", false},
        {R"({"access_token":"a","token_type":"bearer","expires_in":-1})", false},
        {R"({"access_token":"a","token_type":"bearer","expires_in":"60"})", false},
        {R"({"access_token":"a","token_type":"bearer"})", false},
        {R"({"access_token":"a","access_token":"b","token_type":"bearer","expires_in":60})", false},
        {R"({"access_token":"a","token_type":"bearer","expires_in":60,"scope":7})", false},
        {R"({"access_token":"a","token_type":"bearer","expires_in":60}x)", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(oauth::decode_token(c.body).has_value(), c.decodes) << c.body;
    auto t = oauth::decode_token(R"({"access_token":"secret","token_type":"Bearer","expires_in":7,)"
                                 R"("scope":"openid","refresh_token":"r"})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->access_token.view(), "secret");
    EXPECT_EQ(t->token_type, "Bearer");
    EXPECT_EQ(t->expires_in, 7u);
    EXPECT_EQ(t->scope, "openid");
}
