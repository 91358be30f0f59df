/*
 * Turns a JSON body into one destroy call on the mail server's queue. queue_action decodes the
 * body, finds the signed-in app and hands both to cancel, which checks the input, describes the
 * change and awaits send_change. Each failing step answers at once, so nothing is sent before the
 * body, the sign-in and the input check have passed.
 */
#include "admin/queue_action.hpp"

#include "admin/management.hpp"
#include "core/failure.hpp"
#include "core/helpers.hpp"
#include "core/http/json_body.hpp"

namespace keldmarch_mail::admin {
namespace {

Task<Answer> cancel(const App& app, const QueueActionInput& input) {
    // Checked before the id goes into the call and the event detail.
    if (!safe_id(input.id) || input.action != "cancel")
        co_return Failure{"Provide a valid queue message ID and action ('cancel').", 400}.answer();
    Change change{.method = "x:QueuedMessage/set",
                  .call_id = "qmod",
                  .arguments = JsonObject{{"destroy", JsonArray{input.id}}},
                  .kind = Change::Kind::destroy,
                  .id = input.id,
                  .refusal = "Stalwart denied queue moderation.",
                  .rejected = "queue cancellation rejected",
                  .event = "admin.queue_cancel",
                  .detail = "cancelled queued message " + input.id};
    auto done = co_await send_change(app, std::move(change));
    if (!done) co_return done.error().answer();
    co_return Answer::json(JsonObject{{"cancelled", true}, {"id", input.id}});
}

}  // namespace

Task<Answer> queue_action(tenant::Gateway&, Request& request) {
    auto input = json_body<QueueActionInput>(
        request,
        fields(field("id", &QueueActionInput::id), field("action", &QueueActionInput::action)));
    if (!input) co_return std::move(input).error();
    const auto app = signed_in_app(request);  // kept alive for the whole request
    if (!app) co_return sign_in_refusal();
    // cancel takes references; both objects live in this coroutine's frame, which outlasts the
    // awaited call.
    auto answer = co_await cancel(*app, *input);
    co_return answer;
}

}  // namespace keldmarch_mail::admin
