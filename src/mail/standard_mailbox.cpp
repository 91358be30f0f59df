/*
 * Finds the mailbox that holds a role in a list already fetched, and creates one only when neither
 * the role nor a matching unassigned name is there. Two passes over the caller's list come first,
 * then a Mailbox/set call, then a fresh fetch that replaces the list. The strings "create_role"
 * and "rolebox" tie the request to the reading of its answer, so each must stay the same in both
 * places.
 */
#include "mail/standard_mailbox.hpp"

#include <optional>

#include "core/json_lookup.hpp"
#include "core/mailbox.hpp"
#include "mail/set_answer.hpp"

namespace keldmarch_mail {
namespace {

struct StandardRole {
    std::string_view role;
    std::string_view name;
};

// A role outside this table can be found but not created. The views point at string literals, so a
// name taken from here stays valid while the coroutine is suspended.
constexpr StandardRole standard_roles[] = {
    {"sent", "Sent"},   {"junk", "Junk"},       {"drafts", "Drafts"},
    {"trash", "Trash"}, {"archive", "Archive"},
};

std::optional<std::string_view> created_name(std::string_view role) {
    for (const auto& entry : standard_roles)
        if (entry.role == role) return entry.name;
    return std::nullopt;
}

bool absent_or_null(const Json* value) {
    return !value || value->is_null();
}

Json create_call(std::string_view account_id, std::string_view role, std::string_view name) {
    JsonObject mailbox;
    mailbox["name"] = name;
    mailbox["role"] = role;
    JsonObject create;
    create["rolebox"] = std::move(mailbox);
    JsonObject arguments;
    arguments["accountId"] = account_id;
    arguments["create"] = std::move(create);
    return JsonArray{JsonArray{"Mailbox/set", std::move(arguments), "create_role"}};
}

}  // namespace

Task<Result<std::string>> ensure_standard_role(const Session& session, Json& mailboxes,
                                               std::string_view role) {
    auto list = mailbox_list(mailboxes);
    if (!list) co_return pass_up(list);
    for (const auto& mailbox : **list) {
        // A mailbox without a role gives nothing, which equals no `role`, not even an empty one.
        if (text_member(mailbox, "role") != role) continue;
        const auto id = text_member(mailbox, "id");
        if (!id) co_return std::unexpected(Error("missing id"));
        co_return std::string(*id);
    }

    const auto name = created_name(role);
    if (!name)
        co_return std::unexpected(Error("mailbox role " + std::string(role) + " is unavailable"));

    for (const auto& mailbox : **list) {
        const auto id = text_member(mailbox, "id");
        // Unlike in the pass above, a mailbox without an id is passed over and the search goes on.
        if (id && text_member(mailbox, "name") == *name &&
            absent_or_null(member(mailbox, "parentId")) && absent_or_null(member(mailbox, "role")))
            co_return std::string(*id);
    }

    auto answer = co_await session.call(create_call(session.account_id, role, *name), false);
    if (!answer) co_return pass_up(answer);
    auto arguments = method(*answer, "create_role", "Mailbox/set");
    if (!arguments) co_return pass_up(arguments);
    const auto id = created_id(**arguments, "rolebox");
    if (!id)
        co_return std::unexpected(
            Error("mail server could not provision the requested system folder"));
    std::string new_id(*id);

    auto refreshed = co_await session.roles();
    if (!refreshed) co_return pass_up(refreshed);
    // From here on nothing may look into the old list; `new_id` is a copy taken from the
    // Mailbox/set answer.
    mailboxes = std::move(*refreshed);
    co_return new_id;
}

}  // namespace keldmarch_mail
