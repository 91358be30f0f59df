// The account list (x:Account/query, x:Account/get and x:Sharing/get in one
// request) and account creation (x:Domain/get, then x:Account/set).
#include "admin/accounts.hpp"

#include <limits>

#include "admin/management.hpp"
#include "admin/secret_body.hpp"
#include "core/audit.hpp"
#include "core/failure.hpp"
#include "core/text.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail::admin {
namespace {

constexpr std::size_t max_username_bytes = 64;
constexpr std::size_t max_display_name_bytes = 120;
constexpr std::size_t min_password_bytes = 8;
constexpr std::size_t max_password_bytes = 1024;
constexpr std::uint64_t max_listed_accounts = 100;

constexpr std::string_view invalid_input =
    "Provide a valid username, role (User/Admin), and password of at least 8 characters.";

const Json* member(const Json& value, std::string_view name) {
    const auto* object = value.if_object();
    return object ? object->if_contains(name) : nullptr;
}

const JsonString* string_member(const Json& value, std::string_view name) {
    const auto* found = member(value, name);
    return found ? found->if_string() : nullptr;
}

Json member_or_null(const Json& value, std::string_view name) {
    const auto* found = member(value, name);
    return found ? *found : Json(nullptr);
}

std::string_view view(const JsonString& text) {
    return {text.data(), text.size()};
}

bool username_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
           c == '_';
}

// "directoryQueriesEnabled": the first sharing entry's boolean, else null.
Json directory_queries_enabled(const Json& response) {
    auto arguments = method(response, "sh", "x:Sharing/get");
    if (!arguments) return nullptr;
    const auto* list = member(**arguments, "list");
    const auto* entries = list ? list->if_array() : nullptr;
    if (!entries || entries->empty()) return nullptr;
    const auto* allowed = member(entries->front(), "allowDirectoryQueries");
    if (!allowed || !allowed->is_bool()) return nullptr;
    return allowed->get_bool();
}

JsonArray list_calls() {
    JsonObject get;
    get["#ids"] = ids_of("aq", "x:Account/query");
    return JsonArray{
        invocation("x:Account/query", JsonObject{{"limit", max_listed_accounts}}, "aq"),
        invocation("x:Account/get", std::move(get), "ag"),
        invocation("x:Sharing/get", JsonObject{}, "sh")};
}

Task<Outcome<Json>> accounts(const tenant::Gateway& state, const App& app) {
    auto session = co_await app.session();
    if (!session) co_return std::unexpected(Failure::backend(std::move(session.error())));
    auto response = co_await decided_request(
        *session, list_calls(), "aq",
        "Administrator privileges are required in Stalwart to manage accounts.");
    if (!response) co_return pass_up(response);
    auto got = method(*response, "ag", "x:Account/get");
    if (!got) co_return std::unexpected(Failure::backend(std::move(got.error())));

    JsonArray rows;
    if (const auto* list = member(**got, "list"); list && list->is_array())
        for (const auto& entry : list->get_array()) rows.emplace_back(account_row(entry));
    JsonArray audit;
    for (auto& record : tenant::recent_audit_events()) audit.emplace_back(std::move(record));

    JsonObject answer;
    answer["accounts"] = std::move(rows);
    answer["auditEvents"] = std::move(audit);
    answer["directoryQueriesEnabled"] = directory_queries_enabled(*response);
    answer["organizationDomain"] = state.org_domain ? Json(*state.org_domain) : Json(nullptr);
    co_return Json(std::move(answer));
}

// The checked creation request: what goes into the account object.
struct NewAccount {
    std::string name;
    std::string description;
    std::string role;
    std::optional<std::uint64_t> quota;  // bytes
};

// The input checks of account creation, in their order; nothing on the first
// that fails.
std::optional<NewAccount> checked(const CreateAccountInput& input) {
    auto name = normalized_username(input.username);
    if (!name) return std::nullopt;
    const std::string_view display_name = trim(input.display_name);
    if (display_name.size() > max_display_name_bytes || has_control_char(display_name))
        return std::nullopt;
    if (input.password.size() < min_password_bytes || input.password.size() > max_password_bytes)
        return std::nullopt;
    std::string role = input.role.empty() ? "User" : input.role;
    if (role != "User" && role != "Admin") return std::nullopt;
    NewAccount account;
    account.description = display_name.empty() ? *name : std::string(display_name);
    account.name = std::move(*name);
    account.role = std::move(role);
    if (input.quota_mb && *input.quota_mb != 0) account.quota = quota_bytes(*input.quota_mb);
    return account;
}

JsonObject account_object(const NewAccount& account, const Domain& domain,
                          const SecretString& password) {
    JsonObject secret{{"@type", "Password"}, {"secret", password.view()}};
    JsonObject object;
    object["@type"] = "User";
    object["credentials"] = JsonObject{{"0", std::move(secret)}};
    object["description"] = account.description;
    object["domainId"] = domain.id;
    object["name"] = account.name;
    if (account.quota) object["quota"] = *account.quota;
    object["roles"] = JsonObject{{"@type", account.role}};
    return object;
}

Task<Outcome<Json>> create(const tenant::Gateway& state, const App& app,
                           const CreateAccountInput& input) {
    auto account = checked(input);
    if (!account) co_return std::unexpected(Failure{std::string(invalid_input), 400});

    auto session = co_await app.session();
    if (!session) co_return std::unexpected(Failure::backend(std::move(session.error())));
    std::optional<std::string_view> org_domain;
    if (state.org_domain) org_domain = *state.org_domain;
    auto domain = co_await resolve_org_domain_id(*session, org_domain);
    if (!domain) co_return std::unexpected(Failure::backend(std::move(domain.error())));

    JsonObject create_arguments;
    create_arguments["create"] =
        JsonObject{{"new", account_object(*account, *domain, input.password)}};
    JsonArray calls{invocation("x:Account/set", std::move(create_arguments), "create_acc")};
    auto response = co_await decided_request(*session, std::move(calls), "create_acc",
                                             "Stalwart denied account creation for this session.");
    if (!response) co_return pass_up(response);
    auto arguments = method(*response, "create_acc", "x:Account/set");
    if (!arguments) co_return std::unexpected(Failure::backend(std::move(arguments.error())));

    const auto* created = member(**arguments, "created");
    const auto* entry = created ? member(*created, "new") : nullptr;
    const auto* id = entry ? string_member(*entry, "id") : nullptr;
    if (!id)
        co_return std::unexpected(
            Failure{"Account could not be created (username may already exist).", 409});

    const std::string email = account->name + "@" + domain->name;
    tenant::audit_event("admin.account_create", "ok",
                        "created " + email + " (" + account->role + ")");
    JsonObject answer;
    answer["created"] = true;
    answer["email"] = email;
    answer["id"] = *id;
    answer["role"] = account->role;
    co_return Json(std::move(answer));
}

auto create_fields() {
    return fields(field("username", &CreateAccountInput::username),
                  field("display_name", &CreateAccountInput::display_name, ""),
                  field("password", &CreateAccountInput::password),
                  field("role", &CreateAccountInput::role, ""),
                  field("quota_mb", &CreateAccountInput::quota_mb));
}

Answer answer_of(Outcome<Json> outcome) {
    if (!outcome) return outcome.error().answer();
    return Answer::json(*outcome);
}

}  // namespace

JsonObject account_row(const Json& entry) {
    const auto* description = string_member(entry, "description");
    const auto* enabled = member(entry, "enabled");
    const auto* type = string_member(entry, "@type");
    const auto* roles = member(entry, "roles");
    const JsonString* role = roles ? string_member(*roles, "@type") : nullptr;
    if (!role && roles) role = roles->if_string();

    JsonObject row;
    row["description"] = description ? *description : JsonString();
    row["enabled"] = enabled && enabled->is_bool() ? enabled->get_bool() : true;
    row["id"] = member_or_null(entry, "id");
    row["name"] = member_or_null(entry, "name");
    row["quota"] = member_or_null(entry, "quota");
    row["role"] = role ? *role : JsonString("User");
    row["type"] = type ? *type : JsonString("User");
    return row;
}

std::optional<std::string> normalized_username(std::string_view username) {
    std::string name = ascii_lower(trim(username));
    if (name.empty() || name.size() > max_username_bytes) return std::nullopt;
    if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos)
        return std::nullopt;
    for (const char c : name)
        if (!username_byte(c)) return std::nullopt;
    return name;
}

std::uint64_t quota_bytes(std::uint64_t quota_mb) {
    constexpr std::uint64_t mebibyte = 1'048'576;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    return quota_mb > most / mebibyte ? most : quota_mb * mebibyte;
}

Task<Result<Domain>> resolve_org_domain_id(const Session& session,
                                           std::optional<std::string_view> org_domain) {
    JsonArray calls{invocation("x:Domain/get", JsonObject{}, "d")};
    auto response = co_await management_request(session, std::move(calls));
    if (!response) co_return pass_up(response);
    if (auto refused = check_jmap_err(*response, "d"))
        co_return fail("Stalwart denied domain lookup (" + *refused + ")");
    auto arguments = method(*response, "d", "x:Domain/get");
    if (!arguments) co_return pass_up(arguments);
    const auto* list = member(**arguments, "list");
    if (!list || !list->is_array()) co_return fail("no domains returned");

    const Json* chosen = nullptr;
    if (org_domain) {
        for (const auto& entry : list->get_array()) {
            const auto* name = string_member(entry, "name");
            if (name && iequals(view(*name), *org_domain)) {
                chosen = &entry;
                break;
            }
        }
        if (!chosen) co_return fail("organization domain not found in Stalwart");
    } else {
        if (list->get_array().empty()) co_return fail("no domain configured in Stalwart");
        chosen = &list->get_array().front();
    }
    auto id = str_key(*chosen, "id");
    if (!id) co_return pass_up(id);
    auto name = str_key(*chosen, "name");
    if (!name) co_return pass_up(name);
    co_return Domain{std::string(*id), std::string(*name)};
}

Task<Answer> list_accounts(tenant::Gateway& state, Request& request) {
    const auto app = signed_in_app(request);  // kept alive for the whole request
    if (!app) co_return sign_in_refusal();
    auto outcome = co_await accounts(state, *app);
    co_return answer_of(std::move(outcome));
}

Task<Answer> create_account(tenant::Gateway& state, Request& request) {
    auto input = secret_json_body<CreateAccountInput>(request, create_fields());
    if (!input) co_return std::move(input).error();
    const auto app = signed_in_app(request);
    if (!app) co_return sign_in_refusal();
    auto outcome = co_await create(state, *app, *input);
    co_return answer_of(std::move(outcome));
}

}  // namespace keldmarch_mail::admin
