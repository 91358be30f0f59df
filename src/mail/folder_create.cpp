/*
 * Creates a folder in one pass: `create_folder` gives `change_route` the field list and the
 * `create` coroutine, which checks the input, opens the session, resolves the parent if there is
 * one and sends the Mailbox/set. A bad name or parent text therefore costs no mail-server call,
 * and the mailbox list is read only for a parent. Failures after the input check leave as
 * `Failure::backend`.
 */
#include "mail/folder_create.hpp"

#include "core/failure.hpp"
#include "core/jmap/app.hpp"
#include "core/json_lookup.hpp"
#include "core/mailbox.hpp"
#include "mail/change_route.hpp"
#include "mail/folder_tree.hpp"
#include "mail/method_call.hpp"
#include "mail/set_answer.hpp"

namespace keldmarch_mail {
namespace {

Task<Outcome<JsonObject>> create(const App& app, const FolderCreateInput& input) {
    const auto name = folder_name(input.name);
    const auto parent = folder_parent(input.parent_id);
    // The two kinds of nothing differ: no value in `parent` means the text was refused, while an
    // empty view means the top level and passes.
    if (!name || !parent) co_return std::unexpected(Failure{"Enter a valid folder name.", 400});

    auto session = co_await app.session();
    if (!session) co_return std::unexpected(Failure::backend(std::move(session.error())));
    JsonObject folder{{"name", *name}};
    Json parent_id = nullptr;
    if (!parent->empty()) {
        auto roles = co_await session->roles();
        if (!roles) co_return std::unexpected(Failure::backend(std::move(roles.error())));
        auto resolved = mailbox_id(*roles, *parent);
        if (!resolved) co_return std::unexpected(Failure::backend(std::move(resolved.error())));
        parent_id = *resolved;
        folder["parentId"] = *resolved;
    }

    JsonObject arguments{{"accountId", session->account_id},
                         {"create", JsonObject{{"folder", std::move(folder)}}}};
    auto answer = co_await call_method(*session, "Mailbox/set", std::move(arguments), "set");
    if (!answer) co_return std::unexpected(Failure::backend(std::move(answer.error())));
    // A call that went through can still have refused the folder, so success needs an id under the
    // creation key "folder", the same key as in "create" above.
    const auto id = created_id(*answer, "folder");
    if (!id) co_return std::unexpected(Failure::backend(Error("folder creation rejected")));
    co_return JsonObject{{"id", *id}, {"name", *name}, {"parentId", std::move(parent_id)}};
}

}  // namespace

Task<Answer> create_folder(tenant::Gateway&, Request& request) {
    return change_route(request,
                        fields(field("name", &FolderCreateInput::name),
                               field("parent_id", &FolderCreateInput::parent_id)),
                        create);
}

}  // namespace keldmarch_mail
