// Fetching the JMAP session resource and sending API requests.
#include "core/jmap/app.hpp"

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>

#include "core/text.hpp"
#include "core/url.hpp"

namespace keldmarch_mail {
namespace {

constexpr std::string_view mail_capability = "urn:ietf:params:jmap:mail";

// The one Mailbox/get call of `Session::roles` (call id "m").
Json roles_call(std::string_view account_id) {
    JsonArray properties{"id",        "name",         "parentId",   "role",
                         "sortOrder", "unreadEmails", "totalEmails"};
    JsonObject arguments;
    arguments["accountId"] = account_id;
    arguments["properties"] = std::move(properties);
    return JsonArray{JsonArray{"Mailbox/get", std::move(arguments), "m"}};
}

// The session resource's validation, in the order whose first failure is
// reported.
Result<Session> validate_session(const App& app, const Json& doc) {
    const auto& session_url = app.session_url;

    auto api_text = str_key(doc, "apiUrl");
    if (!api_text) return pass_up(api_text);
    auto api = resolve_reference(session_url, *api_text);
    if (!api) return pass_up(api);
    if (!same_origin(*api, session_url) || has_credentials(*api))
        return std::unexpected(Error("unexpected JMAP API origin"));

    Session session;
    session.api_url = std::move(*api);

    const auto* object = doc.if_object();
    const auto* primary = object ? object->if_contains("primaryAccounts") : nullptr;
    const auto* primary_object = primary ? primary->if_object() : nullptr;
    const auto* mail = primary_object ? primary_object->if_contains(mail_capability) : nullptr;
    if (!mail || !mail->is_string()) return std::unexpected(Error("missing mail account"));
    session.account_id = std::string(mail->get_string());
    for (const auto& member : *primary_object)
        if (const auto* id = member.value().if_string())
            session.primary_accounts.emplace(std::string(member.key()), std::string(*id));

    if (const auto* caps = object->if_contains("capabilities"); caps && caps->is_object()) {
        for (const auto& member : caps->get_object())
            session.capabilities.emplace_back(member.key());
        std::ranges::sort(session.capabilities);
    }

    const auto* upload = object->if_contains("uploadUrl");
    if (!upload || !upload->is_string())
        return std::unexpected(Error("mail server does not advertise an upload endpoint"));
    // The account id goes in exactly as received; the URL parser then judges
    // the result.
    std::string upload_text(upload->get_string());
    upload_text = replace_all(upload_text, "{accountId}", session.account_id);
    auto upload_url = resolve_reference(session_url, upload_text);
    if (!upload_url) return pass_up(upload_url);
    if (!same_origin(*upload_url, session_url))
        return std::unexpected(Error("unexpected upload origin"));
    session.upload_url = std::move(*upload_url);

    if (const auto* download = object->if_contains("downloadUrl");
        download && download->is_string())
        session.download_template = std::string(download->get_string());
    if (const auto* username = object->if_contains("username"); username && username->is_string())
        session.username = std::string(username->get_string());
    session.app = &app;
    return session;
}

}  // namespace

Result<Json> parse_upstream_json(std::string_view text) {
    // The document is built in an arena of its own: its many small strings,
    // objects and arrays cost a pointer bump each, and it goes in one piece
    // when the last value that came from it does.
    auto arena = boost::json::make_shared_resource<boost::json::monotonic_resource>(
        text.size() + text.size() / 2 + 1024);
    return parse_json(text, std::move(arena));
}

Result<void> check_api_answer(const Json& answer) {
    const auto* object = answer.if_object();
    const auto* responses = object ? object->if_contains("methodResponses") : nullptr;
    if (!responses || !responses->is_array()) return fail("invalid JMAP response");
    return {};
}

Task<Result<std::string>> App::exchange_body(UpstreamRequest request) const {
    credential.apply(request, login_address);
    std::string url = request.url;
    auto response = co_await http_client->send(std::move(request));
    if (!response) co_return pass_up(response);
    if (auto error = status_error(response->status, url))
        co_return std::unexpected(std::move(*error));
    co_return std::move(response->body);
}

Task<Result<Json>> App::exchange_json(UpstreamRequest request) const {
    auto body = co_await exchange_body(std::move(request));
    if (!body) co_return pass_up(body);
    co_return parse_upstream_json(*body);
}

Task<Result<Session>> App::session() const {
    UpstreamRequest request;
    request.method = "GET";
    request.url = std::string(session_url.buffer());
    auto document = co_await exchange_json(std::move(request));
    if (!document) co_return pass_up(document);
    co_return validate_session(*this, *document);
}

namespace {

// The API request of `call_using`: the method calls with their "using" list.
// The calls may carry a password (an account created, a password reset).
// The envelope takes them on their own storage, so they are moved and not
// copied; its text is written into a buffer of its exact size, so no copy is
// left in a buffer given up as it grew; and its strings are overwritten
// before they are freed. (The upstream client wipes the body.)
UpstreamRequest api_request(const Session& session, std::vector<std::string> capabilities,
                            Json method_calls) {
    const auto storage = method_calls.storage();
    JsonArray using_array(storage);
    for (auto& name : capabilities) using_array.emplace_back(JsonString(name));
    Json envelope = JsonObject(storage);
    envelope.get_object()["methodCalls"] = std::move(method_calls);
    envelope.get_object()["using"] = std::move(using_array);

    UpstreamRequest request;
    request.method = "POST";
    request.url = std::string(session.api_url.buffer());
    request.headers.emplace_back("Content-Type", "application/json");
    request.body.reserve(json_text_size(envelope));
    write_json(envelope, request.body);
    wipe_strings(envelope);
    return request;
}

std::vector<std::string> mail_using(bool submission) {
    std::vector<std::string> using_list{"urn:ietf:params:jmap:core", std::string(mail_capability)};
    if (submission) using_list.emplace_back("urn:ietf:params:jmap:submission");
    return using_list;
}

}  // namespace

Task<Result<Json>> Session::call(Json method_calls, bool submission) const {
    auto capabilities = mail_using(submission);
    auto answer = co_await call_using(std::move(capabilities), std::move(method_calls));
    co_return answer;
}

Task<Result<std::string>> Session::call_body(Json method_calls, bool submission) const {
    auto request = api_request(*this, mail_using(submission), std::move(method_calls));
    auto body = co_await app->exchange_body(std::move(request));
    co_return body;
}

Task<Result<Json>> Session::call_using(std::vector<std::string> capabilities,
                                       Json method_calls) const {
    auto request = api_request(*this, std::move(capabilities), std::move(method_calls));
    auto answer = co_await app->exchange_json(std::move(request));
    if (!answer) co_return pass_up(answer);
    if (auto checked = check_api_answer(*answer); !checked) co_return pass_up(checked);
    co_return std::move(*answer);
}

Task<Result<Json>> Session::roles() const {
    auto answer = co_await call(roles_call(account_id), false);
    co_return answer;
}

}  // namespace keldmarch_mail
