#include "core/json_members.hpp"

#include <algorithm>
#include <vector>

namespace keldmarch_mail {

std::string write_json_members(std::span<JsonMember> members) {
    std::ranges::sort(members, {}, &JsonMember::name);
    struct Written {
        const Json* value;
        std::size_t at;
        std::size_t size;
    };
    std::vector<Written> written;
    written.reserve(members.size());
    std::string out;
    std::size_t written_before = 2;
    for (const auto& member : members)
        written_before += member.name.size() + member.text.size() + 4;
    out.reserve(written_before);
    out.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out.push_back(',');
        write_json(Json(members[i].name), out);
        out.push_back(':');
        const auto* value = members[i].value;
        if (value == nullptr) {
            out.append(members[i].text);
            continue;
        }
        const auto seen = std::ranges::find(written, value, &Written::value);
        if (seen != written.end()) {
            // Reserved first, so that the copied range stays in place.
            out.reserve(out.size() + seen->size);
            out.append(out.data() + seen->at, seen->size);
            continue;
        }
        const std::size_t at = out.size();
        write_json(*value, out);
        written.push_back({value, at, out.size() - at});
    }
    out.push_back('}');
    return out;
}

}  // namespace keldmarch_mail
