#pragma once
// Writing one object whose members live apart: large answers gather values
// from several parsed documents, and building them into one object would copy
// every value that comes from another document's storage.
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace keldmarch_mail {

// One member of an object to write: its name and its value, which must
// outlive the call.
struct JsonMember {
    std::string_view name;
    const Json* value = nullptr;
};

// The text that `write_json` gives for an object with these members (names
// distinct; reordered in place). A value that stands under several names is
// written once and its text repeated.
[[nodiscard]] std::string write_json_members(std::span<JsonMember> members);

}  // namespace keldmarch_mail
