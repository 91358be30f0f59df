#include "admin/account_update.hpp"

#include "admin/management.hpp"
#include "admin/secret_body.hpp"
#include "core/failure.hpp"
#include "core/helpers.hpp"

namespace keldmarch_mail::admin {
namespace {

constexpr std::size_t min_password_bytes = 8;
constexpr std::size_t max_password_bytes = 1024;

// The input checks in their order: the text of the first that fails.
std::optional<std::string_view> refusal(const UpdateAccountInput& input) {
    if (!safe_id(input.id)) return "Invalid account ID.";
    if (input.new_password && (input.new_password->size() < min_password_bytes ||
                               input.new_password->size() > max_password_bytes))
        return "New password must be between 8 and 1024 characters.";
    if (input.role && *input.role != "User" && *input.role != "Admin")
        return "Role must be User or Admin.";
    if (!input.enabled && !input.new_password && !input.role)
        return "Specify at least one account field to update.";
    return std::nullopt;
}

// Only the members asked for.
JsonObject account_patch(const UpdateAccountInput& input) {
    JsonObject patch;
    if (input.new_password) {
        JsonObject secret{{"@type", "Password"}, {"secret", input.new_password->view()}};
        patch["credentials"] = JsonObject{{"0", std::move(secret)}};
    }
    if (input.enabled) patch["enabled"] = *input.enabled;
    if (input.role) patch["roles"] = JsonObject{{"@type", *input.role}};
    return patch;
}

Task<Answer> update(const App& app, const UpdateAccountInput& input) {
    if (auto text = refusal(input)) co_return Failure{std::string(*text), 400}.answer();
    JsonObject update;
    update[input.id] = account_patch(input);
    Change change{.method = "x:Account/set",
                  .call_id = "upd_acc",
                  .arguments = JsonObject{{"update", std::move(update)}},
                  .kind = Change::Kind::update,
                  .id = input.id,
                  .refusal = "Stalwart denied account modification.",
                  .rejected = "account update rejected",
                  .event = "admin.account_update",
                  .detail = "updated account " + input.id};
    auto done = co_await send_change(app, std::move(change));
    if (!done) co_return done.error().answer();
    co_return Answer::json(JsonObject{{"id", input.id}, {"updated", true}});
}

}  // namespace

Task<Answer> update_account(tenant::Gateway&, Request& request) {
    auto input = secret_json_body<UpdateAccountInput>(
        request,
        fields(field("id", &UpdateAccountInput::id), field("enabled", &UpdateAccountInput::enabled),
               field("new_password", &UpdateAccountInput::new_password),
               field("role", &UpdateAccountInput::role)));
    if (!input) co_return std::move(input).error();
    const auto app = signed_in_app(request);  // kept alive for the whole request
    if (!app) co_return sign_in_refusal();
    auto answer = co_await update(*app, *input);
    co_return answer;
}

}  // namespace keldmarch_mail::admin
