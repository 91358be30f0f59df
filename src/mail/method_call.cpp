/*
 * Wraps a single JMAP call and its answer lookup into one awaitable step, and tells whether a set
 * answer lists refused changes.
 */
#include "mail/method_call.hpp"

#include "core/json_lookup.hpp"

namespace keldmarch_mail {

Task<Result<Json>> call_method(const Session& session, std::string_view name, JsonObject arguments,
                               std::string_view call_id) {
    Json calls = JsonArray{JsonArray{name, std::move(arguments), call_id}};
    auto response = co_await session.call(std::move(calls), false);
    if (!response) co_return pass_up(response);
    auto answer = method(*response, call_id, name);
    if (!answer) co_return pass_up(answer);
    // Copied out because `response` is local and ends with this coroutine.
    co_return **answer;
}

bool has_refusals(const Json& arguments, std::string_view name) {
    const auto* found = member(arguments, name);
    // An absent or null member counts as no refusal.
    const auto* refused = found ? found->if_object() : nullptr;
    return refused && !refused->empty();
}

}  // namespace keldmarch_mail
