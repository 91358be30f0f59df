// The handshake cookie of single sign-on: its Set-Cookie text and the lookup
// of the one cookie of a name over all Cookie headers.
#include "oauth/handshake_cookie.hpp"

#include <gtest/gtest.h>

namespace km = keldmarch_mail;
namespace oauth = keldmarch_mail::oauth;

TEST(HandshakeCookie, SetsAndClears) {
    EXPECT_EQ(
        oauth::handshake_cookie("0123abcd", 300),
        "__Host-keldmarch-oauth=0123abcd; Secure; HttpOnly; SameSite=Lax; Path=/; Max-Age=300");
    EXPECT_EQ(oauth::handshake_cookie("", 0),
              "__Host-keldmarch-oauth=; Secure; HttpOnly; SameSite=Lax; Path=/; Max-Age=0");
}

TEST(SingleCookie, GivesTheOnlyPieceOfThatName) {
    struct Case {
        std::vector<std::string> headers;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"n=v"}, "v"},
        {{"a=1; n=v; b=2"}, "v"},
        {{"  n=v  ;x"}, "v"},
        {{"\tn=v"}, "v"},
        {{"n= v"}, " v"},          // blanks inside the piece stay part of the value
        {{"n =v"}, std::nullopt},  // ... or of the name
        {{"N=v"}, std::nullopt},
        {{"n"}, std::nullopt},
        {{"n="}, ""},
        {{"n=a=b"}, "a=b"},
        {{"n=v; n=v"}, std::nullopt},
        {{"n=v", "n=v"}, std::nullopt},
        {{"n=v; caf\xC3\xA9=1"}, std::nullopt},  // that header is skipped whole
        {{"n=v; x=\x01", "n=w"}, "w"},
    };
    for (const auto& c : cases) {
        km::Headers h;
        for (const auto& v : c.headers) h.add("Cookie", v);
        h.add("X-Other", "n=other");
        EXPECT_EQ(oauth::single_cookie(h, "n"), c.value)
            << (c.headers.empty() ? "(none)" : c.headers.front());
    }
}
