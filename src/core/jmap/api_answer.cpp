/*
 * Turns an answer body into either a DOM or a tree, and finds one method's arguments in the DOM
 * form. The DOM is tried first and the tree parser runs only when there is none, so a body without
 * a DOM is not yet an error.
 */
#include "core/jmap/api_answer.hpp"

#include "core/jmap/app.hpp"

namespace keldmarch_mail {

Result<ApiAnswer> read_api_answer(const std::string& body) {
    if (auto dom = JsonDom::parse(body)) {
        // Once there is a DOM, a missing array is final and the tree is not tried.
        const auto responses = member(dom->root(), "methodResponses");
        if (!responses || !responses->is_array()) return fail("invalid JMAP response");
        return ApiAnswer{std::move(dom), Json()};
    }
    auto tree = parse_upstream_json(body);
    if (!tree) return pass_up(tree);
    if (auto checked = check_api_answer(*tree); !checked) return pass_up(checked);
    // Move-constructed: assigning would copy the tree out of its arena.
    return ApiAnswer{std::nullopt, std::move(*tree)};
}

Result<JsonElement> method(JsonElement response, std::string_view call_id, std::string_view name) {
    const auto responses = member(response, "methodResponses");
    simdjson::dom::array list;
    if (!responses || responses->get(list) != simdjson::SUCCESS) return fail("response missing");
    for (const JsonElement element : list) {
        simdjson::dom::array call;
        if (element.get(call) != simdjson::SUCCESS) continue;
        // The first three elements, when there are as many.
        std::optional<JsonElement> parts[3];
        std::size_t count = 0;
        for (const JsonElement part : call) {
            // Stopping at three keeps the index inside `parts`; further elements are ignored.
            parts[count++] = part;
            if (count == 3) break;
        }
        if (count < 3) continue;
        const auto id = text_of(*parts[2]);
        if (!id || *id != call_id) continue;
        // The first response with the call id decides.
        const auto got = text_of(*parts[0]);
        // The element refers to memory of the parsed document, so the `JsonDom` must outlive it.
        if (got && *got == name) return *parts[1];
        return fail("mail server rejected method " + std::string(name));
    }
    return fail("method missing");
}

}  // namespace keldmarch_mail
