/*
 * Turns HTTP compose requests into draft and send operations: a handler takes the signed-in user's
 * App, parses the body, awaits the operation and maps its Outcome to an Answer. Saving and sending
 * share two adapters, one for JSON bodies and one for multipart forms, which receive the operation
 * as a function pointer. A refusal at one step ends the request before the next, so a body is not
 * parsed for a caller who is not signed in.
 */
#include "mail/compose_routes.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/http/json_body.hpp"
#include "core/http/multipart_body.hpp"
#include "mail/compose_input.hpp"
#include "mail/drafts.hpp"
#include "mail/send.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail {
namespace {

using Compose = Task<Outcome<JsonObject>> (*)(const tenant::Gateway&, const App&, Draft,
                                              std::vector<Attachment>);

Answer answer_of(Outcome<JsonObject> outcome) {
    if (!outcome) return outcome.error().answer();
    return Answer::json(*outcome);
}

Answer sign_in_refusal() {
    return Failure{"Sign in to your organization.", 401}.answer();
}

// The user's App, kept alive by the caller for the whole request.
std::shared_ptr<const App> signed_in(const Request& request) {
    // Null both without an auth record and when the record holds no App, so callers need one
    // check.
    return request.auth ? request.auth->app : nullptr;
}

Task<Answer> compose_json(tenant::Gateway& state, Request& request, Compose compose) {
    const auto app = signed_in(request);
    if (!app) co_return sign_in_refusal();
    auto draft = draft_body(request);
    if (!draft) co_return std::move(draft).error();
    // A JSON body brings no new files, hence the empty list. The operation borrows the App by
    // reference; the shared_ptr in this coroutine's frame keeps it alive until the await ends.
    co_return answer_of(co_await compose(state, *app, std::move(*draft), {}));
}

Task<Answer> compose_form(tenant::Gateway& state, Request& request, ComposeMode mode,
                          Compose compose) {
    const auto app = signed_in(request);
    if (!app) co_return sign_in_refusal();
    auto reader = multipart_body(request);
    if (!reader) co_return std::move(reader).error();
    // The parser gets the mode as well, so `mode` and `compose` must name the same operation.
    auto form = parse_compose_multipart(std::move(*reader), mode);
    if (!form) co_return form.error().answer();
    co_return answer_of(
        co_await compose(state, *app, std::move(form->draft), std::move(form->attachments)));
}

}  // namespace

Task<Answer> save_draft(tenant::Gateway& state, Request& request) {
    return compose_json(state, request, save_draft_with_attachments);
}

Task<Answer> save_draft_attachments(tenant::Gateway& state, Request& request) {
    return compose_form(state, request, ComposeMode::draft, save_draft_with_attachments);
}

Task<Answer> send(tenant::Gateway& state, Request& request) {
    return compose_json(state, request, send_draft);
}

Task<Answer> send_attachments(tenant::Gateway& state, Request& request) {
    return compose_form(state, request, ComposeMode::send, send_draft);
}

Task<Answer> delete_draft(tenant::Gateway&, Request& request) {
    const auto app = signed_in(request);
    if (!app) co_return sign_in_refusal();
    auto input =
        json_body<DraftDeleteInput>(request, json_fields(std::type_identity<DraftDeleteInput>{}));
    if (!input) co_return std::move(input).error();
    co_return answer_of(co_await discard_draft(*app, *input));
}

}  // namespace keldmarch_mail
