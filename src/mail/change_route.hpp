#pragma once
// The shape of the routes that change mail: a typed JSON body (refused by the
// HTTP layer when it does not fit), the signed-in user's App from the request
// boundary, and one step that gives the JSON answer or the `Failure` that
// ends the request.
//
//     Task<Answer> create_folder(tenant::Gateway&, Request& request) {
//         return change_route(request, fields(field("name", &FolderCreateInput::name)), create);
//     }
#include <memory>

#include "core/failure.hpp"
#include "core/http/json_body.hpp"
#include "core/http/message.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail {

template <class Input>
using ChangeStep = Task<Outcome<JsonObject>> (*)(const App& app, const Input& input);

template <class Input, class... M>
[[nodiscard]] Task<Answer> change_route(Request& request, Fields<Input, M...> table,
                                        ChangeStep<Input> step) {
    auto input = json_body<Input>(request, table);
    if (!input) co_return std::move(input).error();
    // Held for the whole request: the App lives as long as this reference.
    const std::shared_ptr<const tenant::AuthenticatedSession> auth = request.auth;
    if (!auth || !auth->app) co_return Failure{"Sign in to your organization.", 401}.answer();
    auto done = co_await step(*auth->app, *input);
    if (!done) co_return done.error().answer();
    co_return Answer::json(*done);
}

}  // namespace keldmarch_mail
