#pragma once
// The rules and lookups that folder management shares: the checks on a
// folder's name and parent from the browser, and what the handlers read of
// the mailbox list (the "list" of the Mailbox/get answer of
// `Session::roles`).
//
// Mailboxes are found by their "id" string, compared byte for byte, the first
// match in list order counting. A mailbox whose "role" is a string, whatever
// its value, is a system folder. A subfolder of a folder is a mailbox whose
// "parentId" string equals the folder's id.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace keldmarch_mail {

// The folder name as kept: `name` trimmed of white space, when that has 1 to
// 128 bytes and no control character; otherwise nothing.
[[nodiscard]] std::optional<std::string_view> folder_name(std::string_view name);

// The parent as kept: `parent_id` trimmed; empty (also for nothing) means the
// top level. Nothing when the trimmed text has more than 512 bytes or a
// control character.
[[nodiscard]] std::optional<std::string_view> folder_parent(
    const std::optional<std::string>& parent_id);

// The first mailbox of `list` whose "id" is `id`, or null.
[[nodiscard]] const Json* find_mailbox(const JsonArray& list, std::string_view id);

// True when `mailbox` has a string "role".
[[nodiscard]] bool system_folder(const Json& mailbox);

// True when some mailbox of `list` has `id` as its "parentId".
[[nodiscard]] bool has_subfolder(const JsonArray& list, std::string_view id);

// "totalEmails" when it is a non-negative JSON integer, else 0.
[[nodiscard]] std::uint64_t message_count(const Json& mailbox);

// The most ancestors of a new parent that a move looks up, the parent
// itself not counted.
inline constexpr std::size_t max_ancestry_steps = 32;

enum class Ancestry {
    allowed,        // the parent's ancestry ends at the top level
    inside_itself,  // it meets `folder`, or goes on past the step limit
    unavailable,    // the parent or one of its ancestors is not in the list
};

// Whether `folder` may move under `parent`: the walk from `parent` up its
// "parentId" strings, looking up the parent and at most
// `max_ancestry_steps` ancestors (33 lookups); an ancestry that still goes
// on at its 34th id counts as inside itself, cycle or not.
[[nodiscard]] Ancestry ancestry(const JsonArray& list, std::string_view folder,
                                std::string_view parent);

// What renaming and deleting a folder start from: the request's session, the
// account's mailbox list read through it, and the folder in that list.
struct ListedFolder {
    Session session;
    Json roles;      // the answer of `Session::roles`
    std::string id;  // the folder's id

    const JsonArray& list() const;  // the mailboxes of `roles`
    const Json& folder() const;     // the first of them with `id`
};

// `App::session`, then `Session::roles`, then the folder `id` in the list:
// 404 "Folder not found." when it is not there; every mail-server failure,
// a Mailbox/get answer without a "list" included, is `Failure::backend`.
[[nodiscard]] Task<Outcome<ListedFolder>> listed_folder(const App& app, std::string_view id);

}  // namespace keldmarch_mail
