#pragma once
// Reading members of JSON that the mail server sent, where any member may be
// absent or of another kind: each lookup gives nothing rather than failing.
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace keldmarch_mail {

// The text of a JSON string as a view into it.
[[nodiscard]] inline std::string_view view(const JsonString& s) {
    return {s.data(), s.size()};
}

// The member `name` of `value` when `value` is an object that has it.
[[nodiscard]] inline const Json* member(const Json& value, std::string_view name) {
    const auto* object = value.if_object();
    return object ? object->if_contains(name) : nullptr;
}

// The member `name` of `value` when it is a string.
[[nodiscard]] inline std::optional<std::string_view> text_member(const Json& value,
                                                                 std::string_view name) {
    const auto* found = member(value, name);
    const auto* text = found ? found->if_string() : nullptr;
    if (!text) return std::nullopt;
    return view(*text);
}

// Whether the member `map` of `value` (a map such as "keywords" or
// "mailboxIds") holds `key` as true.
[[nodiscard]] inline bool holds_true(const Json& value, std::string_view map,
                                     std::string_view key) {
    const auto* entries = member(value, map);
    const auto* entry = entries ? member(*entries, key) : nullptr;
    return entry && entry->is_bool() && entry->get_bool();
}

}  // namespace keldmarch_mail
