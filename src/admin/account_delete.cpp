#include "admin/account_delete.hpp"

#include "admin/management.hpp"
#include "core/failure.hpp"
#include "core/helpers.hpp"
#include "core/http/json_body.hpp"

namespace keldmarch_mail::admin {
namespace {

Task<Answer> remove(const App& app, const DeleteAccountInput& input) {
    if (!safe_id(input.id)) co_return Failure{"Invalid account ID.", 400}.answer();
    Change change{.method = "x:Account/set",
                  .call_id = "del_acc",
                  .arguments = JsonObject{{"destroy", JsonArray{input.id}}},
                  .kind = Change::Kind::destroy,
                  .id = input.id,
                  .refusal = "Stalwart denied account deletion.",
                  .rejected = "account deletion rejected",
                  .event = "admin.account_delete",
                  .detail = "deleted account " + input.id};
    auto done = co_await send_change(app, std::move(change));
    if (!done) co_return done.error().answer();
    co_return Answer::json(JsonObject{{"deleted", true}, {"id", input.id}});
}

}  // namespace

Task<Answer> delete_account(tenant::Gateway&, Request& request) {
    auto input =
        json_body<DeleteAccountInput>(request, fields(field("id", &DeleteAccountInput::id)));
    if (!input) co_return std::move(input).error();
    const auto app = signed_in_app(request);  // kept alive for the whole request
    if (!app) co_return sign_in_refusal();
    auto answer = co_await remove(*app, *input);
    co_return answer;
}

}  // namespace keldmarch_mail::admin
