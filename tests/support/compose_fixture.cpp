/*
 * Runs draft and sending handlers against a fake account and gives tests the means to seed it,
 * call a handler and inspect the result. A test usually seeds messages, posts JSON or a Form, then
 * looks at the store for the outcome, at the request log for the calls that led there, and at the
 * audit mark for what was recorded. The log keeps growing until it is cleared, so seeding through
 * seed_previous also resets it, while seed_emails leaves it alone.
 */
#include "support/compose_fixture.hpp"

#include <boost/json/parse.hpp>

#include "support/fake_env.hpp"
#include "support/gateway_from_env.hpp"
#include "support/run_task.hpp"
#include "support/signed_in.hpp"

namespace keldmarch_test {
namespace km = keldmarch_mail;
using namespace std::chrono_literals;

// Names and values go in verbatim, so a quote in a name or the boundary inside a value would break
// the form. The boundary has four leading hyphens of its own, so each delimiter line starts with
// six. Returning the form lets parts be chained in the order they should appear.
Form& Form::text(std::string name, std::string value) {
    body_ += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + name +
             "\"\r\n\r\n" + value + "\r\n";
    return *this;
}

Form& Form::file(std::string file_name, std::string content, std::string type, std::string name) {
    body_ += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + name +
             "\"; filename=\"" + file_name + "\"\r\nContent-Type: " + type + "\r\n\r\n" + content +
             "\r\n";
    return *this;
}

void ComposeFixture::SetUp() {
    mail.start();
    store.install(mail);
    auto created = km::UpstreamClient::create({2000ms, std::nullopt});
    ASSERT_TRUE(created);
    client = *created;
    auto built = km::testing_support::gateway_from_env(
        client, boost::urls::url(mail.session_url()), "127.0.0.1:0", {"*@example.test"}, {},
        km::testing_support::fake_env({{"MAIL_ORG_DOMAIN", "example.test"}}));
    ASSERT_TRUE(built) << built.error().joined();
    gateway = *built;
    app = std::make_shared<const km::App>(km::App{km::Credential::password(km::SecretString("pw")),
                                                  boost::urls::url(mail.session_url()),
                                                  "user@example.test",
                                                  {"*@example.test"},
                                                  client,
                                                  {}});
    // Comes last, so that a test sees only records written after the setup.
    audit.set();
}

km::Answer ComposeFixture::post(Handler handler, std::string body, std::string content_type) {
    km::Request request;
    request.method = "POST";
    request.target = request.path = "/api/compose";
    request.headers.add("Content-Type", std::move(content_type));
    request.body = std::move(body);
    request.auth = signed_in(app);
    return run_task(handler(*gateway, request));
}

km::Answer ComposeFixture::post_form(Handler handler, const Form& form) {
    return post(handler, form.body(), Form::content_type());
}

Json ComposeFixture::email(std::string_view id) const {
    // Held in a local because the loop below keeps references into it.
    const Json contents = store.contents();
    for (const auto& e : contents.at("emails").as_array())
        if (e.at("id").as_string() == id) return e;
    // A null value lets a test check that a message is gone; calling at("subject") on it throws
    // instead.
    return nullptr;
}

std::vector<std::string> ComposeFixture::ids_in(std::string_view mailbox) const {
    std::vector<std::string> out;
    const Json contents = store.contents();
    // A message counts only when its entry for the mailbox is literally true: {"mb-inbox":false}
    // is skipped like a missing key, and a message filed in two mailboxes is found under both.
    for (const auto& e : contents.at("emails").as_array())
        if (const auto* on = e.at("mailboxIds").as_object().if_contains(mailbox);
            on && on->is_bool() && on->get_bool())
            out.emplace_back(e.at("id").as_string());
    return out;
}

void ComposeFixture::seed_previous(Json previous) {
    if (previous.is_null())
        previous = boost::json::parse(R"({"id":"d1","mailboxIds":{"mb-drafts":true},
            "keywords":{"$draft":true,"$seen":true},"subject":"Old","text":"old text",
            "attachments":[{"partId":"2","blobId":"b-old","name":"old.pdf",
                            "type":"application/pdf","size":3}]})");
    // The previous message is placed ahead of "in1", so it comes first wherever store order shows.
    seed_emails(
        JsonArray{previous, boost::json::parse(R"({"id":"in1","mailboxIds":{"mb-inbox":true}})")});
    // Leaves api_bodies and uploads with only the requests made after seeding.
    mail.clear_requests();
}

// Drops the leading letter, adds to the number and puts "e" back: from "e4", two changes give
// "e6". It reads the current state, so call it before the handler runs to predict the state
// afterwards.
std::string ComposeFixture::state_after(int changes) const {
    return "e" + std::to_string(std::stoi(store.email_state().substr(1)) + changes);
}

// Builds on the standard contents and not on what the store holds now, so a second call discards
// the messages and mailboxes of the first.
void ComposeFixture::seed_emails(Json emails, Json mailboxes) {
    Json contents = FakeMailStore::standard_contents();
    contents.as_object()["emails"] = std::move(emails);
    if (!mailboxes.is_null()) contents.as_object()["mailboxes"] = std::move(mailboxes);
    store.seed(contents);
}

std::vector<std::string> ComposeFixture::api_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : mail.requests())
        if (r.path == "/jmap/api") out.push_back(r.body);
    return out;
}

std::vector<RecordedRequest> ComposeFixture::uploads() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : mail.requests())
        if (r.path.starts_with("/jmap/upload/")) out.push_back(r);
    return out;
}

// The text is assembled by hand so that key order is fixed and a recorded body can be compared as
// a string. With submission set, the using list gets a third entry after core and mail.
std::string jmap_body(const std::string& calls, bool submission) {
    return R"({"methodCalls":)" + calls +
           R"(,"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail")" +
           (submission ? R"(,"urn:ietf:params:jmap:submission"]})" : "]}");
}

// Built at program start by calling jmap_body, so a global in another source file must not use
// these strings in its own initializer.
const std::string mailbox_get_request =
    jmap_body(R"([["Mailbox/get",{"accountId":"acc1","properties":["id","name","parentId","role",)"
              R"("sortOrder","unreadEmails","totalEmails"]},"m"]])");
const std::string identity_get_request =
    jmap_body(R"([["Identity/get",{"accountId":"acc1"},"i"]])", true);
const std::string backend_record = "jmap.upstream/error/JMAP call failed";
const std::string retained_record =
    "draft.cleanup/retained/previous draft retained after replacement";

}  // namespace keldmarch_test
