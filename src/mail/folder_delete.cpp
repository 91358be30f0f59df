/*
 * Deletes a folder in two stages: `destroy` first checks it against the mailbox list from
 * `listed_folder`, then, if asked, runs `evacuation_pass` until the folder shows no messages or
 * the passes run out. The closing Mailbox/set is sent in either case and settles the outcome,
 * because the counts read earlier may be out of date by then. Messages already moved are not moved
 * back when a later step fails.
 */
#include "mail/folder_delete.hpp"

#include "core/failure.hpp"
#include "core/helpers.hpp"
#include "core/jmap/app.hpp"
#include "core/json_lookup.hpp"
#include "mail/change_route.hpp"
#include "mail/folder_tree.hpp"
#include "mail/method_call.hpp"
#include "mail/standard_mailbox.hpp"

namespace keldmarch_mail {
namespace {

// Shared by the two places that find the folder cannot be emptied: the Trash being the folder
// itself, and the mail server refusing the destroy.
Failure not_empty() {
    return {"Folder could not be deleted because it is not empty.", 409};
}

// One pass of the move to the Trash: false once the folder shows no more
// messages.
Task<Result<bool>> evacuation_pass(const Session& session, std::string_view folder,
                                   std::string_view trash) {
    // The query carries no position: moved messages leave the folder, so each pass starts again at
    // the front of what is left.
    JsonObject query{{"accountId", session.account_id},
                     {"filter", JsonObject{{"inMailbox", folder}}},
                     {"limit", evacuation_pass_size}};
    auto found = co_await call_method(session, "Email/query", std::move(query), "eq");
    if (!found) co_return pass_up(found);
    const auto* ids = member(*found, "ids");
    const auto* list = ids ? ids->if_array() : nullptr;
    // An answer without an "ids" array ends the move just as an empty one does; the destroy then
    // shows whether messages remain.
    if (!list || list->empty()) co_return false;

    JsonObject changes;
    for (const auto& id : *list)
        if (const auto* text = id.if_string())
            changes[*text] = JsonObject{{"mailboxIds", JsonObject{{trash, true}}}};
    JsonObject update{{"accountId", session.account_id}, {"update", std::move(changes)}};
    auto moved = co_await call_method(session, "Email/set", std::move(update), "eu");
    if (!moved) co_return pass_up(moved);
    // One refused message fails the pass, although others of the same Email/set may already be in
    // the Trash.
    if (has_refusals(*moved, "notUpdated"))
        co_return std::unexpected(Error("could not move folder messages to Trash"));
    co_return true;
}

Task<Outcome<JsonObject>> destroy(const App& app, const FolderDeleteInput& input) {
    if (!safe_id(input.id)) co_return std::unexpected(Failure{"Invalid folder ID.", 400});

    auto listed = co_await listed_folder(app, input.id);
    if (!listed) co_return pass_up(listed);
    const Session& session = listed->session;
    if (system_folder(listed->folder()))
        co_return std::unexpected(Failure{"System folders cannot be deleted.", 403});
    if (has_subfolder(listed->list(), input.id))
        co_return std::unexpected(
            Failure{"Delete or move subfolders before deleting this folder.", 400});

    // A missing or unusable "totalEmails" counts as 0 and skips the move, which leaves the
    // decision to the destroy.
    if (message_count(listed->folder()) > 0) {
        if (!input.evacuate_to_trash)
            co_return std::unexpected(Failure{
                "Folder contains messages. Move messages to Trash or empty the folder first.",
                409});
        auto trash = co_await ensure_standard_role(session, listed->roles, "trash");
        if (!trash) co_return std::unexpected(Failure::backend(std::move(trash.error())));
        // An account without a Trash role may take a top-level folder named
        // "Trash" as its Trash: that folder cannot be emptied into itself,
        // and a move onto it would only strip its messages of their other
        // mailboxes.
        if (*trash == input.id) co_return std::unexpected(not_empty());
        // With 250 messages the passes move 100, 100 and 50, and the fourth finds none and stops
        // the loop. The fixed limit also ends the request when new mail keeps arriving in the
        // folder.
        for (int pass = 0; pass < evacuation_passes; ++pass) {
            auto more = co_await evacuation_pass(session, input.id, *trash);
            if (!more) co_return std::unexpected(Failure::backend(std::move(more.error())));
            if (!*more) break;
        }
    }

    JsonObject arguments{{"accountId", session.account_id},
                         {"destroy", JsonArray{input.id}},
                         {"onDestroyRemoveEmails", false}};
    auto answer = co_await call_method(session, "Mailbox/set", std::move(arguments), "del");
    if (!answer) co_return std::unexpected(Failure::backend(std::move(answer.error())));
    // The reason given for the refusal is not read: any entry under "notDestroyed" becomes the
    // 409.
    if (has_refusals(*answer, "notDestroyed")) co_return std::unexpected(not_empty());
    co_return JsonObject{{"deleted", true}, {"id", input.id}};
}

}  // namespace

Task<Answer> delete_folder(tenant::Gateway&, Request& request) {
    return change_route(
        request,
        fields(field("id", &FolderDeleteInput::id),
               field("evacuate_to_trash", &FolderDeleteInput::evacuate_to_trash, false)),
        destroy);
}

}  // namespace keldmarch_mail
