/*
 * Renames and moves a folder through a single Mailbox/set update. `update` checks the texts first,
 * then reads the account's mailboxes through `listed_folder`, refuses system folders and parents
 * that would close a loop, and only then sends the change. `update_folder` merely binds the body's
 * fields to it through `change_route`.
 */
#include "mail/folder_update.hpp"

#include "core/failure.hpp"
#include "core/helpers.hpp"
#include "core/jmap/app.hpp"
#include "mail/change_route.hpp"
#include "mail/folder_tree.hpp"
#include "mail/method_call.hpp"

namespace keldmarch_mail {
namespace {

Task<Outcome<JsonObject>> update(const App& app, const FolderUpdateInput& input) {
    const auto name = folder_name(input.name);
    const auto parent = folder_parent(input.parent_id);
    // A folder named as its own parent is caught here, before any mail-server call; longer loops
    // need the list and are left to `ancestry`.
    if (!safe_id(input.id) || !name || !parent || *parent == input.id)
        co_return std::unexpected(Failure{"Enter a valid folder name and parent folder.", 400});

    auto listed = co_await listed_folder(app, input.id);
    if (!listed) co_return pass_up(listed);
    if (system_folder(listed->folder()))
        co_return std::unexpected(Failure{"System folders cannot be renamed or moved.", 403});
    if (!parent->empty()) {
        // The parent is looked up by id alone; role names are not resolved here as they are when a
        // folder is created.
        switch (ancestry(listed->list(), input.id, *parent)) {
            case Ancestry::allowed:
                break;
            case Ancestry::inside_itself:
                co_return std::unexpected(Failure{"Cannot move a folder inside itself.", 400});
            case Ancestry::unavailable:
                co_return std::unexpected(Failure::backend(Error("parent folder unavailable")));
        }
    }

    const Json parent_id = parent->empty() ? Json(nullptr) : Json(*parent);
    // Both members are sent every time, so a request without a parent moves the folder to the top
    // level. A caller that only wants a new name must repeat the current parent.
    JsonObject patch{{"name", *name}, {"parentId", parent_id}};
    JsonObject changes;
    changes[input.id] = std::move(patch);
    const Session& session = listed->session;
    JsonObject arguments{{"accountId", session.account_id}, {"update", std::move(changes)}};
    auto answer = co_await call_method(session, "Mailbox/set", std::move(arguments), "upd");
    if (!answer) co_return std::unexpected(Failure::backend(std::move(answer.error())));
    if (has_refusals(*answer, "notUpdated"))
        co_return std::unexpected(Failure::backend(Error("folder update rejected")));
    co_return JsonObject{
        {"id", input.id}, {"name", *name}, {"parentId", parent_id}, {"updated", true}};
}

}  // namespace

Task<Answer> update_folder(tenant::Gateway&, Request& request) {
    return change_route(
        request,
        fields(field("id", &FolderUpdateInput::id), field("name", &FolderUpdateInput::name),
               field("parent_id", &FolderUpdateInput::parent_id)),
        update);
}

}  // namespace keldmarch_mail
