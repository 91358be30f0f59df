#pragma once
// Reading the arguments of a /set answer (RFC 8620 section 5.3), where any
// member may be absent or of another kind: a lookup gives nothing rather than
// failing, and the caller decides what that means.
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/json_lookup.hpp"

namespace keldmarch_mail {

// The id the server gave the object created under `creation_id`: the string
// at "created", `creation_id`, "id".
[[nodiscard]] inline std::optional<std::string_view> created_id(const Json& arguments,
                                                                std::string_view creation_id) {
    const auto* created = member(arguments, "created");
    const auto* object = created ? member(*created, creation_id) : nullptr;
    return object ? text_member(*object, "id") : std::nullopt;
}

// Whether the answer lists `id` under "destroyed".
[[nodiscard]] inline bool destroyed(const Json& arguments, std::string_view id) {
    const auto* list = member(arguments, "destroyed");
    const auto* ids = list ? list->if_array() : nullptr;
    if (!ids) return false;
    for (const auto& entry : *ids)
        if (const auto* text = entry.if_string(); text && view(*text) == id) return true;
    return false;
}

}  // namespace keldmarch_mail
