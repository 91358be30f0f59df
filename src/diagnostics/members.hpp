#pragma once
// Beside core/json_lookup.hpp: arrays, objects and copies of members of the
// mail server's answers, where a member that is absent or of another type
// counts as absent, and a value that is no object has every member absent.
#include <string_view>

#include "core/json.hpp"
#include "core/json_lookup.hpp"

namespace keldmarch_mail::diagnostics {

[[nodiscard]] inline const JsonArray* array_member(const Json& value, std::string_view name) {
    const auto* found = member(value, name);
    return found ? found->if_array() : nullptr;
}

[[nodiscard]] inline const JsonObject* object_member(const Json& value, std::string_view name) {
    const auto* found = member(value, name);
    return found ? found->if_object() : nullptr;
}

// The member as it is, null when absent.
[[nodiscard]] inline Json copied(const Json& value, std::string_view name) {
    const auto* found = member(value, name);
    return found ? *found : Json(nullptr);
}

}  // namespace keldmarch_mail::diagnostics
