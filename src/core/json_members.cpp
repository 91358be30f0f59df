#include "core/json_members.hpp"

#include <algorithm>

namespace keldmarch_mail {

std::string write_json_members(std::span<JsonMember> members) {
    std::ranges::sort(members, {}, &JsonMember::name);
    std::string out;
    // Room for the texts given as they stand, which are the large part.
    std::size_t expected = 2;
    for (const auto& member : members) expected += member.name.size() + member.text.size() + 4;
    out.reserve(expected);
    out.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out.push_back(',');
        write_json(Json(members[i].name), out);
        out.push_back(':');
        if (const auto* value = members[i].value)
            write_json(*value, out);
        else
            out.append(members[i].text);
    }
    out.push_back('}');
    return out;
}

}  // namespace keldmarch_mail
