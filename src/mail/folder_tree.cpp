/*
 * Holds the input checks and mailbox-list lookups that the folder handlers build on. The lookups
 * are plain scans over the list and send nothing; only `listed_folder` talks to the mail server,
 * and its result carries the session and list on to the caller. The views returned by the two
 * input checks point into the caller's text, which must outlive them.
 */
#include "mail/folder_tree.hpp"

#include "core/json_lookup.hpp"
#include "core/mailbox.hpp"
#include "core/text.hpp"

namespace keldmarch_mail {
namespace {

constexpr std::size_t max_name_bytes = 128;
constexpr std::size_t max_parent_bytes = 512;

}  // namespace

std::optional<std::string_view> folder_name(std::string_view name) {
    // Trimming comes before the limits, so outer white space does not count towards the 128 bytes
    // and a name of spaces alone is refused as empty.
    const auto kept = trim(name);
    if (kept.empty() || kept.size() > max_name_bytes || has_control_char(kept)) return std::nullopt;
    return kept;
}

std::optional<std::string_view> folder_parent(const std::optional<std::string>& parent_id) {
    if (!parent_id) return std::string_view();
    const auto kept = trim(*parent_id);
    if (kept.size() > max_parent_bytes || has_control_char(kept)) return std::nullopt;
    return kept;
}

const Json* find_mailbox(const JsonArray& list, std::string_view id) {
    // A mailbox without a string "id" yields no value, which equals no text, not even an empty
    // `id`.
    for (const auto& mailbox : list)
        if (text_member(mailbox, "id") == id) return &mailbox;
    return nullptr;
}

bool system_folder(const Json& mailbox) {
    return text_member(mailbox, "role").has_value();
}

bool has_subfolder(const JsonArray& list, std::string_view id) {
    for (const auto& mailbox : list)
        if (text_member(mailbox, "parentId") == id) return true;
    return false;
}

// The JSON value may hold an integer as unsigned or signed, so both forms are read; a negative one
// gives 0.
std::uint64_t message_count(const Json& mailbox) {
    const auto* total = member(mailbox, "totalEmails");
    if (!total) return 0;
    if (const auto* u = total->if_uint64()) return *u;
    if (const auto* i = total->if_int64()) return *i >= 0 ? static_cast<std::uint64_t>(*i) : 0;
    return 0;
}

Ancestry ancestry(const JsonArray& list, std::string_view folder, std::string_view parent) {
    std::string_view cursor = parent;
    for (std::size_t steps = 0;; ++steps) {
        // The comparison comes before the lookup. With B under A and C under B, moving A under C
        // visits C, B, then A and is refused; moving C under A finds no "parentId" on A and is
        // allowed. The step limit makes a cycle that misses `folder` end as well.
        if (cursor == folder || steps > max_ancestry_steps) return Ancestry::inside_itself;
        const Json* mailbox = find_mailbox(list, cursor);
        if (!mailbox) return Ancestry::unavailable;
        const auto next = text_member(*mailbox, "parentId");
        if (!next) return Ancestry::allowed;
        cursor = *next;
    }
}

const JsonArray& ListedFolder::list() const {
    return **mailbox_list(roles);  // checked by `listed_folder`
}

const Json& ListedFolder::folder() const {
    return *find_mailbox(list(), id);  // found by `listed_folder`
}

Task<Outcome<ListedFolder>> listed_folder(const App& app, std::string_view id) {
    auto session = co_await app.session();
    if (!session) co_return std::unexpected(Failure::backend(std::move(session.error())));
    auto roles = co_await session->roles();
    if (!roles) co_return std::unexpected(Failure::backend(std::move(roles.error())));
    auto list = mailbox_list(*roles);
    if (!list) co_return std::unexpected(Failure::backend(std::move(list.error())));
    if (!find_mailbox(**list, id)) co_return std::unexpected(Failure{"Folder not found.", 404});
    // No pointer into the list is kept: `list()` and `folder()` search `roles` anew on each call,
    // so the struct can be moved without leaving one dangling.
    co_return ListedFolder{std::move(*session), std::move(*roles), std::string(id)};
}

}  // namespace keldmarch_mail
