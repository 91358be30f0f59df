#pragma once
// Writing one object whose members live apart, without first gathering them
// into one object: that would copy every value whose storage differs from
// the object's (Boost.JSON moves only within one storage), and the lists of
// the first load are already written as text, on the loops that fetched them.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace keldmarch_mail {

// One member of an object to write: its name and its value, which must
// outlive the call. A value written beforehand (on another thread, say) is
// given as its text instead: `value` null and `text` as `write_json` wrote it.
struct JsonMember {
    std::string_view name;
    const Json* value = nullptr;
    std::string_view text = {};
    // For `write_json_members_in_parts`: a text written beforehand that is
    // handed over instead of copied (`value` null, `text` unused).
    std::string* handed = nullptr;
};

// The text that `write_json` gives for an object with these members (names
// distinct; reordered in place).
[[nodiscard]] std::string write_json_members(std::span<JsonMember> members);

// The same text in parts, for a writer that sends them one after another:
// the text is `parts[i]` for each i of `pieces` in turn. Each handed text is
// moved into `parts` once, however many members name it, and the text
// between handed texts makes the parts in between. `parts` and `pieces` are
// appended to.
void write_json_members_in_parts(std::span<JsonMember> members, std::vector<std::string>& parts,
                                 std::vector<std::size_t>& pieces);

}  // namespace keldmarch_mail
