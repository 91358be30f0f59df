#include "mail/send.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/audit.hpp"
#include "mail/compose_message.hpp"
#include "mail/compose_validation.hpp"
#include "mail/drafts.hpp"
#include "mail/set_answer.hpp"

namespace keldmarch_mail {
namespace {

// The message created under "draft" and submitted under "submit" in one
// request. Without an envelope the mail server takes sender and recipients
// from the message (Bcc included); on success the message is in Sent only,
// "$seen" kept and "$draft" taken away.
Json submit_calls(std::string_view account_id, JsonObject email, std::string_view identity_id,
                  std::string_view sent_id) {
    JsonObject create;
    create["accountId"] = account_id;
    create["create"] = JsonObject{{"draft", std::move(email)}};

    JsonObject submission;
    submission["emailId"] = "#draft";
    submission["identityId"] = identity_id;
    JsonObject mailbox_ids;
    mailbox_ids[sent_id] = true;
    JsonObject patch;
    patch["keywords/$draft"] = nullptr;
    patch["mailboxIds"] = std::move(mailbox_ids);
    JsonObject submit;
    submit["accountId"] = account_id;
    submit["create"] = JsonObject{{"submit", std::move(submission)}};
    submit["onSuccessUpdateEmail"] = JsonObject{{"#submit", std::move(patch)}};

    return JsonArray{JsonArray{"Email/set", std::move(create), "d"},
                     JsonArray{"EmailSubmission/set", std::move(submit), "q"}};
}

Task<Result<JsonObject>> send(const tenant::Gateway& state, const App& app, const Draft& draft,
                              const RecipientLists& lists, std::vector<Attachment> attachments) {
    auto message = co_await compose_message(state, app, draft, lists, std::move(attachments),
                                            ComposeMode::send);
    if (!message) co_return pass_up(message);
    const Session& session = message->session;
    auto answer =
        co_await session.call(submit_calls(session.account_id, std::move(message->email),
                                           message->identity_id.value(), message->sent_id),
                              true);
    if (!answer) co_return pass_up(answer);

    // "d" first: a refused creation is what went wrong, even though the
    // submission then fails as well. The answer to the success patch (an
    // Email/set under "q" after the submission's) is not read: the message
    // was sent whatever it says.
    auto created = method(*answer, "d", "Email/set");
    if (!created) co_return pass_up(created);
    const auto email_id = created_id(**created, "draft");
    if (!email_id) co_return fail("message creation rejected");
    auto submitted = method(*answer, "q", "EmailSubmission/set");
    if (!submitted) co_return pass_up(submitted);
    const auto submission_id = created_id(**submitted, "submit");
    if (!submission_id) co_return fail("submission rejected");
    JsonObject result{{"emailId", *email_id},
                      {"previousDraftRetained", false},
                      {"queued", true},
                      {"submissionId", *submission_id}};

    const bool retired =
        co_await retire_previous_draft(session, draft.draft_id, message->drafts_id);
    result["previousDraftRetained"] = !retired;
    tenant::audit_event("mail.submit", "queued", "JMAP EmailSubmission accepted");
    co_return result;
}

}  // namespace

Task<Outcome<JsonObject>> send_draft(const tenant::Gateway& state, const App& app, Draft draft,
                                     std::vector<Attachment> attachments) {
    auto lists = send_checks(draft, attachments, app.allowed_to, app.limits);
    if (!lists) co_return std::unexpected(std::move(lists).error());
    auto sent = co_await send(state, app, draft, *lists, std::move(attachments));
    if (!sent) co_return std::unexpected(Failure::backend(std::move(sent.error())));
    co_return std::move(*sent);
}

}  // namespace keldmarch_mail
