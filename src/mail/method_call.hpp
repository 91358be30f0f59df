#pragma once
// One JMAP method call alone in its request, as the changing handlers make
// them: the capabilities core and mail, a fixed call id, and the arguments of
// the one method response that answers it.
//
//     auto answer = co_await call_method(session, "Mailbox/set", std::move(arguments), "del");
//     if (!answer) co_return Failure::backend(std::move(answer.error()));
//     if (has_refusals(*answer, "notDestroyed")) ...
#include <string_view>

#include "core/error.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace keldmarch_mail {

// Sends [[name, arguments, call_id]] through `session.call` without
// submission and gives the arguments of the response under `call_id`, which
// must be a `name` response. Fails as `Session::call` and `method` do (a JMAP
// "error" response included). The arguments must outlive the task.
[[nodiscard]] Task<Result<Json>> call_method(const Session& session, std::string_view name,
                                             JsonObject arguments, std::string_view call_id);

// True when the member `name` of `arguments` (such as "notUpdated") is an
// object with at least one member: some change was refused.
[[nodiscard]] bool has_refusals(const Json& arguments, std::string_view name);

}  // namespace keldmarch_mail
