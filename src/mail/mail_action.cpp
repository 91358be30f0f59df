/*
 * Applies one action to a batch of messages: a keyword change, a move, both at once, or permanent
 * deletion. A fixed table maps the action's name to a destination and decides which checks apply.
 * After the input checks, the source mailbox is resolved, then the destination, and one Email/set
 * carries the same patch for every id. Deletion leaves that path once the source is known. The
 * destination step may replace the role list, so ids taken from it earlier must be copied first.
 */
#include "mail/mail_action.hpp"

#include <algorithm>
#include <optional>

#include "core/failure.hpp"
#include "core/helpers.hpp"
#include "core/jmap/app.hpp"
#include "core/mailbox.hpp"
#include "mail/change_route.hpp"
#include "mail/method_call.hpp"
#include "mail/permanent_deletion.hpp"
#include "mail/standard_mailbox.hpp"

namespace keldmarch_mail {
namespace {

// Where an action puts the messages.
enum class Destination { none, named, archive, trash, junk, inbox };

// A pure move is skipped when source and destination are the same mailbox.
struct Rule {
    std::string_view name;
    Destination destination;
    bool pure_move;  // changes nothing but the mailboxes
};

// "junk" and "notJunk" are not pure moves because they also set keywords, which must be sent even
// when the mailbox stays the same.
constexpr Rule rules[] = {
    {"move", Destination::named, true},    {"junk", Destination::junk, false},
    {"read", Destination::none, false},    {"flag", Destination::none, false},
    {"trash", Destination::trash, true},   {"unread", Destination::none, false},
    {"unflag", Destination::none, false},  {"archive", Destination::archive, true},
    {"restore", Destination::inbox, true}, {"notJunk", Destination::inbox, false},
    {"destroy", Destination::none, false},
};

const Rule* rule_of(std::string_view action) {
    for (const auto& rule : rules)
        if (rule.name == action) return &rule;
    return nullptr;
}

// The input checks in their order: the first refusal.
std::optional<Failure> refusal(const MailAction& input, const Rule* rule) {
    // Emptiness needs its own test, since all_of is true for an empty list.
    if (input.ids.empty() || input.ids.size() > max_action_messages ||
        !std::all_of(input.ids.begin(), input.ids.end(),
                     [](const std::string& id) { return safe_id(id); }))
        return Failure{"Select up to 100 valid messages.", 400};
    // Must come before the next check, which dereferences the rule.
    if (!rule) return Failure{"Unsupported message action.", 400};
    // Only "move" reads the target; other actions ignore whatever was sent there.
    if (rule->destination == Destination::named && !safe_id(input.target))
        return Failure{"Choose a valid destination folder.", 400};
    return std::nullopt;
}

// The patch that every message of the action receives.
JsonObject patch(std::string_view action, const std::optional<std::string>& target) {
    JsonObject out;
    // Setting the whole mailboxIds property replaces the set, so the message leaves every other
    // mailbox it was in.
    if (target) out["mailboxIds"] = JsonObject{{*target, true}};
    // The path names a single keyword, so the message's other keywords stay; null removes it.
    const auto keyword = [&](std::string_view name, bool on) {
        out[std::string("keywords/") + std::string(name)] = on ? Json(true) : Json(nullptr);
    };
    if (action == "read" || action == "unread") keyword("$seen", action == "read");
    if (action == "flag" || action == "unflag") keyword("$flagged", action == "flag");
    // The two keywords exclude each other: "junk" gives $junk true and $notjunk null, "notJunk"
    // the reverse.
    if (action == "junk" || action == "notJunk") {
        keyword("$junk", action == "junk");
        keyword("$notjunk", action == "notJunk");
    }
    return out;
}

using Destined = std::optional<std::string>;

// The mailbox of a standard role, created when the account has none; the
// creation replaces `roles`.
Task<Result<Destined>> standard_mailbox(const Session& session, Json& roles,
                                        std::string_view role) {
    auto id = co_await ensure_standard_role(session, roles, role);
    if (!id) co_return pass_up(id);
    co_return Destined(std::move(*id));
}

// Copies the id into an owned string, so the result does not depend on the role list.
Result<Destined> found(Result<std::string_view> id) {
    if (!id) return pass_up(id);
    return Destined(*id);
}

// The id of the action's destination mailbox; nothing for a keyword action.
Task<Result<Destined>> destination(const Session& session, Json& roles, const Rule& rule,
                                   std::string_view target) {
    switch (rule.destination) {
        case Destination::none:
            co_return Destined();
        case Destination::named:
            co_return found(mailbox_id(roles, target));
        case Destination::inbox:
            // The inbox is only looked up; unlike the three roles below, a failed lookup is passed
            // up and nothing is created.
            co_return found(role(roles));
        case Destination::archive:
            co_return co_await standard_mailbox(session, roles, "archive");
        case Destination::trash:
            co_return co_await standard_mailbox(session, roles, "trash");
        case Destination::junk:
            co_return co_await standard_mailbox(session, roles, "junk");
    }
    co_return Destined();
}

Task<Outcome<JsonObject>> act(const App& app, const MailAction& input) {
    const Rule* rule = rule_of(input.action);
    if (auto refused = refusal(input, rule)) co_return std::unexpected(std::move(*refused));

    auto session = co_await app.session();
    if (!session) co_return std::unexpected(Failure::backend(std::move(session.error())));
    auto roles = co_await session->roles();
    if (!roles) co_return std::unexpected(Failure::backend(std::move(roles.error())));
    // Resolved for every action, so an unknown source fails even "read", which does not use it.
    auto source = mailbox_id(*roles, input.source);
    if (!source) co_return std::unexpected(Failure::backend(std::move(source.error())));
    // A copy: finding the destination may replace the list it points into.
    const std::string source_id(*source);
    // Must branch off here: the rule has no destination and its patch would be empty, so going on
    // would delete nothing.
    if (rule->name == "destroy") {
        auto deleted = co_await delete_permanently(*session, *roles, source_id, input.ids);
        co_return deleted;
    }

    auto target = co_await destination(*session, *roles, *rule, input.target);
    if (!target) co_return std::unexpected(Failure::backend(std::move(target.error())));
    // For example, "archive" from the archive mailbox answers 0 without sending Email/set.
    if (rule->pure_move && *target == source_id) co_return JsonObject{{"updated", 0}};

    const JsonObject each = patch(rule->name, *target);
    JsonObject changes;
    for (const auto& id : input.ids) changes[id] = each;
    JsonObject arguments{{"accountId", session->account_id}, {"update", std::move(changes)}};
    auto answer = co_await call_method(*session, "Email/set", std::move(arguments), "set");
    if (!answer) co_return std::unexpected(Failure::backend(std::move(answer.error())));
    // Email/set can succeed as a call yet refuse single messages; one refusal fails the whole
    // action, though other messages may already be changed.
    if (has_refusals(*answer, "notUpdated"))
        co_return std::unexpected(Failure::backend(Error("message action rejected")));
    co_return JsonObject{{"updated", input.ids.size()}};
}

}  // namespace

Task<Answer> mail_action(tenant::Gateway&, Request& request) {
    return change_route(
        request,
        fields(field("ids", &MailAction::ids), field("action", &MailAction::action),
               field("source", &MailAction::source, ""), field("target", &MailAction::target, "")),
        act);
}

}  // namespace keldmarch_mail
