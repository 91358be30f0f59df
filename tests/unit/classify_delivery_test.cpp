// The delivery state of one recipient from its "delivered" flag and its last
// SMTP reply.
#include "diagnostics/classify_delivery.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using keldmarch_mail::diagnostics::classify_delivery;

struct Case {
    std::string delivered, reply, state;
};

TEST(ClassifyDelivery, FlagFirstThenTheReplyClass) {
    const std::vector<Case> cases{
        // The flag alone decides for "yes" and "no".
        {"yes", "550 5.1.1 no such user", "delivered"},
        {"yes", "", "delivered"},
        {"no", "", "failed"},
        {"no", "250 OK", "failed"},
        // "queued": only 4xx and 5xx change it.
        {"queued", "250 OK", "queued"},
        {"queued", "421 try later", "deferred"},
        {"queued", "554 rejected", "failed"},
        {"queued", "", "queued"},
        {"queued", "Code: 450 busy", "deferred"},
        // Any other flag: every class.
        {"unknown", "250 2.0.0 OK", "accepted"},
        {"unknown", "354 go ahead", "queued"},
        {"unknown", "451 later", "deferred"},
        {"unknown", "Code: 550 5.1.1 no such user", "failed"},
        {"unknown", "", "queued"},
        {"unknown", "OK", "queued"},
        {"maybe", "250 OK", "accepted"},
        // The flag is compared exactly.
        {"YES", "", "queued"},
        {"Yes", "550", "failed"},
        {" no", "250", "accepted"},
        // Only "Code:" exactly is dropped, and only as a prefix.
        {"unknown", "code: 450", "queued"},
        {"unknown", "Code:", "queued"},
        {"unknown", "Code:250", "accepted"},
        {"unknown", "Code: Code: 550", "queued"},
        {"unknown", "X Code: 550", "queued"},
        // The token ends at TAB, LF, FF, CR, space or comma; trimming is Unicode.
        {"unknown", ",450", "queued"},
        {"unknown", "  451\tlater", "deferred"},
        {"unknown", "\r\n\f550,rejected", "failed"},
        {"unknown", "\u00a0\u3000 250 OK \u2028", "accepted"},
        {"unknown", "\u0085452", "deferred"},
        {"unknown", "4\v50", "deferred"},
        {"unknown", "\v550", "failed"},
        {"unknown", "\u00e9550", "queued"},
        {"unknown", "    ", "queued"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_delivery(c.delivered, c.reply), c.state)
            << "delivered \"" << c.delivered << "\", reply \"" << c.reply << "\"";
    }
}

}  // namespace
