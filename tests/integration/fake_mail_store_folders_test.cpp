// The fake store's folders (Mailbox/set) and its failures on purpose, on
// which the folder and message-action suites rely.
#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/json/parse.hpp>
#include <string>

#include "support/fake_mail_server.hpp"
#include "support/fake_mail_store.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::FakeMailServer;
using keldmarch_test::FakeMailStore;
using km::Json;
using km::JsonObject;

namespace {

// Tests a FakeMailStore in two ways: the StoreFolders fixture calls mailbox_set directly on a
// small seeded tree, and the last test installs an unseeded store on a FakeMailServer and posts
// JMAP calls over HTTP. Both compare JSON text, so the expected strings fix the shape of the
// answers as well as their values. After a call the fixture's tests read the store back through
// contents() and email_state(), to show that a refused change left nothing behind. The failures in
// the last test are scripted before the first request, and there the order of the requests decides
// which one is hit.
Json parse(const std::string& text) {
    return boost::json::parse(text);
}

// Gives each test a new store, since gtest builds a fresh fixture object per test; ids such as mb1
// are therefore predictable.
class StoreFolders : public testing::Test {
  protected:
    // Reports lies under Projects, so Projects cannot be destroyed while it stands. m1 is in
    // Reports alone and m2 also in the Inbox, which separates a message that goes with its folder
    // from one that survives it.
    void SetUp() override {
        store.seed(parse(R"({
          "mailboxes": [{"id": "in", "name": "Inbox", "role": "inbox"},
                        {"id": "p", "name": "Projects"},
                        {"id": "r", "name": "Reports", "parentId": "p"}],
          "emails": [{"id": "m1", "mailboxIds": {"r": true}},
                     {"id": "m2", "mailboxIds": {"r": true, "in": true}}]})"));
    }

    // Mailbox/set with these arguments: the one response, written compactly.
    std::string set(const std::string& arguments) {
        // The arguments are object members without the outer braces and must not be empty, because
        // a comma already stands before them.
        return km::write_json(
            store.mailbox_set(parse(R"({"accountId":"acc1",)" + arguments + "}"), "s"));
    }

    // Writes the mailboxes in store order as id:name<parent, each followed by a blank. A top-level
    // folder has nothing after the "<", so the seed reads "in:Inbox< p:Projects< r:Reports<p ".
    std::string boxes() const {
        std::string out;
        // Held in a local so that the array outlives the range expression of the loop.
        const Json contents = store.contents();
        for (const auto& b : contents.at("mailboxes").as_array())
            out += std::string(b.at("id").as_string()) + ":" +
                   std::string(b.at("name").as_string()) + "<" +
                   (b.at("parentId").is_string() ? std::string(b.at("parentId").as_string()) : "") +
                   " ";
        return out;
    }

    FakeMailStore store;
};

// One call mixes good and bad changes of the three kinds. A bad entry is reported under its own id
// and does not stop the others.
TEST_F(StoreFolders, CreatesUpdatesAndDestroysInThatOrder) {
    const auto answer = set(
        R"("create":{"a":{"name":"Travel","parentId":"in"},"b":{"name":"Reports","parentId":"p"},)"
        R"("c":{"name":"Top","role":"inbox"},"d":{"name":"X","parentId":"nowhere"},)"
        R"("e":{"name":""},"f":{"name":"Y","colour":"red"}},)"
        R"("update":{"p":{"name":"Work"},"r":{"parentId":"r"},)"
        R"("zz":{"name":"Z"}},)"
        R"("destroy":["p","in","nowhere"])");
    // Index 0 is the one response, and index 1 its arguments, between the method name and the call
    // id.
    const Json r = parse(answer).at(0).at(1);
    EXPECT_EQ(km::write_json(r.at("created").at("a").at("id")), R"("mb1")");
    EXPECT_EQ(km::write_json(r.at("notCreated").as_object().at("b").at("properties")),
              R"(["name"])");  // a sibling is named so
    // The Inbox of the seed already has this role.
    EXPECT_EQ(km::write_json(r.at("notCreated").at("c").at("properties")), R"(["role"])");
    EXPECT_EQ(km::write_json(r.at("notCreated").at("d").at("properties")), R"(["parentId"])");
    EXPECT_EQ(km::write_json(r.at("notCreated").at("e").at("properties")), R"(["name"])");
    EXPECT_EQ(km::write_json(r.at("notCreated").at("f").at("properties")), R"(["colour"])");
    EXPECT_EQ(km::write_json(r.at("updated")), R"({"p":null})");
    EXPECT_EQ(km::write_json(r.at("notUpdated").at("r").at("properties")), R"(["parentId"])");
    EXPECT_EQ(km::write_json(r.at("notUpdated").at("zz")), R"({"type":"notFound"})");
    // The Inbox had no child in the seed. It has one here because "a" was created under it in the
    // same call, which shows that creations come before destructions. It also holds m2, yet the
    // child is what gets reported.
    EXPECT_EQ(km::write_json(r.at("notDestroyed")),
              R"({"in":{"type":"mailboxHasChild"},"nowhere":{"type":"notFound"},)"
              R"("p":{"type":"mailboxHasChild"}})");
    // A kind of change with no success is null, not an empty list.
    EXPECT_TRUE(r.at("destroyed").is_null());
    EXPECT_NE(r.at("oldState"), r.at("newState"));
    // Travel stands last with the new id mb1, and the refused creations and moves left no trace.
    EXPECT_EQ(boxes(), "in:Inbox< p:Work< r:Reports<p mb1:Travel<in ");

    // A mailbox cannot move under its own descendant.
    const Json inside = parse(set(R"("update":{"p":{"parentId":"r"}})")).at(0).at(1);
    EXPECT_EQ(km::write_json(inside.at("notUpdated").at("p").at("properties")), R"(["parentId"])");
}

// A folder with messages is refused or taken away with them, depending on onDestroyRemoveEmails.
TEST_F(StoreFolders, DestroyKeepsOrRemovesTheMessages) {
    const std::string email_state = store.email_state();
    EXPECT_NE(set(R"("destroy":["r"],"onDestroyRemoveEmails":false)").find("mailboxHasEmail"),
              std::string::npos);
    // The refused destroy touched no message, so the message state must not move either.
    EXPECT_EQ(store.email_state(), email_state);
    const Json r = parse(set(R"("destroy":["r"],"onDestroyRemoveEmails":true)")).at(0).at(1);
    EXPECT_EQ(km::write_json(r.at("destroyed")), R"(["r"])");
    // m1 was only there and is gone; m2 stays in the Inbox.
    const Json contents = store.contents();
    const auto& emails = contents.at("emails").as_array();
    // An assertion that ends the test, because the next line reads the first element.
    ASSERT_EQ(emails.size(), 1u);
    EXPECT_EQ(km::write_json(emails[0].at("mailboxIds")), R"({"in":true})");
    EXPECT_NE(store.email_state(), email_state);
    EXPECT_EQ(boxes(), "in:Inbox< p:Projects< ");

    // A stale ifInState changes nothing.
    EXPECT_EQ(set(R"("ifInState":"m1","destroy":["p"])"),
              R"([["error",{"type":"stateMismatch"},"s"]])");
}

// Three kinds of script are set up together: an error for a whole call, a refusal of its changes,
// and an action run before it. Calls are counted per method name, from 1.
TEST(StoreFailures, ScriptedCallsOnTheServer) {
    FakeMailStore store;
    FakeMailServer server;
    store.install(server);
    server.start();
    // Posts the calls and returns the methodResponses as text, or an empty string when no HTTP
    // answer came.
    const auto call = [&](const std::string& calls) {
        httplib::Client client("127.0.0.1", server.port());
        auto answer =
            client.Post("/jmap/api", R"({"methodCalls":)" + calls + "}", "application/json");
        return answer ? km::write_json(parse(answer->body).at("methodResponses")) : "";
    };
    // The store was never seeded, so x and y do not exist. Served normally, the call says
    // notFound; under refuse_changes it says forbidden, which tells the two apart.
    const std::string flag =
        R"([["Email/set",{"accountId":"acc1","update":{"x":{"keywords/$seen":true}},)"
        R"("destroy":["y"]},"s"]])";
    bool ran = false;
    store.refuse_call("Email/query", 2, JsonObject{{"type", "serverFail"}});
    store.refuse_changes("Email/set", 1);
    // The action captures a local by reference, so that local must live until the server has
    // handled the second Email/set.
    store.before_call("Email/set", 2, [&] { ran = true; });
    const std::string query = R"([["Email/query",{"accountId":"acc1"},"q"]])";

    EXPECT_EQ(call(query).find("error"), std::string::npos);  // the first query is served
    EXPECT_EQ(call(query), R"([["error",{"type":"serverFail"},"q"]])");
    EXPECT_EQ(call(query).find("error"), std::string::npos);  // once only
    // The call itself succeeds here and its changes are refused one by one, unlike refuse_call,
    // which replaces the response with an error.
    EXPECT_EQ(call(flag), R"([["Email/set",{"accountId":"acc1","created":null,"destroyed":null,)"
                          R"("notCreated":null,"notDestroyed":{"y":{"type":"forbidden"}},)"
                          R"("notUpdated":{"x":{"type":"forbidden"}},"updated":null},"s"]])");
    // The first Email/set must not set off an action meant for the second.
    EXPECT_FALSE(ran);
    // The second Email/set runs the action first, then is served as usual.
    EXPECT_NE(call(flag).find(R"("notUpdated":{"x":{"type":"notFound"}})"), std::string::npos);
    EXPECT_TRUE(ran);
}

}  // namespace
