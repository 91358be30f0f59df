#include "mail/folder_update.hpp"

// g++ 12 wrongly reports Asio's coroutine frame allocator (operator new and
// delete of awaitable_frame_base, a matching pair) as mismatched once it
// inlines one coroutine frame into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/failure.hpp"
#include "core/helpers.hpp"
#include "core/http/json_body.hpp"
#include "core/jmap/app.hpp"
#include "core/mailbox.hpp"
#include "mail/folder_tree.hpp"
#include "mail/method_call.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail {
namespace {

Task<Outcome<JsonObject>> update(const App& app, const FolderUpdateInput& input) {
    const auto name = folder_name(input.name);
    const auto parent = folder_parent(input.parent_id);
    if (!safe_id(input.id) || !name || !parent || *parent == input.id)
        co_return std::unexpected(Failure{"Enter a valid folder name and parent folder.", 400});

    auto session = co_await app.session();
    if (!session) co_return std::unexpected(Failure::backend(std::move(session.error())));
    auto roles = co_await session->roles();
    if (!roles) co_return std::unexpected(Failure::backend(std::move(roles.error())));
    auto list = mailbox_list(*roles);
    if (!list) co_return std::unexpected(Failure::backend(std::move(list.error())));
    const Json* folder = find_mailbox(**list, input.id);
    if (!folder) co_return std::unexpected(Failure{"Folder not found.", 404});
    if (system_folder(*folder))
        co_return std::unexpected(Failure{"System folders cannot be renamed or moved.", 403});
    if (!parent->empty()) {
        switch (ancestry(**list, input.id, *parent)) {
            case Ancestry::allowed:
                break;
            case Ancestry::inside_itself:
                co_return std::unexpected(Failure{"Cannot move a folder inside itself.", 400});
            case Ancestry::unavailable:
                co_return std::unexpected(Failure::backend(Error("parent folder unavailable")));
        }
    }

    const Json parent_id = parent->empty() ? Json(nullptr) : Json(*parent);
    JsonObject patch{{"name", *name}, {"parentId", parent_id}};
    JsonObject changes;
    changes[input.id] = std::move(patch);
    JsonObject arguments{{"accountId", session->account_id}, {"update", std::move(changes)}};
    auto answer = co_await call_method(*session, "Mailbox/set", std::move(arguments), "upd");
    if (!answer) co_return std::unexpected(Failure::backend(std::move(answer.error())));
    if (has_refusals(*answer, "notUpdated"))
        co_return std::unexpected(Failure::backend(Error("folder update rejected")));
    co_return JsonObject{
        {"id", input.id}, {"name", *name}, {"parentId", parent_id}, {"updated", true}};
}

}  // namespace

Task<Answer> update_folder(tenant::Gateway&, Request& request) {
    auto input = json_body<FolderUpdateInput>(
        request,
        fields(field("id", &FolderUpdateInput::id), field("name", &FolderUpdateInput::name),
               field("parent_id", &FolderUpdateInput::parent_id)));
    if (!input) co_return std::move(input).error();
    // Held for the whole request: the App lives as long as this reference.
    const auto auth = request.auth;
    if (!auth || !auth->app) co_return Failure{"Sign in to your organization.", 401}.answer();
    auto updated = co_await update(*auth->app, *input);
    if (!updated) co_return updated.error().answer();
    co_return Answer::json(*updated);
}

}  // namespace keldmarch_mail
