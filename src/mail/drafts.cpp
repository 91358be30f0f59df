/*
 * Saves and discards drafts through JMAP calls. A save checks the request, creates a new message
 * and only then destroys the draft it replaces, so a failure before the creation is confirmed
 * leaves the previous draft in place. A failed cleanup is audited and reported in the answer but
 * does not fail the save. A discard reads the message first and destroys it once it proves to be a
 * draft. The inner tasks carry mail-server errors as Result, and the two entry points turn these
 * into backend failures.
 */
#include "mail/drafts.hpp"

#include <optional>
#include <utility>

#include "core/audit.hpp"
#include "core/helpers.hpp"
#include "core/json_lookup.hpp"
#include "core/mailbox.hpp"
#include "mail/compose_message.hpp"
#include "mail/compose_validation.hpp"
#include "mail/set_answer.hpp"

namespace keldmarch_mail {
namespace {

// Email/get of one message's mailboxes and keywords.
Json flags_call(std::string_view account_id, std::string_view id, std::string_view call_id) {
    JsonObject arguments;
    arguments["accountId"] = account_id;
    arguments["ids"] = JsonArray{id};
    arguments["properties"] = JsonArray{"id", "mailboxIds", "keywords"};
    return JsonArray{JsonArray{"Email/get", std::move(arguments), call_id}};
}

Json destroy_call(std::string_view account_id, std::string_view id, std::string_view call_id,
                  std::optional<std::string_view> if_in_state) {
    JsonObject arguments;
    arguments["accountId"] = account_id;
    arguments["destroy"] = JsonArray{id};
    // With "ifInState" the server refuses the call when the account's Email state has changed
    // since that state was read. `retire` passes a state, `discard` does not.
    if (if_in_state) arguments["ifInState"] = *if_in_state;
    return JsonArray{JsonArray{"Email/set", std::move(arguments), call_id}};
}

Json create_call(std::string_view account_id, JsonObject email) {
    JsonObject arguments;
    arguments["accountId"] = account_id;
    // "draft" is the creation id under which the server reports the new message; `save` looks the
    // result up by the same name.
    arguments["create"] = JsonObject{{"draft", std::move(email)}};
    return JsonArray{JsonArray{"Email/set", std::move(arguments), "set"}};
}

// The messages of an Email/get answer.
Result<const JsonArray*> email_list(const Json& arguments, const char* missing) {
    const auto* list = member(arguments, "list");
    if (!list || !list->is_array()) return fail(missing);
    // The pointer refers into `arguments`, so the response it came from must outlive its use.
    return &list->get_array();
}

// Reads the old message, then destroys it under the condition that nothing changed in between. Any
// error means that the old message was not confirmed as destroyed.
Task<Result<void>> retire(const Session& session, std::string_view previous_id,
                          std::string_view drafts_id) {
    auto read = co_await session.call(flags_call(session.account_id, previous_id, "old"), false);
    if (!read) co_return pass_up(read);
    auto arguments = method(*read, "old", "Email/get");
    if (!arguments) co_return pass_up(arguments);
    auto list = email_list(**arguments, "missing old draft");
    if (!list) co_return pass_up(list);
    if ((*list)->empty()) co_return Result<void>{};  // already gone
    const Json& old = (*list)->front();
    // Both signs are required, the keyword and the Drafts mailbox. A message that was sent or
    // moved elsewhere since the user opened it fails one of them and is kept.
    if ((*list)->size() != 1 || !holds_true(old, "keywords", "$draft") ||
        !holds_true(old, "mailboxIds", drafts_id))
        co_return fail("old message is no longer a draft");
    // This state came in the same answer as the flags just checked, so passing it on ties the
    // destruction to exactly what was seen.
    auto state = str_key(**arguments, "state");
    if (!state) co_return pass_up(state);

    auto answer = co_await session.call(
        destroy_call(session.account_id, previous_id, "retire", *state), false);
    if (!answer) co_return pass_up(answer);
    auto result = method(*answer, "retire", "Email/set");
    if (!result) co_return pass_up(result);
    if (!destroyed(**result, previous_id)) co_return fail("draft cleanup rejected");
    co_return Result<void>{};
}

Task<Result<JsonObject>> save(const tenant::Gateway& state, const App& app, const Draft& draft,
                              const RecipientLists& lists, std::vector<Attachment> attachments) {
    auto message = co_await compose_message(state, app, draft, lists, std::move(attachments),
                                            ComposeMode::draft);
    if (!message) co_return pass_up(message);
    // Refers into `message`. Just the email is moved out below; the session and `drafts_id` are
    // still needed for the cleanup.
    const Session& session = message->session;
    auto answer =
        co_await session.call(create_call(session.account_id, std::move(message->email)), false);
    if (!answer) co_return pass_up(answer);
    auto arguments = method(*answer, "set", "Email/set");
    if (!arguments) co_return pass_up(arguments);
    const auto new_id = created_id(**arguments, "draft");
    // A successful Email/set can still reject the single creation, so the new id is the proof that
    // the draft exists.
    if (!new_id) co_return fail("draft creation rejected");
    std::string id(*new_id);

    // Must follow the confirmed creation: in the reverse order a rejected creation would lose the
    // user's only copy. A first save has an empty `draft_id`, gets true without a call, and so
    // answers "previousDraftRetained": false.
    const bool retired =
        co_await retire_previous_draft(session, draft.draft_id, message->drafts_id);
    co_return JsonObject{
        {"id", std::move(id)}, {"previousDraftRetained", !retired}, {"saved", true}};
}

// What a discard gives when the mail server answered: the answer, or a
// refusal of its own.
Outcome<JsonObject> refused(Failure failure) {
    return std::unexpected(std::move(failure));
}

// Two layers of result: the outer error means that the mail server failed and becomes a backend
// failure in `discard_draft`, while the inner Outcome holds the success or a 404 or 403 that
// passes through unchanged.
Task<Result<Outcome<JsonObject>>> discard(const App& app, std::string_view id) {
    auto session = co_await app.session();
    if (!session) co_return pass_up(session);
    auto mailboxes = co_await session->roles();
    if (!mailboxes) co_return pass_up(mailboxes);
    // May be empty: in an account without a Drafts mailbox the "$draft" keyword alone decides.
    const auto drafts_id = role_opt(*mailboxes, "drafts");

    auto read = co_await session->call(flags_call(session->account_id, id, "chk"), false);
    if (!read) co_return pass_up(read);
    auto arguments = method(*read, "chk", "Email/get");
    if (!arguments) co_return pass_up(arguments);
    auto list = email_list(**arguments, "missing list");
    if (!list) co_return pass_up(list);
    if ((*list)->empty()) co_return refused(Failure{"Draft not found.", 404});
    const Json& message = (*list)->front();
    // Either sign is enough here, unlike in `retire`: a message with "$draft" outside Drafts
    // passes, and so does one in Drafts without the keyword.
    if (!holds_true(message, "keywords", "$draft") &&
        !(drafts_id && holds_true(message, "mailboxIds", *drafts_id)))
        co_return refused(Failure{"Only draft messages can be discarded here.", 403});

    auto answer =
        co_await session->call(destroy_call(session->account_id, id, "del", std::nullopt), false);
    if (!answer) co_return pass_up(answer);
    auto result = method(*answer, "del", "Email/set");
    if (!result) co_return pass_up(result);
    // Only a destruction the server confirms is one: an answer that names the
    // id nowhere, or under "notDestroyed", leaves the draft where it was.
    if (!destroyed(**result, id)) co_return fail("draft discard rejected");
    co_return Outcome<JsonObject>(JsonObject{{"deleted", true}});
}

}  // namespace

Task<bool> retire_previous_draft(const Session& session, std::string_view previous_id,
                                 std::string_view drafts_id) {
    // Nothing is being replaced, which counts as success with no call and no audit record.
    if (previous_id.empty()) co_return true;
    auto retired = co_await retire(session, previous_id, drafts_id);
    if (retired) co_return true;
    tenant::audit_event("draft.cleanup", "retained", "previous draft retained after replacement");
    co_return false;
}

Task<Outcome<JsonObject>> save_draft_with_attachments(const tenant::Gateway& state, const App& app,
                                                      Draft draft,
                                                      std::vector<Attachment> attachments) {
    // Runs before the first call to the mail server. `draft` and the lists live in this frame,
    // which outlasts the awaited save that borrows them.
    auto lists = draft_checks(draft, attachments, app.limits);
    if (!lists) co_return std::unexpected(std::move(lists).error());
    auto saved = co_await save(state, app, draft, *lists, std::move(attachments));
    if (!saved) co_return std::unexpected(Failure::backend(std::move(saved.error())));
    co_return std::move(*saved);
}

Task<Outcome<JsonObject>> discard_draft(const App& app, const DraftDeleteInput& input) {
    if (!safe_id(input.id)) co_return std::unexpected(Failure{"Invalid draft ID.", 400});
    auto discarded = co_await discard(app, input.id);
    if (!discarded) co_return std::unexpected(Failure::backend(std::move(discarded.error())));
    co_return std::move(*discarded);
}

}  // namespace keldmarch_mail
