/*
 * Runs a gateway against a fake mail server backed by an in-memory store, and gives tests short
 * text forms of both sides. A test seeds the store, sends a request with post, then reads the
 * calls that reached the mail server through api_calls and the resulting state through message,
 * mailbox and count_in. The last three read the store directly and do not go through the gateway.
 */
#include "support/store_gateway.hpp"

#include <boost/json/parse.hpp>

namespace keldmarch_test {
namespace {

// The exact tail of a request body whose keys are sorted, from the comma after "methodCalls" to
// the closing brace.
constexpr std::string_view mail_using =
    R"(,"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]})";

}  // namespace

// The order matters: the store is installed before the server starts, and the gateway's settings
// are taken from the running server. A failed assertion here keeps the test body from running, so
// post can rely on the gateway being there.
void StoreGateway::SetUp() {
    store.install(mail);
    mail.start();
    gateway.emplace(GatewayHarness::fixed_lab_env(mail));
    ASSERT_TRUE(gateway->started()) << gateway->error();
}

HttpAnswer StoreGateway::post(const std::string& path, const std::string& body) {
    // Drops what the gateway sent at startup or for an earlier post, so that api_calls shows this
    // request alone.
    mail.clear_requests();
    return gateway->post_json(path, body);
}

std::vector<std::string> StoreGateway::api_calls() const {
    std::vector<std::string> out;
    for (const auto& r : mail.requests()) {
        if (r.path != "/jmap/api") continue;
        const std::string_view body = r.body;
        constexpr std::string_view head = R"({"methodCalls":)";
        EXPECT_TRUE(body.starts_with(head) && body.ends_with(mail_using)) << body;
        // The expectation above does not stop the loop, so a body too short for both ends must be
        // skipped here, or the length below would wrap around.
        if (body.size() < head.size() + mail_using.size()) continue;
        out.emplace_back(body.substr(head.size(), body.size() - head.size() - mail_using.size()));
    }
    return out;
}

std::string StoreGateway::message(std::string_view id) const {
    // The named copy has to outlive the loop, which holds references into it.
    const Json contents = store.contents();
    for (const auto& e : contents.at("emails").as_array())
        if (e.at("id").as_string() == id)
            return keldmarch_mail::write_json(
                JsonObject{{"keywords", e.at("keywords")}, {"mailboxIds", e.at("mailboxIds")}});
    return "gone";
}

std::size_t StoreGateway::count_in(std::string_view mailbox) const {
    std::size_t n = 0;
    const Json contents = store.contents();
    // Membership goes by the key alone, so a message in two mailboxes counts once in each.
    for (const auto& e : contents.at("emails").as_array())
        n += e.at("mailboxIds").as_object().contains(mailbox) ? 1 : 0;
    return n;
}

std::string StoreGateway::mailbox(std::string_view id) const {
    const Json contents = store.contents();
    for (const auto& box : contents.at("mailboxes").as_array())
        if (box.at("id").as_string() == id)
            return keldmarch_mail::write_json(JsonObject{{"name", box.at("name")},
                                                         {"parentId", box.at("parentId")},
                                                         {"role", box.at("role")}});
    return "gone";
}

Json parse(const std::string& text) {
    return boost::json::parse(text);
}

// The given mailboxes are added to the standard ones, while the emails replace what was there: two
// extra mailboxes make eight.
Json seeded(JsonArray mailboxes, JsonArray emails) {
    Json contents = FakeMailStore::standard_contents();
    auto& boxes = contents.as_object()["mailboxes"].as_array();
    for (auto& box : mailboxes) boxes.push_back(std::move(box));
    // Adding a member can move the object's storage, so the boxes reference must not be used from
    // here on.
    contents.as_object()["emails"] = std::move(emails);
    return contents;
}

}  // namespace keldmarch_test
