#include "admin/directory_policy.hpp"

#include "admin/management.hpp"
#include "core/failure.hpp"
#include "core/http/json_body.hpp"

namespace keldmarch_mail::admin {
namespace {

constexpr std::string_view singleton = "singleton";

Task<Answer> switch_policy(const App& app, bool allow) {
    JsonObject update;
    update[singleton] = JsonObject{{"allowDirectoryQueries", allow}};
    Change change{.method = "x:Sharing/set",
                  .call_id = "sh_upd",
                  .arguments = JsonObject{{"update", std::move(update)}},
                  .kind = Change::Kind::update,
                  .id = singleton,
                  .refusal = "Stalwart denied directory policy update.",
                  .rejected = "directory policy update rejected",
                  .event = "admin.directory_policy",
                  .detail = std::string("allowDirectoryQueries=") + (allow ? "true" : "false")};
    auto done = co_await send_change(app, std::move(change));
    if (!done) co_return done.error().answer();
    co_return Answer::json(JsonObject{{"allowDirectoryQueries", allow}, {"updated", true}});
}

}  // namespace

Task<Answer> set_directory_policy(tenant::Gateway&, Request& request) {
    auto input = json_body<DirectoryToggleInput>(
        request,
        fields(field("allow_directory_queries", &DirectoryToggleInput::allow_directory_queries)));
    if (!input) co_return std::move(input).error();
    const auto app = signed_in_app(request);  // kept alive for the whole request
    if (!app) co_return sign_in_refusal();
    auto answer = co_await switch_policy(*app, input->allow_directory_queries);
    co_return answer;
}

}  // namespace keldmarch_mail::admin
