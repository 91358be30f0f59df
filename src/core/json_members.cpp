/*
 * Writes a single JSON object from members held in different places, as one string or as a list of
 * parts with an index list giving their order. Both functions first sort the caller's span by
 * name, so the output order does not depend on the order of the input.
 */
#include "core/json_members.hpp"

#include <algorithm>

namespace keldmarch_mail {

std::string write_json_members(std::span<JsonMember> members) {
    std::ranges::sort(members, {}, &JsonMember::name);
    std::string out;
    // Room for the texts given as they stand, which are the large part.
    std::size_t expected = 2;
    // The 4 covers two quotes, a colon and a comma. Members given as `value` add only their name,
    // so this is an estimate and `out` may still grow.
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

void write_json_members_in_parts(std::span<JsonMember> members, std::vector<std::string>& parts,
                                 std::vector<std::size_t>& pieces) {
    std::ranges::sort(members, {}, &JsonMember::name);
    // Matched by the string's address, not its content: equal texts in two strings make two parts.
    std::vector<std::pair<const std::string*, std::size_t>> handed;  // text, its part
    std::string between = "{";
    const auto close_between = [&] {
        if (between.empty()) return;
        pieces.push_back(parts.size());
        parts.push_back(std::move(between));
        // A moved-from string has unspecified content, so it is emptied before more text is
        // appended.
        between.clear();
    };
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) between.push_back(',');
        write_json(Json(members[i].name), between);
        between.push_back(':');
        if (const auto* value = members[i].value) {
            write_json(*value, between);
        } else if (std::string* text = members[i].handed) {
            close_between();
            const auto known =
                std::ranges::find(handed, text, &std::pair<const std::string*, std::size_t>::first);
            if (known != handed.end()) {
                pieces.push_back(known->second);
            } else {
                // The index is taken before the push, when `parts.size()` is still the place the
                // text will get. With empty vectors and members a and b naming one text T, `parts`
                // becomes `{"a":`, T, `,"b":`, `}` and `pieces` 0, 1, 2, 1, 3.
                handed.emplace_back(text, parts.size());
                pieces.push_back(parts.size());
                parts.push_back(std::move(*text));
            }
        } else {
            between.append(members[i].text);
        }
    }
    between.push_back('}');
    close_between();
}

}  // namespace keldmarch_mail
