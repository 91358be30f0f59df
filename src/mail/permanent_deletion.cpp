/*
 * Deletes messages in two calls: a read that proves where every message is now, then a destroy
 * tied to the state of that read. The order carries the guarantee, since the destroy may only use
 * a state taken from the same answer as the checked list. Each early return before the second call
 * leaves all messages untouched.
 */
#include "mail/permanent_deletion.hpp"

#include <algorithm>

#include "core/json_lookup.hpp"
#include "core/mailbox.hpp"
#include "mail/method_call.hpp"

namespace keldmarch_mail {
namespace {

JsonArray id_list(const std::vector<std::string>& ids) {
    JsonArray out;
    for (const auto& id : ids) out.emplace_back(id);
    return out;
}

}  // namespace

Task<Outcome<JsonObject>> delete_permanently(const Session& session, const Json& roles,
                                             std::string_view source_id,
                                             const std::vector<std::string>& ids) {
    const auto trash = role_opt(roles, "trash");
    const auto drafts = role_opt(roles, "drafts");
    // A role without a mailbox gives an empty optional, which equals no id, so it can't permit a
    // deletion.
    const bool from_trash = trash == source_id;
    if (!from_trash && drafts != source_id)
        co_return std::unexpected(
            Failure{"Permanent deletion is only permitted from Trash or Drafts.", 400});

    JsonObject check{{"accountId", session.account_id},
                     {"ids", id_list(ids)},
                     {"properties", JsonArray{"id", "mailboxIds", "keywords"}}};
    auto checked = co_await call_method(session, "Email/get", std::move(check), "destroy_check");
    if (!checked) co_return std::unexpected(Failure::backend(std::move(checked.error())));
    auto state = str_key(*checked, "state");
    if (!state) co_return std::unexpected(Failure::backend(std::move(state.error())));
    const auto* found = member(*checked, "list");
    const auto* list = found ? found->if_array() : nullptr;
    if (!list) co_return std::unexpected(Failure::backend(Error("missing deletion check results")));
    // The mail server leaves ids it can't find out of "list": three ids with two found fail here.
    // The size test also matters because `all_of` holds for an empty list.
    const bool confirmed = list->size() == ids.size() &&
                           std::all_of(list->begin(), list->end(), [&](const Json& message) {
                               return holds_true(message, "mailboxIds", source_id) &&
                                      (from_trash || holds_true(message, "keywords", "$draft"));
                           });
    if (!confirmed)
        co_return std::unexpected(Failure{
            "Permanent deletion is restricted to messages currently in Trash or Drafts.", 403});

    JsonObject destroy{
        {"accountId", session.account_id}, {"destroy", id_list(ids)}, {"ifInState", *state}};
    auto destroyed = co_await call_method(session, "Email/set", std::move(destroy), "destroy");
    if (!destroyed) co_return std::unexpected(Failure::backend(std::move(destroyed.error())));
    // The call can succeed while single ids are refused, so this must be checked too; other
    // messages may already be destroyed when this failure is returned.
    if (has_refusals(*destroyed, "notDestroyed"))
        co_return std::unexpected(Failure::backend(Error("permanent message deletion rejected")));
    co_return JsonObject{{"destroyed", true}, {"updated", ids.size()}};
}

}  // namespace keldmarch_mail
