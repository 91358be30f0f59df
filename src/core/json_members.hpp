#pragma once
// Writing one object whose members live apart, without first gathering them
// into one object: that would copy a value that stands under two names (the
// first load's page is also its mailbox's slice), and every value whose
// storage differs from the object's (Boost.JSON moves only within one
// storage).
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace keldmarch_mail {

// One member of an object to write: its name and its value, which must
// outlive the call. A value written beforehand (on another thread, say) is
// given as its text instead: `value` null and `text` as `write_json` wrote it.
struct JsonMember {
    std::string_view name;
    const Json* value = nullptr;
    std::string_view text = {};
};

// The text that `write_json` gives for an object with these members (names
// distinct; reordered in place). A value that stands under several names is
// written once and its text repeated.
[[nodiscard]] std::string write_json_members(std::span<JsonMember> members);

}  // namespace keldmarch_mail
