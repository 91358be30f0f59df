#pragma once
// Reading members of the mail server's answers, where a member that is
// absent or of another type counts as absent, and a value that is no object
// has every member absent.
#include <string_view>

#include "core/json.hpp"

namespace keldmarch_mail::diagnostics {

[[nodiscard]] inline const Json* member(const Json& value, std::string_view name) {
    const auto* object = value.if_object();
    return object ? object->if_contains(name) : nullptr;
}

[[nodiscard]] inline const JsonString* text_member(const Json& value, std::string_view name) {
    const auto* found = member(value, name);
    return found ? found->if_string() : nullptr;
}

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

[[nodiscard]] inline std::string_view view(const JsonString& text) {
    return {text.data(), text.size()};
}

}  // namespace keldmarch_mail::diagnostics
