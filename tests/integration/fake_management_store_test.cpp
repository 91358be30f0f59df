// The fake management store's seeding, which the browser tests drive through
// the fake-mail-server program's control routes.
#include "support/fake_management_store.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/json/parse.hpp>
#include <stdexcept>

#include "support/fake_mail_server.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::FakeMailServer;
using keldmarch_test::FakeManagementStore;
using km::Json;
using km::JsonArray;
using km::JsonObject;

namespace {

// Seeds a FakeManagementStore and reads it back through its accessors, through contents() and,
// once it is installed on a FakeMailServer, over HTTP. One test starts from a store with an
// account and a standing refusal, to show that a good seed clears both. The other shows that a bad
// seed throws and changes nothing.
Json parse(const char* text) {
    return boost::json::parse(text);
}

// The account "old" and the refusal are put in first, so that the seed has something to remove.
TEST(FakeManagementStore, SeedReplacesTheContentsAndTheRefusals) {
    FakeManagementStore store;
    store.add_account({{"name", "old"}});
    store.refuse_all();
    store.seed(parse(R"({
      "domains": [{"id": "D7", "name": "example.test"}],
      "accounts": [{"id": "A2", "name": "ada", "domainId": "D7",
                    "credentials": {"0": {"@type": "Password", "secret": "first one"}}},
                   {"name": "bob", "domainId": "D7"}],
      "queued": [{"returnPath": "ada@example.test"}],
      "directoryQueries": false})"));

    // Own ids are kept; the others get new ones that are not taken.
    const auto accounts = store.accounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].at("id"), "A2");
    // bob has no id in the seed and gets the lowest free one, A1. carol comes later and gets A3,
    // because A1 and A2 are taken.
    EXPECT_EQ(accounts[1].at("id"), "A1");
    EXPECT_EQ(store.add_account({{"name", "carol"}, {"domainId", "D7"}}), "A3");
    // The password is read from the secret inside the seeded credentials.
    EXPECT_EQ(store.password_of("A2"), "first one");
    EXPECT_TRUE(store.queued("Q1"));
    EXPECT_FALSE(store.directory_queries());

    // No refusal is left, and the contents read back in the seed's form.
    const auto contents = store.contents().as_object();
    // Two seeded accounts and carol, who was added after the seed.
    EXPECT_EQ(contents.at("accounts").as_array().size(), 3u);
    EXPECT_EQ(contents.at("domains"), parse(R"([{"id": "D7", "name": "example.test"}])"));
    // A list the seed leaves out reads back as an empty one.
    EXPECT_EQ(contents.at("certificates"), JsonArray{});
    EXPECT_EQ(contents.at("directoryQueries"), false);

    FakeMailServer server;
    store.install(server);
    server.start();
    httplib::Client client("127.0.0.1", server.port());
    // Had the refusal outlived the seed, this query would fail. With a limit of 1 it returns A2,
    // the first account in seed order, although A1 is the lower id.
    const auto answer =
        client.Post("/jmap/api", R"({"methodCalls":[["x:Account/query",{"limit":1},"aq"]]})",
                    "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(parse(answer->body.c_str()).at("methodResponses"),
              parse(R"([["x:Account/query",{"ids":["A2"],"position":0,"queryState":"q1"},"aq"]])"));
}

TEST(FakeManagementStore, MalformedSeedKeepsTheOldContents) {
    FakeManagementStore store;
    store.seed(parse(R"({"accounts": [{"name": "ada"}]})"));
    // In order: no object at the top, a list given as an object, an entry that is no object, and a
    // text where a boolean belongs.
    for (const char* bad :
         {R"([])", R"({"accounts": {}})", R"({"domains": [1]})", R"({"directoryQueries": "no"})"}) {
        EXPECT_THROW(store.seed(parse(bad)), std::invalid_argument) << bad;
    }
    ASSERT_EQ(store.accounts().size(), 1u);
    EXPECT_EQ(store.accounts()[0].at("name"), "ada");
    // The good seed did not mention directoryQueries, so the value is true, and the refused "no"
    // left it so.
    EXPECT_TRUE(store.directory_queries());
}

}  // namespace
