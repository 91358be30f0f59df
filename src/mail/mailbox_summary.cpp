/*
 * Builds an ordered folder list from a JMAP mailbox answer in three steps: one pass turns each
 * usable mailbox into an entry that holds its finished JSON object beside its sort keys, a sort
 * orders the entries, and a last loop drops the keys. An element that isn't an object or lacks a
 * text id or name is skipped, and an unusable count gets a default, so one odd mailbox doesn't
 * cost the whole list.
 */
#include "mail/mailbox_summary.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/jmap/app.hpp"
#include "core/mailbox.hpp"
#include "core/text.hpp"

namespace keldmarch_mail {
namespace {

// A whole, non-negative JSON number (no fraction, no exponent), else nothing.
std::optional<std::uint64_t> whole_count(const JsonObject& mailbox, std::string_view name) {
    const auto* member = mailbox.if_contains(name);
    if (!member) return std::nullopt;
    // The JSON library tells signed from unsigned integers, so both kinds are tried: -1 gives
    // nothing, and so does 3.0, which is held as a double.
    if (const auto* u = member->if_uint64()) return *u;
    if (const auto* i = member->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

Json member_or_null(const JsonObject& mailbox, std::string_view name) {
    const auto* member = mailbox.if_contains(name);
    return member ? *member : Json(nullptr);
}

// One summary object with the three sort keys kept beside it.
struct Entry {
    unsigned rank;
    std::uint64_t sort_order;
    std::string folded_name;
    JsonObject summary;
};

}  // namespace

unsigned role_order(std::optional<std::string_view> role) {
    if (!role) return 7;
    constexpr std::string_view ranked[] = {"inbox", "drafts", "sent", "archive", "junk", "trash"};
    // The index of the match is the rank, so the order of `ranked` is the display order; 6 and 7
    // must stay above its last index.
    for (unsigned i = 0; i < std::size(ranked); ++i)
        if (*role == ranked[i]) return i;
    return 6;
}

Result<JsonArray> mailbox_summary(const Json& response) {
    auto list = mailbox_list(response);
    if (!list) return pass_up(list);

    std::vector<Entry> entries;
    entries.reserve((*list)->size());
    for (const auto& element : **list) {
        const auto* mailbox = element.if_object();
        if (!mailbox) continue;
        const auto* id = mailbox->if_contains("id");
        const auto* name = mailbox->if_contains("name");
        if (!id || !id->is_string() || !name || !name->is_string()) continue;

        // `role_text` points into `role`, so the rank and "system" are taken from it before `role`
        // is moved into the summary.
        Json role = member_or_null(*mailbox, "role");
        const auto* role_text = role.if_string();
        Entry entry{
            role_order(role_text ? std::optional<std::string_view>(*role_text) : std::nullopt),
            whole_count(*mailbox, "sortOrder").value_or(100),
            ascii_lower(name->get_string()),
            {}};
        JsonObject& summary = entry.summary;
        summary.reserve(8);
        summary["id"] = id->get_string();
        summary["name"] = name->get_string();
        summary["parentId"] = member_or_null(*mailbox, "parentId");
        summary["system"] = role_text != nullptr;
        summary["role"] = std::move(role);
        summary["sortOrder"] = entry.sort_order;
        summary["unread"] = whole_count(*mailbox, "unreadEmails").value_or(0);
        summary["total"] = whole_count(*mailbox, "totalEmails").value_or(0);
        entries.push_back(std::move(entry));
    }

    // With equal ranks, sort order 5 comes before 10 whatever the names are; "Work" and "work"
    // with equal keys keep the mail server's order.
    std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
        return a.folded_name < b.folded_name;  // byte order, shorter prefix first
    });

    JsonArray result;
    result.reserve(entries.size());
    for (auto& entry : entries) result.emplace_back(std::move(entry.summary));
    return result;
}

}  // namespace keldmarch_mail
