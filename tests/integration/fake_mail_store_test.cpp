// The fake mail server's stateful store: the JMAP answers the browser tests and
// later suites rely on, and the server's resolution of result references.
#include "support/fake_mail_store.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/json/parse.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_mail_server.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::FakeMailServer;
using keldmarch_test::FakeMailStore;
using km::Json;
using km::JsonArray;
using km::JsonObject;

namespace {

// Checks a FakeMailStore's JMAP methods by calling them directly with parsed arguments, and then,
// with the store installed on a FakeMailServer, the blobs and result references that need a
// server. The Store fixture seeds six messages before each test, and its single() takes the
// arguments out of the one response a method gives. Changes are checked twice: in the answer and
// in contents() or the state string afterwards. The expected values are JSON texts whose members
// stand in key order, whatever order the request used.
Json parse(const std::string& text) {
    return boost::json::parse(text);
}

// Six messages in the Inbox, m6 the oldest; m2 and m5 unread, m3 flagged, m4
// with an attachment, m5 and m6 one thread; m6 in Archive.
Json contents() {
    // The details are chosen for the tests below. "Budget" and "budget review" differ in case,
    // blob b4 can be attached again, and m5 has two Received headers, one of them folded and
    // spelled in lower case. A message without a threadId is a thread of its own under its own id.
    return parse(R"({
      "mailboxes": [{"id": "in", "name": "Inbox", "role": "inbox"},
                    {"id": "ar", "name": "Archive", "role": "archive"}],
      "emails": [
        {"id": "m1", "mailboxIds": {"in": true}, "keywords": {"$seen": true},
         "subject": "Budget", "receivedAt": "2026-01-01T10:00:00Z", "text": "plain words"},
        {"id": "m2", "mailboxIds": {"in": true}, "subject": "Lunch",
         "receivedAt": "2026-01-02T10:00:00Z",
         "from": [{"name": "Grace Hopper", "email": "grace@example.test"}]},
        {"id": "m3", "mailboxIds": {"in": true}, "keywords": {"$seen": true, "$flagged": true},
         "subject": "budget review", "receivedAt": "2026-01-03T10:00:00Z"},
        {"id": "m4", "mailboxIds": {"in": true}, "keywords": {"$seen": true},
         "subject": "Slides", "receivedAt": "2026-01-04T10:00:00Z",
         "attachments": [{"partId": "3", "blobId": "b4", "name": "a.pdf", "size": 10}]},
        {"id": "m5", "mailboxIds": {"in": true}, "threadId": "t", "subject": "Re: Plan",
         "receivedAt": "2026-01-05T10:00:00Z", "text": "caf\u00e9 au lait",
         "headers": [{"name": "Received", "value": " from a\r\n\tby b "},
                     {"name": "received", "value": "from c"}]},
        {"id": "m6", "mailboxIds": {"in": true, "ar": true}, "threadId": "t",
         "keywords": {"$seen": true}, "subject": "Plan", "receivedAt": "2025-12-31T10:00:00Z"}],
      "identities": [{"id": "i1", "email": "ada@example.test", "name": "Ada"}]})");
}

// Seeds the same contents before each test, so a test may change or destroy messages without
// affecting another.
class Store : public testing::Test {
  protected:
    void SetUp() override { store.seed(contents()); }

    // The single method response of a call, checked for its name.
    static JsonObject single(const JsonArray& responses, std::string_view name) {
        // An EXPECT, since ASSERT cannot be used in a function that returns a value. With an empty
        // list the at(0) below throws, which fails the test as well.
        EXPECT_EQ(responses.size(), 1u);
        const auto& triple = responses.at(0).as_array();
        EXPECT_EQ(triple.at(0).as_string(), name) << km::write_json(triple);
        // Returned as a copy, so the result stays valid after the temporary list of responses is
        // gone.
        return triple.at(1).as_object();
    }

    // The extra members follow the account id directly, so they must start with a comma or be
    // empty.
    JsonObject query(const std::string& extra) {
        return single(store.email_query(parse(R"({"accountId":"acc1")" + extra + "}"), "q"),
                      "Email/query");
    }

    FakeMailStore store;
};

// Runs a table of queries against the six messages and compares the ids, in order, and the total.
TEST_F(Store, QueriesFilterSortAndPage) {
    // Starts with a comma like the other pieces, so it can stand before or after a filter.
    const std::string newest = R"(,"sort":[{"property":"receivedAt","isAscending":false}])";
    struct Case {
        std::string arguments;
        std::string ids;
        // Counts the matches before the window is cut: position 2 with limit 2 returns two ids,
        // but the total stays 6.
        std::int64_t total;
    };
    // Newest first gives m5, m4, m3, m2, m1, m6. Position 2 with limit 2 is therefore m3 and m2,
    // and position -2 counts from the end, 6 - 2 = 4, giving m1 and m6. m6 is in two mailboxes, so
    // inMailboxOtherThan "in" finds it while NOT inMailbox "in" finds nothing. The subject sort
    // ignores case, or "budget review" would come after "Lunch". Collapsing leaves m5 for the
    // thread it shares with m6, hence a total of 5.
    const std::vector<Case> cases = {
        {R"(,"filter":{"inMailbox":"in"})" + newest, R"(["m5","m4","m3","m2","m1","m6"])", 6},
        {R"(,"filter":{"inMailbox":"ar"})", R"(["m6"])", 1},
        {R"(,"filter":{"operator":"AND","conditions":[{"inMailbox":"in"},{"notKeyword":"$seen"}]})" +
             newest,
         R"(["m5","m2"])", 2},
        {R"(,"filter":{"hasKeyword":"$flagged"})", R"(["m3"])", 1},
        {R"(,"filter":{"hasAttachment":true})", R"(["m4"])", 1},
        // Text matches subjects, addresses and bodies, ignoring case.
        {R"(,"filter":{"text":"BUDGET"})" + newest, R"(["m3","m1"])", 2},
        {R"(,"filter":{"text":"grace"})", R"(["m2"])", 1},
        {R"(,"filter":{"text":"plain"})", R"(["m1"])", 1},
        {R"(,"filter":{"operator":"NOT","conditions":[{"inMailbox":"in"}]})", R"([])", 0},
        {R"(,"filter":{"inMailboxOtherThan":["in"]})", R"(["m6"])", 1},
        // Paging: a window, a position past the end, a negative position.
        {newest + R"(,"position":2,"limit":2)", R"(["m3","m2"])", 6},
        {newest + R"(,"position":9,"limit":2)", R"([])", 6},
        {newest + R"(,"position":-2)", R"(["m1","m6"])", 6},
        {R"(,"sort":[{"property":"subject"}],"limit":3)", R"(["m1","m3","m2"])", 6},
        {newest + R"(,"collapseThreads":true,"limit":2)", R"(["m5","m4"])", 5},
    };
    for (const auto& c : cases) {
        // The total is asked for here because it is left out of the answer otherwise, as the check
        // after the loop shows.
        const auto answer = query(c.arguments + R"(,"calculateTotal":true)");
        EXPECT_EQ(km::write_json(answer.at("ids")), c.ids) << c.arguments;
        EXPECT_EQ(answer.at("total").to_number<std::int64_t>(), c.total) << c.arguments;
    }
    EXPECT_FALSE(query(R"(,"filter":{"inMailbox":"in"})").contains("total"));
}

// An unknown filter, sort property, account or anchor must give a JMAP error; were it ignored, a
// caller's mistake would pass as an ordinary result.
TEST_F(Store, RefusesWhatItDoesNotServe) {
    // Joins the response name and the error type, so one comparison proves both that the call
    // failed and why. It takes the complete arguments, because one case needs another account.
    const auto type = [&](const std::string& args) {
        const auto responses = store.email_query(parse(args), "q");
        const auto& triple = responses.at(0).as_array();
        return std::string(triple.at(0).as_string()) + " " +
               std::string(triple.at(1).as_object().at("type").as_string());
    };
    EXPECT_EQ(type(R"({"accountId":"acc1","filter":{"seenBy":"x"}})"), "error unsupportedFilter");
    EXPECT_EQ(type(R"({"accountId":"acc1","sort":[{"property":"colour"}]})"),
              "error unsupportedSort");
    EXPECT_EQ(type(R"({"accountId":"other"})"), "error accountNotFound");
    EXPECT_EQ(type(R"({"accountId":"acc1","anchor":"nope"})"), "error anchorNotFound");
}

// Reads one message, its thread and the mailbox counts, with the values the store derives rather
// than keeps as seeded.
TEST_F(Store, GetsPropertiesHeadersAndBodyValues) {
    // The text starts "caf" in three bytes and the "é" takes bytes four and five, so a limit of 4
    // falls inside that character. The plain header property gives the last Received header, while
    // the asText:all form lists both, with the fold removed and the ends trimmed. The id comes
    // back though it was not asked for.
    const auto answer = single(store.email_get(parse(R"({"accountId":"acc1","ids":["m5","gone"],
            "properties":["subject","keywords","header:Received:asText:all",
                          "header:Received","bodyValues","hasAttachment","preview"],
            "fetchTextBodyValues":true,"maxBodyValueBytes":4})"),
                                               "g"),
                               "Email/get");
    EXPECT_EQ(km::write_json(answer.at("notFound")), R"(["gone"])");
    EXPECT_EQ(answer.at("state").as_string(), store.email_state());
    // Cut before the two bytes of the "é", so the value stays valid UTF-8.
    EXPECT_EQ(
        km::write_json(answer.at("list")),
        R"([{"bodyValues":{"1":{"isEncodingProblem":false,"isTruncated":true,"value":"caf"}},)"
        R"("hasAttachment":false,"header:Received":"from c",)"
        R"("header:Received:asText:all":["from a\tby b","from c"],"id":"m5","keywords":{},)"
        R"("preview":"café au lait","subject":"Re: Plan"}])");

    // The messages of a thread come oldest first: m6 is from 31 December and m5 from 5 January.
    const auto thread = single(
        store.thread_get(parse(R"({"accountId":"acc1","ids":["t","none"]})"), "t"), "Thread/get");
    EXPECT_EQ(km::write_json(thread.at("list")), R"([{"emailIds":["m6","m5"],"id":"t"}])");

    // Without ids the answer lists both mailboxes in seed order. The unread count comes from the
    // messages that lack $seen: m2 and m5 in the Inbox, and none in Archive, whose one message m6
    // is read.
    const auto boxes = single(store.mailbox_get(parse(R"({"accountId":"acc1",
        "properties":["name","unreadEmails","totalEmails"]})"),
                                                "m"),
                              "Mailbox/get");
    EXPECT_EQ(km::write_json(boxes.at("list")),
              R"([{"id":"in","name":"Inbox","totalEmails":6,"unreadEmails":2},)"
              R"({"id":"ar","name":"Archive","totalEmails":1,"unreadEmails":0}])");
}

// Follows the state string through a partly successful update, then uses the old and the new
// string as conditions for a destroy.
TEST_F(Store, UpdatesAndDestroysUnderItsState) {
    const std::string before = store.email_state();
    // The patches take both forms: a path such as "keywords/$seen" changes one entry, while a bare
    // "mailboxIds" replaces the whole set. m4 would be left in no mailbox and m1 would go to one
    // that does not exist, so both are refused while m2 and m3 go through.
    const auto set = single(store.email_set(parse(R"({"accountId":"acc1","update":{
        "m2":{"keywords/$seen":true,"keywords/$flagged":true},
        "m3":{"mailboxIds":{"ar":true}},
        "m4":{"mailboxIds/in":null},
        "m1":{"mailboxIds/nowhere":true},
        "zz":{"keywords/$seen":true}}})"),
                                            "s"),
                            "Email/set");
    EXPECT_EQ(km::write_json(set.at("updated")), R"({"m2":null,"m3":null})");
    EXPECT_EQ(km::write_json(set.at("notUpdated")),
              R"({"m1":{"properties":["mailboxIds"],"type":"invalidProperties"},)"
              R"("m4":{"properties":["mailboxIds"],"type":"invalidProperties"},)"
              R"("zz":{"type":"notFound"}})");
    // The answer carries the state from before and after the call, and the latter must agree with
    // what the store reports next.
    EXPECT_EQ(set.at("oldState").as_string(), before);
    EXPECT_EQ(set.at("newState").as_string(), store.email_state());
    EXPECT_NE(store.email_state(), before);

    const Json now = store.contents();
    // Returns a copy of the message, or an empty object when the id is missing. Reading a member
    // of that empty object with at() throws, so a lost message fails the test.
    const auto email = [&](std::string_view id) {
        for (const auto& e : now.at("emails").as_array())
            if (e.at("id").as_string() == id) return e.as_object();
        return JsonObject{};
    };
    // The new keyword and the read mark are both there, so two paths in one patch add up.
    EXPECT_EQ(km::write_json(email("m2").at("keywords")), R"({"$flagged":true,"$seen":true})");
    EXPECT_EQ(km::write_json(email("m3").at("mailboxIds")), R"({"ar":true})");
    EXPECT_EQ(km::write_json(email("m4").at("mailboxIds")), R"({"in":true})");  // unchanged

    // A stale state destroys nothing; the current one does.
    const auto stale = store.email_set(
        parse(R"({"accountId":"acc1","ifInState":")" + before + R"(","destroy":["m1"]})"), "d");
    EXPECT_EQ(km::write_json(stale), R"([["error",{"type":"stateMismatch"},"d"]])");
    // With the current state the call goes through, and the unknown id is reported beside the
    // destroyed one instead of failing the call.
    const auto destroyed =
        single(store.email_set(parse(R"({"accountId":"acc1","ifInState":")" + store.email_state() +
                                     R"(","destroy":["m1","m1x"]})"),
                               "d"),
               "Email/set");
    EXPECT_EQ(km::write_json(destroyed.at("destroyed")), R"(["m1"])");
    EXPECT_EQ(km::write_json(destroyed.at("notDestroyed")), R"({"m1x":{"type":"notFound"}})");
    EXPECT_EQ(store.contents().at("emails").as_array().size(), 5u);
}

// A seed is checked as a whole before it replaces anything; otherwise a bad one would leave the
// store half filled.
TEST_F(Store, RefusesABadSeedAndKeepsItsContents) {
    // In order: no object at the top, a mailbox without a name, a message in a mailbox that is not
    // listed, a message without an id, two mailboxes with one id, and an identity with nothing but
    // an id.
    const std::vector<std::string> seeds = {
        R"([])",
        R"({"mailboxes":[{"id":"in"}]})",
        R"({"mailboxes":[{"id":"in","name":"Inbox"}],"emails":[{"id":"e","mailboxIds":{"x":true}}]})",
        R"({"mailboxes":[{"id":"in","name":"Inbox"}],"emails":[{"mailboxIds":{"in":true}}]})",
        R"({"mailboxes":[{"id":"in","name":"A"},{"id":"in","name":"B"}]})",
        R"({"identities":[{"id":"i"}]})",
    };
    for (const auto& seed : seeds)
        EXPECT_THROW(store.seed(parse(seed)), std::invalid_argument) << seed;
    // These are the six messages from SetUp, still there after six refused seeds.
    EXPECT_EQ(store.contents().at("emails").as_array().size(), 6u);
}

// Creates messages under the creation id "x", one call per case, and checks the start of the
// created or notCreated entry.
TEST_F(Store, CreatesOnlyWhatItCanStore) {
    // The smallest accepted body: the partId in the structure must name the entry in bodyValues
    // that holds the text.
    const std::string text_only =
        R"("bodyStructure":{"partId":"text","type":"text/plain"},"bodyValues":{"text":{"value":"t"}})";
    // Adds a PDF part that carries no content, only a blobId, so the outcome depends on whether
    // the store knows that blob.
    const auto attached = [](const std::string& blob) {
        return R"("bodyStructure":{"type":"multipart/mixed","subParts":[)"
               R"({"partId":"text","type":"text/plain"},{"blobId":")" +
               blob +
               R"(","type":"application/pdf","name":"a.pdf","disposition":"attachment"}]},)"
               R"("bodyValues":{"text":{"value":"t"}})";
    };
    // Shared start of the refusals; the cases append the error object and the closing brace.
    const std::string refused = R"("notCreated":{"x":)";
    struct Case {
        std::string create;
        std::string answer;  // the start of "created" or "notCreated"
    };
    // The first creation shows how ids are made: message created-1 with blob blob-created-1. Among
    // the refusals, a keyword with the value false is invalid, since a keyword is unset by leaving
    // it out, and an unknown property is named in the error rather than dropped.
    const std::vector<Case> cases{
        {R"({"mailboxIds":{"in":true},"keywords":{"$draft":true},)" + text_only + "}",
         R"("created":{"x":{"blobId":"blob-created-1","id":"created-1",)"},
        // b4 is listed on m4, so the new message may carry it.
        {R"({"mailboxIds":{"in":true},)" + attached("b4") + "}", R"("created":{"x":{)"},
        {R"({"mailboxIds":{"in":true},)" + attached("nope") + "}",
         refused + R"({"notFound":["nope"],"type":"blobNotFound"}})"},
        {R"({"mailboxIds":{"nowhere":true},)" + text_only + "}",
         refused + R"({"properties":["mailboxIds"],"type":"invalidProperties"}})"},
        {R"({"mailboxIds":{"in":true},"keywords":{"$seen":false},)" + text_only + "}",
         refused + R"({"properties":["keywords"],"type":"invalidProperties"}})"},
        {R"({"mailboxIds":{"in":true},"colour":"red",)" + text_only + "}",
         refused + R"({"properties":["colour"],"type":"invalidProperties"}})"},
        {R"({"mailboxIds":{"in":true},"bodyStructure":{"type":"text/html","partId":"1"}})",
         refused + R"({"properties":["bodyStructure"],"type":"invalidProperties"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.create);
        const auto set = single(
            store.email_set(parse(R"({"accountId":"acc1","create":{"x":)" + c.create + "}}"), "s"),
            "Email/set");
        // Searches for a part of the answer, because the rest of it holds members that these cases
        // do not fix.
        EXPECT_NE(km::write_json(set).find(c.answer), std::string::npos) << km::write_json(set);
    }
    // Six seeded messages and the two accepted creations; the refused ones added nothing.
    EXPECT_EQ(store.contents().at("emails").as_array().size(), 8u);
}

// Sends a draft created in an earlier call. "#new" still resolves in this later call, so the store
// remembers creation ids from one call to the next.
TEST_F(Store, SubmissionAppliesItsSuccessPatchAndAnswersItUnderTheSameCall) {
    (void)store.email_set(parse(R"({"accountId":"acc1","create":{"new":{"mailboxIds":{"in":true},
            "keywords":{"$draft":true,"$seen":true},
            "bodyStructure":{"partId":"text","type":"text/plain"},
            "bodyValues":{"text":{"value":"t"}}}}})"),
                          "d");
    // Of the three submissions only "ok" names both a known message and the seeded identity i1.
    // The key "#ok" in onSuccessUpdateEmail refers to the submission, and its patch goes to that
    // submission's message.
    const auto responses = store.email_submission_set(parse(R"({"accountId":"acc1","create":{
            "ok":{"emailId":"#new","identityId":"i1"},
            "stranger":{"emailId":"#new","identityId":"i9"},
            "unknown":{"emailId":"#other","identityId":"i1"}},
          "onSuccessUpdateEmail":{"#ok":{"keywords/$draft":null,"mailboxIds":{"ar":true}}}})"),
                                                      "q");
    // The patch gets a response of its own after the submission's, so one call yields two
    // responses.
    ASSERT_EQ(responses.size(), 2u);
    const auto& submission = responses.at(0).as_array();
    EXPECT_EQ(submission.at(0), "EmailSubmission/set");
    EXPECT_EQ(km::write_json(submission.at(1).at("created")),
              R"({"ok":{"id":"S1","undoStatus":"final"}})");
    EXPECT_EQ(km::write_json(submission.at(1).at("notCreated")),
              R"({"stranger":{"properties":["identityId"],"type":"invalidProperties"},)"
              R"("unknown":{"properties":["emailId"],"type":"invalidProperties"}})");
    EXPECT_EQ(responses.at(1).at(0), "Email/set");
    // Both responses carry the id of the one call, so a client cannot tell them apart by id and
    // has to look at the method name.
    EXPECT_EQ(responses.at(1).at(2), "q");
    EXPECT_EQ(km::write_json(responses.at(1).at(1).at("updated")), R"({"created-1":null})");

    const Json now = store.contents();
    // A created message goes to the end of the list, so the last one is the draft.
    const auto& sent = now.at("emails").as_array().back();
    // The patch replaced the mailboxes, moving the message from the Inbox to Archive, and removed
    // $draft alone, so $seen stays.
    EXPECT_EQ(km::write_json(sent.at("mailboxIds")), R"({"ar":true})");
    EXPECT_EQ(km::write_json(sent.at("keywords")), R"({"$seen":true})");
    // The two refused submissions are not recorded.
    EXPECT_EQ(store.submissions().size(), 1u);
}

// Covers the query and the get of submissions, whether a seed brings them in or takes them away.
TEST_F(Store, ListsSeededAndCreatedSubmissionsByMessage) {
    // Builds on the usual contents, so that m1 and m2, which the submissions name, exist.
    Json seeded = contents();
    seeded.as_object()["submissions"] = parse(R"([
        {"id": "x1", "emailId": "m1", "sendAt": "2026-01-01T10:00:00Z",
         "deliveryStatus": {"grace@example.test": {"delivered": "yes", "smtpReply": "250 OK"}}},
        {"id": "x2", "emailId": "m2"},
        {"id": "x3", "emailId": "m1", "undoStatus": "canceled"}])");
    store.seed(seeded);
    // Runs a query and keeps just the ids; as with query(), the extra arguments start with a comma
    // or are empty.
    const auto ids = [&](const std::string& arguments) {
        return km::write_json(single(store.email_submission_query(
                                         parse(R"({"accountId":"acc1")" + arguments + "}"), "sq"),
                                     "EmailSubmission/query")
                                  .at("ids"));
    };
    EXPECT_EQ(ids(""), R"(["x1","x2","x3"])");
    EXPECT_EQ(ids(R"(,"filter":{"emailIds":["m1"]})"), R"(["x1","x3"])");
    EXPECT_EQ(ids(R"(,"filter":{"emailIds":["m1"]},"limit":1)"), R"(["x1"])");
    // A message id with no submissions gives an empty list, not an error.
    EXPECT_EQ(ids(R"(,"filter":{"emailIds":["m9"]})"), "[]");

    // Values missing from the seed are filled in when read: x1 has no undoStatus and reads
    // "final", and x3 has no sendAt and reads null.
    const auto got = single(store.email_submission_get(parse(R"({"accountId":"acc1",
            "ids":["x1","x3","gone"],"properties":["emailId","sendAt","undoStatus"]})"),
                                                       "sg"),
                            "EmailSubmission/get");
    EXPECT_EQ(km::write_json(got.at("list")),
              R"([{"emailId":"m1","id":"x1","sendAt":"2026-01-01T10:00:00Z","undoStatus":"final"},)"
              R"({"emailId":"m1","id":"x3","sendAt":null,"undoStatus":"canceled"}])");
    EXPECT_EQ(km::write_json(got.at("notFound")), R"(["gone"])");

    // A seed without submissions takes them away again.
    store.seed(contents());
    // A seed replaces the contents and does not add to them, so a list it leaves out becomes
    // empty.
    EXPECT_EQ(ids(""), "[]");
    // A submission has to name its message; an id alone is refused.
    seeded.as_object()["submissions"] = parse(R"([{"id": "x1"}])");
    EXPECT_THROW(store.seed(seeded), std::invalid_argument);
}

TEST(FakeMailStoreBlobs, SeededBlobsAreServedForDownload) {
    FakeMailServer server;
    FakeMailStore store;
    // The store is installed before the seed, which hands the blob over to the server; it is then
    // read from the server and not from the store.
    store.install(server);
    store.seed(parse(
        R"({"blobs": [{"blobId": "b1", "content": "%PDF-1.7", "type": "application/pdf"}]})"));
    EXPECT_EQ(server.blob(std::string(FakeMailServer::account_id), "b1"), "%PDF-1.7");
    FakeMailStore alone;
    EXPECT_THROW(alone.seed(parse(R"({"blobs": [{"blobId": "b1", "content": "x"}]})")),
                 std::invalid_argument);
}

// Sends five calls in one request, the later ones taking their ids from earlier results through
// "#ids".
TEST(FakeMailServerReferences, ResolvedBeforeTheHandlerRuns) {
    FakeMailServer server;
    FakeMailStore store;
    store.seed(contents());
    store.install(server);
    std::vector<std::string> seen;
    // Registered after install, so this handler takes Thread/get in the store's place. It notes
    // the arguments as they arrive, which shows what the server made of the references.
    server.on_method("Thread/get", [&](const Json& args, const std::string&) {
        seen.push_back(km::write_json(args));
        return JsonObject{{"list", JsonArray{}}};
    });
    server.start();

    httplib::Client client("127.0.0.1", server.port());
    const auto answer = client.Post("/jmap/api", R"({"methodCalls":[
        ["Email/query",{"accountId":"acc1","filter":{"notKeyword":"$seen"},
          "sort":[{"property":"receivedAt"}]},"q"],
        ["Email/get",{"accountId":"acc1","#ids":{"resultOf":"q","name":"Email/query","path":"/ids"},
          "properties":["threadId"]},"g"],
        ["Thread/get",{"accountId":"acc1","#ids":{"resultOf":"g","name":"Email/get",
          "path":"/list/*/threadId"}},"t"],
        ["Thread/get",{"#ids":{"resultOf":"q","name":"Email/get","path":"/ids"}},"wrong-name"],
        ["Thread/get",{"#ids":{"resultOf":"q","name":"Email/query","path":"/nothing"}},"no-path"]]})",
                                    "application/json");
    // Ends the test when no answer came, because the next line reads its body.
    ASSERT_TRUE(answer);
    const Json responses = parse(answer->body).at("methodResponses");
    // Index 1 is the Email/get. m2 was seeded without a threadId and reports its own id.
    EXPECT_EQ(km::write_json(responses.at(1).at(1).at("list")),
              R"([{"id":"m2","threadId":"m2"},{"id":"m5","threadId":"t"}])");
    // A reference that does not resolve reaches the handler as it stands.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"({"accountId":"acc1","ids":["m2","t"]})",
                        R"({"#ids":{"name":"Email/get","path":"/ids","resultOf":"q"}})",
                        R"({"#ids":{"name":"Email/query","path":"/nothing","resultOf":"q"}})"}));
}

}  // namespace
