#include "core/mailbox.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

using namespace keldmarch_mail;

namespace {

// A Mailbox/get answer under the call id "m" with the given list text.
Json answer(const std::string& list) {
    return boost::json::parse(R"({"methodResponses":[["Mailbox/get",{"accountId":"A","list":)" +
                              list + R"(},"m"]]})");
}

const Json standard = answer(R"([
    {"id":"M-sent","role":"sent"},
    {"id":"M-in","role":"inbox"},
    {"id":"M-plain","role":null},
    {"id":"M-other","role":"inbox"},
    {"id":"Junk","role":"junk"},
    {"id":"M-junk2","role":"junk"}])");

}  // namespace

TEST(MailboxId, ResolvesIdsAndRoleNames) {
    struct Case {
        std::string requested;
        std::string id;
    };
    const Case cases[] = {
        {"", "M-in"},       // empty means the inbox
        {"inbox", "M-in"},  // first mailbox with the role
        {"sent", "M-sent"},
        {"M-other", "M-other"},  // by id, even though an earlier mailbox has its role
        {"junk", "Junk"},
        {"Junk", "Junk"},  // upper case: only as an id
    };
    for (const auto& c : cases) {
        auto got = mailbox_id(standard, c.requested);
        ASSERT_TRUE(got) << c.requested << ": " << got.error().message();
        EXPECT_EQ(*got, c.id) << c.requested;
    }
}

TEST(MailboxId, ListOrderDecidesBetweenIdAndRole) {
    // The mailbox with the id "trash" comes after one with the role trash.
    EXPECT_EQ(mailbox_id(answer(R"([{"id":"T1","role":"trash"},{"id":"trash"}])"), "trash").value(),
              "T1");
    EXPECT_EQ(mailbox_id(answer(R"([{"id":"trash"},{"id":"T1","role":"trash"}])"), "trash").value(),
              "trash");
}

TEST(MailboxId, Errors) {
    struct Case {
        Json response;
        std::string requested;
        std::string error;
    };
    const Case cases[] = {
        {standard, "INBOX", "mailbox is unavailable"},
        {standard, "Inbox", "mailbox is unavailable"},
        {standard, " inbox", "mailbox is unavailable"},
        {standard, "drafts", "mailbox is unavailable"},
        {answer("[]"), "", "mailbox is unavailable"},
        {answer(R"({"id":"x"})"), "x", "no mailboxes"},
        {answer("null"), "x", "no mailboxes"},
        // The first match decides even without a usable id.
        {answer(R"([{"id":7,"role":"inbox"},{"id":"M2","role":"inbox"}])"), "", "missing id"},
        {answer(R"([{"role":"archive"}])"), "archive", "missing id"},
        {boost::json::parse(R"({"methodResponses":[["Mailbox/get",{"list":[]},"q"]]})"), "",
         "method missing"},
        {boost::json::parse(R"({"methodResponses":[["error",{"type":"x"},"m"]]})"), "",
         "mail server rejected method Mailbox/get"},
        {boost::json::parse(R"({"sessionState":"s"})"), "", "response missing"},
    };
    for (const auto& c : cases) {
        auto got = mailbox_id(c.response, c.requested);
        ASSERT_FALSE(got) << c.requested;
        EXPECT_EQ(got.error().message(), c.error) << c.requested;
    }
}

TEST(MailboxId, SkipsMembersThatAreNotStrings) {
    const auto r = answer(R"([5,{"id":["inbox"],"role":"inbox"},{"id":"X","role":"inbox"}])");
    EXPECT_EQ(mailbox_id(r, "").error().message(), "missing id");
    const auto s = answer(R"([{"id":"A","role":{"inbox":1}},{"id":"B","role":"inbox"}])");
    EXPECT_EQ(mailbox_id(s, "inbox").value(), "B");
}

TEST(Role, FindsTheInbox) {
    EXPECT_EQ(role(standard).value(), "M-in");
    EXPECT_EQ(role(answer(R"([{"id":"S","role":"sent"}])")).error().message(),
              "mailbox role unavailable");
    EXPECT_EQ(role(answer(R"([{"role":"inbox"},{"id":"I","role":"inbox"}])")).error().message(),
              "missing id");
    EXPECT_EQ(role(answer("{}")).error().message(), "no mailboxes");
    EXPECT_EQ(
        role(boost::json::parse(R"({"methodResponses":[["error",{},"m"]]})")).error().message(),
        "mail server rejected method Mailbox/get");
}

TEST(RoleOpt, GivesTheFirstMailboxOfARoleOrNothing) {
    EXPECT_EQ(role_opt(standard, "junk"), "Junk");
    EXPECT_EQ(role_opt(standard, "inbox"), "M-in");
    EXPECT_EQ(role_opt(standard, "archive"), std::nullopt);
    EXPECT_EQ(role_opt(standard, "Junk"), std::nullopt);
    // Custom role names are looked up as given.
    EXPECT_EQ(role_opt(answer(R"([{"id":"Q","role":"important"}])"), "important"), "Q");
    // The walk stops at the first mailbox of the role, whatever its id.
    EXPECT_EQ(role_opt(answer(R"([{"id":1,"role":"sent"},{"id":"S","role":"sent"}])"), "sent"),
              std::nullopt);
    EXPECT_EQ(role_opt(answer("7"), "sent"), std::nullopt);
    // A JMAP error answer in place of Mailbox/get is nothing, not an error.
    EXPECT_EQ(
        role_opt(boost::json::parse(R"({"methodResponses":[["error",{"type":"serverFail"},"m"]]})"),
                 "sent"),
        std::nullopt);
    EXPECT_EQ(role_opt(Json(nullptr), "sent"), std::nullopt);
}

TEST(Mailbox, ResultsAreViewsIntoTheResponse) {
    const auto id = role(standard).value();
    const auto& list = standard.at("methodResponses").at(0).at(1).at("list");
    EXPECT_EQ(id.data(), list.at(1).at("id").get_string().data());
}
