/*
 * Builds errors of several kinds and checks what survives as they travel upwards: context() puts
 * words in front of the chain, pass_up() moves a failure from one Result type to another, and
 * neither changes kind or status.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace km = keldmarch_mail;

TEST(Error, ContextGoesInFrontAndKeepsTheKindAndStatus) {
    const km::Error cases[] = {km::Error("bad"), km::Error::transport("refused"),
                               km::Error::http_status(503, "unavailable"),
                               km::Error::too_large("too big")};
    for (const auto& cause : cases) {
        // The context added last comes first in the chain, so it reads from the outermost step to
        // the cause.
        const km::Error outer = cause.context("fetch session").context("folder slice");
        EXPECT_EQ(outer.chain(),
                  (std::vector<std::string>{"folder slice", "fetch session", cause.message()}));
        EXPECT_EQ(outer.kind(), cause.kind()) << cause.message();
        EXPECT_EQ(outer.status(), cause.status()) << cause.message();
    }
    EXPECT_EQ(km::Error("bad").kind(), km::ErrorKind::invalid);
    EXPECT_EQ(km::Error("bad").status(), 0u);
    EXPECT_EQ(km::Error::http_status(503, "x").status(), 503u);
}

TEST(Error, PassUpHandsTheFailureOnWithOrWithoutContext) {
    const auto step = [](bool with_context) -> km::Result<int> {
        // The inner Result holds a string and the lambda returns an int, so pass_up must carry the
        // error across value types.
        km::Result<std::string> inner = std::unexpected(km::Error::transport("refused"));
        if (!inner) return with_context ? km::pass_up(inner, "read token") : km::pass_up(inner);
        return 1;
    };
    EXPECT_EQ(step(false).error().chain(), std::vector<std::string>{"refused"});
    EXPECT_EQ(step(true).error().chain(), (std::vector<std::string>{"read token", "refused"}));
    EXPECT_EQ(step(true).error().kind(), km::ErrorKind::transport);
}
