/*
 * Picks a mailbox out of a parsed JMAP answer by id or by role. Each lookup first gets the array
 * from `mailbox_list`, then scans it from the front, so among mailboxes with the same role the
 * earliest wins. A member that is absent or not a string reads as nothing and therefore equals no
 * name.
 */
#include "core/mailbox.hpp"

#include <array>

#include "core/jmap/app.hpp"

namespace keldmarch_mail {
namespace {

constexpr std::array<std::string_view, 6> role_names = {"inbox", "drafts", "sent",
                                                        "junk",  "trash",  "archive"};

// A string member of a mailbox, or nothing when absent or not a string.
std::optional<std::string_view> text_member(const Json& mailbox, std::string_view name) {
    const auto* obj = mailbox.if_object();
    const auto* member = obj ? obj->if_contains(name) : nullptr;
    const auto* s = member ? member->if_string() : nullptr;
    if (!s) return std::nullopt;
    return std::string_view(s->data(), s->size());
}

// The first mailbox whose "role" is `wanted`, or null.
const Json* first_with_role(const JsonArray& list, std::string_view wanted) {
    for (const auto& mailbox : list) {
        if (text_member(mailbox, "role") == wanted) return &mailbox;
    }
    return nullptr;
}

}  // namespace

Result<const JsonArray*> mailbox_list(const Json& response) {
    auto args = method(response, "m", "Mailbox/get");
    if (!args) return pass_up(args);
    const auto* obj = (*args)->if_object();
    const auto* list = obj ? obj->if_contains("list") : nullptr;
    if (!list || !list->is_array()) return fail("no mailboxes");
    return &list->get_array();
}

Result<std::string_view> mailbox_id(const Json& response, std::string_view requested) {
    auto list = mailbox_list(response);
    if (!list) return pass_up(list);
    const auto wanted = requested.empty() ? std::string_view("inbox") : requested;
    bool by_role = false;
    // Only these six names are tried as roles; any other text can match by id alone.
    for (auto name : role_names) by_role = by_role || name == wanted;
    for (const auto& mailbox : **list) {
        const auto id = text_member(mailbox, "id");
        // The id is tested before the role of the same mailbox, but list order comes first: for
        // "sent", a mailbox with that role is chosen over a later one whose id is "sent".
        if (id == wanted) return *id;
        if (by_role && text_member(mailbox, "role") == wanted) {
            // This ends the search; a later mailbox with the same role is not tried.
            if (!id) return fail("missing id");
            return *id;
        }
    }
    return fail("mailbox is unavailable");
}

Result<std::string_view> role(const Json& response) {
    auto list = mailbox_list(response);
    if (!list) return pass_up(list);
    const auto* inbox = first_with_role(**list, "inbox");
    if (!inbox) return fail("mailbox role unavailable");
    const auto id = text_member(*inbox, "id");
    if (!id) return fail("missing id");
    return *id;
}

// The role name is not checked against `role_names`, so any role can be asked for.
std::optional<std::string_view> role_opt(const Json& response, std::string_view role_name) {
    auto list = mailbox_list(response);
    if (!list) return std::nullopt;
    const auto* found = first_with_role(**list, role_name);
    if (!found) return std::nullopt;
    return text_member(*found, "id");
}

}  // namespace keldmarch_mail
