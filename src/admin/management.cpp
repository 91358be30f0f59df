#include "admin/management.hpp"

#include "core/audit.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail::admin {
namespace {

const JsonObject* member_object(const Json& value, std::string_view name) {
    const auto* object = value.if_object();
    const auto* member = object ? object->if_contains(name) : nullptr;
    return member ? member->if_object() : nullptr;
}

const JsonArray* member_array(const Json& value, std::string_view name) {
    const auto* object = value.if_object();
    const auto* member = object ? object->if_contains(name) : nullptr;
    return member ? member->if_array() : nullptr;
}

// "notUpdated" / "notDestroyed" counts only as an object with an entry.
bool lists_failures(const Json& arguments, std::string_view name) {
    const auto* failures = member_object(arguments, name);
    return failures && !failures->empty();
}

bool confirms(const Json& arguments, Change::Kind kind, std::string_view id) {
    if (kind == Change::Kind::update) {
        const auto* updated = member_object(arguments, "updated");
        return updated && updated->contains(id);
    }
    const auto* destroyed = member_array(arguments, "destroyed");
    if (!destroyed) return false;
    for (const auto& element : *destroyed)
        if (const auto* text = element.if_string(); text && *text == id) return true;
    return false;
}

}  // namespace

std::vector<std::string> management_using() {
    return {"urn:ietf:params:jmap:core", std::string(management_capability)};
}

JsonArray invocation(std::string_view name, JsonObject arguments, std::string_view call_id) {
    return JsonArray{name, std::move(arguments), call_id};
}

JsonObject ids_of(std::string_view call_id, std::string_view method) {
    return JsonObject{{"name", method}, {"path", "/ids"}, {"resultOf", call_id}};
}

Task<Result<Json>> management_request(const Session& session, JsonArray calls) {
    auto response = co_await session.call_using(management_using(), Json(std::move(calls)));
    co_return response;
}

Task<Outcome<Json>> decided_request(const Session& session, JsonArray calls,
                                    std::string_view decisive, std::string_view refusal) {
    auto response = co_await management_request(session, std::move(calls));
    if (!response) co_return std::unexpected(Failure::backend(std::move(response.error())));
    // The server's own words are for nobody here: a refusal has one fixed text.
    if (check_jmap_err(*response, decisive))
        co_return std::unexpected(Failure{std::string(refusal), 403});
    co_return std::move(*response);
}

const Json* error_response(const Json& response, std::string_view call_id) {
    const auto* responses = member_array(response, "methodResponses");
    if (!responses) return nullptr;
    for (const auto& element : *responses) {
        const auto* entry = element.if_array();
        if (!entry || entry->size() < 3) continue;
        const auto* id = (*entry)[2].if_string();
        if (!id || *id != call_id) continue;
        // The first response with the call id decides.
        const auto* name = (*entry)[0].if_string();
        return name && *name == "error" ? &(*entry)[1] : nullptr;
    }
    return nullptr;
}

std::optional<std::string> check_jmap_err(const Json& response, std::string_view call_id) {
    const Json* error = error_response(response, call_id);
    if (!error) return std::nullopt;
    const auto* arguments = error->if_object();
    const Json* type = arguments ? arguments->if_contains("type") : nullptr;
    const Json* description = arguments ? arguments->if_contains("description") : nullptr;
    std::string text = type && type->is_string() ? std::string(type->get_string()) : "error";
    if (description && description->is_string() && !description->get_string().empty())
        text += ": " + std::string(description->get_string());
    return text;
}

Result<void> confirm_change(const Json& arguments, Change::Kind kind, std::string_view id,
                            std::string_view rejected) {
    const std::string_view failures = kind == Change::Kind::update ? "notUpdated" : "notDestroyed";
    if (lists_failures(arguments, failures)) return fail(std::string(rejected));
    if (!confirms(arguments, kind, id)) return fail(std::string(rejected) + " (not confirmed)");
    return {};
}

Task<Outcome<void>> send_change(const App& app, Change change) {
    auto session = co_await app.session();
    if (!session) co_return std::unexpected(Failure::backend(std::move(session.error())));
    JsonArray calls{invocation(change.method, std::move(change.arguments), change.call_id)};
    auto response =
        co_await decided_request(*session, std::move(calls), change.call_id, change.refusal);
    if (!response) co_return pass_up(response);
    auto arguments = method(*response, change.call_id, change.method);
    if (!arguments) co_return std::unexpected(Failure::backend(std::move(arguments.error())));
    if (auto confirmed = confirm_change(**arguments, change.kind, change.id, change.rejected);
        !confirmed)
        co_return std::unexpected(Failure::backend(std::move(confirmed.error())));
    tenant::audit_event(change.event, "ok", change.detail);
    co_return Outcome<void>{};
}

std::shared_ptr<const App> signed_in_app(const Request& request) {
    return request.auth ? request.auth->app : nullptr;
}

Answer sign_in_refusal() {
    return Failure{"Sign in to your organization.", 401}.answer();
}

}  // namespace keldmarch_mail::admin
