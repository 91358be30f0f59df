#pragma once
// A fixture for the compose handlers (drafts and sending), called directly as
// the router would call them, for one signed-in user ("user@example.test" of
// the organization domain "example.test", recipients of that domain allowed)
// against a fake mail server whose account is a FakeMailStore: the six
// standard mailboxes, the identity "id1" of the user and whatever a test
// seeds.
//
//     TEST_F(ComposeFixture, Saves) {
//         auto answer = post(km::save_draft, R"({"to":"","subject":"s","text":"t"})");
//         EXPECT_EQ(email("created-1").at("subject"), "s");
//     }
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/http/message.hpp"
#include "core/http/upstream_client.hpp"
#include "core/jmap/app.hpp"
#include "core/task.hpp"
#include "support/audit_mark.hpp"
#include "support/fake_mail_server.hpp"
#include "support/fake_mail_store.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_test {

// A multipart/form-data body, part by part.
class Form {
  public:
    static constexpr std::string_view boundary = "----composeB0undary";

    Form& text(std::string name, std::string value);
    Form& file(std::string file_name, std::string content, std::string type,
               std::string name = "attachments");
    // The whole body, with the close delimiter.
    std::string body() const { return body_ + "--" + std::string(boundary) + "--\r\n"; }
    static std::string content_type() {
        return "multipart/form-data; boundary=" + std::string(boundary);
    }

  private:
    std::string body_;
};

class ComposeFixture : public testing::Test {
  public:
    using Handler = keldmarch_mail::Task<keldmarch_mail::Answer> (*)(
        keldmarch_mail::tenant::Gateway&, keldmarch_mail::Request&);

  protected:
    void SetUp() override;

    // A request to the handler, signed in, with `body` as JSON or as a form.
    keldmarch_mail::Answer post(Handler handler, std::string body,
                                std::string content_type = "application/json");
    keldmarch_mail::Answer post_form(Handler handler, const Form& form);

    // The store's contents plus messages: {"id", ...}; the message with that
    // id (null when there is none), and the ids in a mailbox in store order.
    Json email(std::string_view id) const;
    std::vector<std::string> ids_in(std::string_view mailbox) const;
    // Replaces the store's messages (the standard mailboxes stay, unless
    // `mailboxes` gives others).
    void seed_emails(Json emails, Json mailboxes = nullptr);
    // Seeds `previous`, by default the draft being edited ("d1" in Drafts,
    // "$draft" and "$seen", one attachment "b-old" named "old.pdf"), and a
    // message "in1" in the Inbox; then empties the request log.
    void seed_previous(Json previous = nullptr);
    // The store's Email state after `changes` more changes.
    std::string state_after(int changes) const;

    // The JMAP API request bodies since the last `mail.clear_requests()`, and
    // the uploads.
    std::vector<std::string> api_bodies() const;
    std::vector<RecordedRequest> uploads() const;

    // The audit records since SetUp or the last `audit.set()`.
    AuditMark audit;

    // Declared first, destroyed last: the server answers from it until stopped.
    FakeMailStore store;
    FakeMailServer mail;
    std::shared_ptr<keldmarch_mail::UpstreamClient> client;
    std::shared_ptr<keldmarch_mail::tenant::Gateway> gateway;
    std::shared_ptr<const keldmarch_mail::App> app;
};

// The one JMAP request body with these method calls, with or without the
// submission capability.
std::string jmap_body(const std::string& calls, bool submission = false);

// The first requests of every save and send: the mailbox list and the
// identities.
extern const std::string mailbox_get_request;
extern const std::string identity_get_request;
// Audit records as `AuditMark` gives them.
extern const std::string backend_record;   // every mail-server failure
extern const std::string retained_record;  // a replaced draft kept

}  // namespace keldmarch_test
