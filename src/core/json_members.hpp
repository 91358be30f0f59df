#pragma once
// Writing one object whose members live apart, without first gathering them
// into one object: that would copy every value whose storage differs from
// the object's (Boost.JSON moves only within one storage), and the lists of
// the first load are already written as text, on the loops that fetched them.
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
// distinct; reordered in place).
[[nodiscard]] std::string write_json_members(std::span<JsonMember> members);

}  // namespace keldmarch_mail
