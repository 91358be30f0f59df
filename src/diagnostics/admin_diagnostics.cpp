/*
 * Sends one fixed batch of management probes as the signed-in user and folds the answers, with the
 * gateway's own settings, into a single JSON object. probe_calls gives its calls short ids, and
 * management_posture finds the answers again by id and method name, so the two have to change in
 * step. The helpers between them turn a refused or missing answer into null or an empty list,
 * which lets one refused probe leave the rest of the snapshot intact. The gateway half is built
 * before the probes are sent and does not depend on them.
 */
#include "diagnostics/admin_diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "admin/management.hpp"
#include "core/failure.hpp"
#include "core/text.hpp"
#include "diagnostics/members.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail::diagnostics {
namespace {

constexpr std::string_view probe_failed =
    "Management probe could not be executed with the current user-delegated token.";

// "scheme://host[:port]", the port only when it is not the scheme's default.
std::string origin_of(const boost::urls::url_view_base& url) {
    // Scheme and host are lowered because both are case-insensitive in a URL, and the port test
    // below compares against lower-case names.
    const std::string scheme = ascii_lower(url.scheme());
    std::string origin = scheme + "://" + ascii_lower(url.encoded_host());
    // A URL may end its host with a colon and no digits. It then has a port that is empty and
    // whose number reads as 0, so without the second test ":0" would be appended.
    if (url.has_port() && !url.port().empty()) {
        const auto port = url.port_number();
        // The default depends on the scheme: 443 is dropped after https but kept after http, and
        // 8443 is kept after either.
        const bool fallback =
            (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
        if (!fallback) origin += ":" + std::to_string(port);
    }
    return origin;
}

// The limits cap what is listed, not what is counted: "calculateTotal" asks for the full number,
// so 300 queued messages can be reported as 300 while at most 25 are shown. The domain and
// signature queries ask for no total, as the snapshot shows just their lists.
JsonArray probe_calls() {
    using admin::ids_of;
    using admin::invocation;
    // A "#ids" reference takes its ids from an earlier result in the same request, so a query has
    // to stand before the get that names its call id.
    return JsonArray{
        invocation("x:Domain/query", JsonObject{{"limit", 50}}, "dq"),
        invocation("x:Domain/get",
                   JsonObject{{"#ids", ids_of("dq", "x:Domain/query")},
                              {"properties", JsonArray{"id", "name", "description"}}},
                   "dg"),
        invocation("x:QueuedMessage/query", JsonObject{{"calculateTotal", true}, {"limit", 25}},
                   "qq"),
        invocation("x:QueuedMessage/get",
                   JsonObject{{"#ids", ids_of("qq", "x:QueuedMessage/query")},
                              {"properties", JsonArray{"id", "createdAt", "nextRetry", "returnPath",
                                                       "recipients", "size", "priority"}}},
                   "qg"),
        invocation("x:Account/query", JsonObject{{"calculateTotal", true}, {"limit", 50}}, "aq"),
        invocation("x:DkimSignature/query", JsonObject{{"limit", 25}}, "kq"),
        invocation("x:DkimSignature/get",
                   JsonObject{{"#ids", ids_of("kq", "x:DkimSignature/query")},
                              {"properties", JsonArray{"id", "domain", "selector", "algorithm"}}},
                   "kg"),
        invocation("x:Certificate/query", JsonObject{{"calculateTotal", true}, {"limit", 50}},
                   "cq"),
        invocation("x:OAuthClient/query", JsonObject{{"calculateTotal", true}, {"limit", 50}},
                   "oq")};
}

// A count the mail server reports: a non-negative whole number.
std::optional<std::uint64_t> whole_number(const Json& value) {
    // Small integers are usually held as signed values even when they are not negative, so both
    // integer kinds are tried. A 12.0 is held as a double and still counts as 12; 12.5, -1 and the
    // text "12" do not count.
    if (const auto* u = value.if_uint64()) return *u;
    if (const auto* i = value.if_int64()) {
        if (*i >= 0) return static_cast<std::uint64_t>(*i);
        return std::nullopt;
    }
    // The range is tested before the cast because converting a double that does not fit the
    // integer type is undefined. The bound is strict, since 2^64 itself no longer fits, and a NaN
    // fails the first comparison.
    if (const auto* d = value.if_double()) {
        // Below 2^64 and without a fraction.
        if (*d >= 0 && *d < 18446744073709551616.0 && std::floor(*d) == *d)
            return static_cast<std::uint64_t>(*d);
    }
    return std::nullopt;
}

// The total of a query probe: its "total", else the number of its "ids";
// null when the probe was refused or answered neither.
Json total(const Json& response, std::string_view call_id, std::string_view name) {
    auto arguments = method(response, call_id, name);
    if (!arguments) return nullptr;
    // A "total" that is not a whole number, such as -1, falls through to the ids instead of giving
    // null.
    if (const auto* given = member(**arguments, "total"))
        if (const auto counted = whole_number(*given)) return *counted;
    // The ids are cut at the query's limit, so this count is a lower bound: with a limit of 50, a
    // result of 50 may stand for more.
    if (const auto* ids = array_member(**arguments, "ids")) return ids->size();
    return nullptr;
}

// The "list" of a get probe; empty when the probe was refused or gave none.
const JsonArray& listed(const Json& response, std::string_view call_id, std::string_view name) {
    // The result is a reference, so the empty list has to outlive the call, which the static
    // ensures. Any other result points into `response`, which must stay alive and unchanged while
    // it is read.
    static const JsonArray none;
    auto arguments = method(response, call_id, name);
    if (!arguments) return none;
    const auto* list = array_member(**arguments, "list");
    return list ? *list : none;
}

// Each element reduced to the named members, copied as they are.
JsonArray rows(const JsonArray& list, std::initializer_list<std::string_view> names) {
    JsonArray out;
    out.reserve(list.size());
    for (const auto& element : list) {
        JsonObject row;
        // Absent members become null, so the rows all have the same names. An element that is no
        // object gives a row of nulls and is not dropped, which keeps the output as long as the
        // input.
        for (const auto name : names) row[name] = copied(element, name);
        out.emplace_back(std::move(row));
    }
    return out;
}

// The recipients may come as an object with one member per recipient or as an array; either way
// the number of entries is the count, and any other type counts as 0.
std::uint64_t recipient_count(const Json& message) {
    const auto* recipients = member(message, "recipients");
    if (!recipients) return 0;
    if (const auto* object = recipients->if_object()) return object->size();
    if (const auto* array = recipients->if_array()) return array->size();
    return 0;
}

// rows gives one row per element in the same order, so index i means the same message in both
// lists. The recipients are reduced to their number and are not copied into the row.
JsonArray queue_rows(const JsonArray& list) {
    JsonArray out = rows(list, {"createdAt", "id", "nextRetry", "priority", "returnPath", "size"});
    for (std::size_t i = 0; i < list.size(); ++i)
        out[i].as_object()["recipientCount"] = recipient_count(list[i]);
    return out;
}

// The server's own description is preferred. Without one, the text blames missing permission
// whatever the error type is, and the type in parentheses is the one specific detail left.
std::string refusal(const JmapErrorKind& error) {
    if (!error.description.empty())
        return "Stalwart denied management query (" + error.type + "): " + error.description;
    return "Delegated session lacks Stalwart administrative permission (" + error.type +
           "). Standard mail tokens only carry mail scope.";
}

}  // namespace

std::optional<JmapErrorKind> jmap_error_kind(const Json& response, std::string_view call_id) {
    const Json* error = admin::error_response(response, call_id);
    if (!error) return std::nullopt;
    // Both texts are copied into the result, so it stays valid after the response is gone.
    const auto type = text_member(*error, "type");
    const auto description = text_member(*error, "description");
    return JmapErrorKind{type ? std::string(*type) : std::string("error"),
                         description ? std::string(*description) : std::string()};
}

JsonObject gateway_posture(tenant::Gateway& state, const Session& session) {
    JsonArray capabilities;
    for (const auto& name : session.capabilities) capabilities.emplace_back(name);
    // One "*" anywhere among the rules is enough. A list holding just "*@domain" rules still
    // counts as restricted, and "allowedRecipientsCount" below counts rules, not the addresses
    // they cover.
    const bool everyone = std::ranges::find(state.allowed_to, "*") != state.allowed_to.end();
    JsonObject posture;
    posture["activeSessions"] = state.active_session_count();
    posture["allowAttachmentDownloads"] = state.allow_attachment_downloads;
    posture["allowedRecipientsCount"] = state.allowed_to.size();
    posture["attachmentLimits"] =
        JsonObject{{"maxCount", state.limits.max_attachments},
                   {"maxEachBytes", state.limits.max_attachment_bytes},
                   {"maxTotalBytes", state.limits.max_total_attachment_bytes}};
    // The path and any user information in the JMAP URL are left out.
    posture["jmapOrigin"] = origin_of(state.jmap_url);
    posture["maxSessions"] = tenant::Gateway::max_sessions;
    // The page's sign-in mode: single sign-on, password sign-in, fixed mailbox.
    posture["mode"] = state.flow ? "oauth" : state.org_domain ? "yes" : "no";
    posture["oauthScopes"] = state.flow ? Json(state.flow->scope) : Json(nullptr);
    posture["organizationDomain"] = state.org_domain ? Json(*state.org_domain) : Json(nullptr);
    posture["organizationName"] = state.org_name;
    posture["publicOrigin"] = state.public_origin;
    posture["sendingPolicy"] = everyone ? "all-external-permitted" : "restricted-allowlist";
    posture["sessionCapabilities"] = std::move(capabilities);
    posture["sessionTimeoutMinutes"] = state.session_timeout / 60;
    return posture;
}

JsonObject management_posture(const Json& response) {
    const auto domains = jmap_error_kind(response, "dq");
    const auto queue = jmap_error_kind(response, "qq");
    const auto accounts = jmap_error_kind(response, "aq");
    // One of the three queries getting through is enough to go on. jmap_error_kind gives nothing
    // for a missing answer as well as for a good one, so just an explicit error counts as a
    // refusal here.
    if (domains && queue && accounts)
        return JsonObject{{"authorized", false}, {"reason", refusal(*domains)}};

    // The queue total is the one count that becomes 0 when it is unknown; the other totals stay
    // null.
    Json queue_total = total(response, "qq", "x:QueuedMessage/query");
    if (queue_total.is_null()) queue_total = 0;
    JsonObject posture;
    posture["accountsTotal"] = total(response, "aq", "x:Account/query");
    posture["authorized"] = true;
    posture["certificatesTotal"] = total(response, "cq", "x:Certificate/query");
    posture["dkimSignatures"] = rows(listed(response, "kg", "x:DkimSignature/get"),
                                     {"algorithm", "domain", "id", "selector"});
    posture["domains"] =
        rows(listed(response, "dg", "x:Domain/get"), {"description", "id", "name"});
    posture["oauthClientsTotal"] = total(response, "oq", "x:OAuthClient/query");
    // The three values hold errors, so the negation reads as "not refused".
    posture["permissions"] =
        JsonObject{{"accounts", !accounts}, {"domains", !domains}, {"queue", !queue}};
    posture["queue"] =
        JsonObject{{"messages", queue_rows(listed(response, "qg", "x:QueuedMessage/get"))},
                   {"total", std::move(queue_total)}};
    return posture;
}

Task<Answer> admin_diagnostics(tenant::Gateway& state, Request& request) {
    // Held for the whole request: the App lives as long as this reference.
    const auto app = admin::signed_in_app(request);
    if (!app) co_return admin::sign_in_refusal();
    // The gateway part lists the session's capabilities, so without a session neither half can be
    // built and the request ends here.
    auto session = co_await app->session();
    if (!session) co_return Failure::backend(std::move(session.error())).answer();
    JsonObject gateway = gateway_posture(state, *session);

    // A failed probe is part of the snapshot, not a mail-server failure of
    // the request: nothing is audited for it.
    auto response = co_await admin::management_request(*session, probe_calls());
    JsonObject management = response ? management_posture(*response)
                                     : JsonObject{{"authorized", false}, {"reason", probe_failed}};
    co_return Answer::json(
        JsonObject{{"admin", std::move(management)}, {"gateway", std::move(gateway)}});
}

}  // namespace keldmarch_mail::diagnostics
