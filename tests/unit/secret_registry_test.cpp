/*
 * Checks the test support that looks for secrets in HTTP answers. One part asks misplaced directly
 * where a given value shows against the rules of its kind; the other goes through
 * check_answer_secrets, which compares an answer with the secrets noted so far and notes new ones
 * from it. Those notes outlast a single call, so the order of the calls matters.
 */
#include "support/secret_registry.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gateway_harness.hpp"

using keldmarch_test::HttpAnswer;
using keldmarch_test::misplaced;
using keldmarch_test::SecretKind;

namespace {

HttpAnswer answer(std::string type, std::string body,
                  std::vector<std::pair<std::string, std::string>> more = {}) {
    HttpAnswer a;
    a.status = 200;
    a.headers.emplace_back("content-type", std::move(type));
    // The parameter is taken by value and is not const, so its fields can be moved out.
    for (auto& field : more) a.headers.push_back(std::move(field));
    a.body = std::move(body);
    return a;
}

TEST(SecretPlaces, EachKindShowsOnlyWhereItIsMeantTo) {
    const std::string v = "s3cr3t-0123456789";
    struct Case {
        const char* name;
        SecretKind kind;
        HttpAnswer answer;
        // Where the value shows but may not; empty means that the answer is fine.
        std::vector<std::string> places;
    };
    // Passwords and tokens are reported in headers as well as in bodies, even in Set-Cookie. A
    // cookie may show in Set-Cookie only. A CSRF token may show in an HTML page or as the JSON
    // member "csrf", but a second copy in "echo" is still reported, so one allowed place does not
    // excuse the rest.
    const std::vector<Case> cases = {
        {"password in a JSON body",
         SecretKind::password,
         answer("application/json", R"({"error":"bad )" + v + R"("})"),
         {"body"}},
        {"token in a redirect",
         SecretKind::token,
         answer("text/plain", "", {{"location", "https://x.test/?t=" + v}}),
         {"header location"}},
        {"client secret nowhere", SecretKind::client_secret, answer("application/json", "{}"), {}},
        {"password even in a Set-Cookie field",
         SecretKind::password,
         answer("text/plain", "", {{"set-cookie", "a=" + v}}),
         {"header set-cookie"}},
        {"cookie set",
         SecretKind::cookie,
         answer("application/json", "{}", {{"set-cookie", "k=" + v + "; Path=/; HttpOnly"}}),
         {}},
        {"cookie in the body",
         SecretKind::cookie,
         answer("application/json", "\"" + v + "\""),
         {"body"}},
        {"CSRF token as the csrf member",
         SecretKind::csrf,
         answer("application/json", R"({"csrf":")" + v + R"(","ok":true})"),
         {}},
        {"CSRF token in another member",
         SecretKind::csrf,
         answer("application/json", R"({"csrf":")" + v + R"(","echo":")" + v + R"("})"),
         {"body"}},
        {"CSRF token in the page",
         SecretKind::csrf,
         answer("text/html; charset=utf-8", "<meta content=\"" + v + "\">"),
         {}},
        {"CSRF token in a header",
         SecretKind::csrf,
         answer("application/json", "{}", {{"x-mail-csrf", v}}),
         {"header x-mail-csrf"}},
    };
    for (const auto& c : cases) EXPECT_EQ(misplaced(c.kind, v, c.answer), c.places) << c.name;
}

TEST(SecretPlaces, AnAnswerCheckFailsOnANotedSecretAndNotesWhatTheAnswerHandsOut) {
    keldmarch_test::note_secret(SecretKind::password, "Noted-Password-42");
    // The macro catches the expected failure, so this test passes only if the check inside fails
    // with this text.
    EXPECT_NONFATAL_FAILURE(keldmarch_test::check_answer_secrets(
                                answer("application/json", R"({"x":"Noted-Password-42"})")),
                            "a password of the run shows in the body of a 200 answer");

    // The cookie this answer sets may not show in the next one's body.
    keldmarch_test::check_answer_secrets(
        answer("application/json", "{}", {{"set-cookie", "sid=Fresh-Cookie-Value-7; Path=/"}}));
    // The body holds the bare value, so what was noted from the Set-Cookie field has to be free of
    // the "sid=" before it and the attributes after it.
    EXPECT_NONFATAL_FAILURE(
        keldmarch_test::check_answer_secrets(answer("text/plain", "Fresh-Cookie-Value-7")),
        "a cookie of the run shows in the body");
}

}  // namespace
