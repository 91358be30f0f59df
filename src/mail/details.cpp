// The message details handler: one Email/get of the headers, then the thread
// through Thread/get and Email/get in one exchange.
#include "mail/details.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/failure.hpp"
#include "core/helpers.hpp"
#include "core/http/message.hpp"
#include "core/http/query.hpp"
#include "core/jmap/app.hpp"
#include "core/json_lookup.hpp"
#include "core/text.hpp"
#include "sanitize/auth_verdicts.hpp"
#include "sanitize/email_sanitizer.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail {
namespace {

// These strings serve twice, as the property requested in `headers_call` and as the member name
// looked up in `security`, so both must use the same constant. In JMAP, ":asText" asks for the
// decoded text and ":all" for an array of every occurrence.
constexpr std::string_view authentication_results = "header:Authentication-Results:asText:all";
constexpr std::string_view arc_authentication_results =
    "header:ARC-Authentication-Results:asText:all";
constexpr std::string_view received_spf = "header:Received-SPF:asText:all";
constexpr std::string_view dkim_signature = "header:DKIM-Signature:asText:all";
// Without ":all" the server gives one text or null, which `header_values` handles in its
// single-text branch.
constexpr std::string_view return_path = "header:Return-Path:asText";
constexpr std::string_view received = "header:Received:asText:all";

// A member as the server gave it, null when absent.
Json member_or_null(const Json& value, std::string_view name) {
    const auto* found = member(value, name);
    return found ? *found : Json(nullptr);
}

JsonArray to_json(const std::vector<std::string>& texts) {
    JsonArray out;
    for (const auto& text : texts) out.emplace_back(text);
    return out;
}

// The "eg" call: the message's identity and the headers that the reader shows.
Json headers_call(std::string_view account_id, std::string_view id) {
    JsonObject arguments;
    arguments["accountId"] = account_id;
    arguments["ids"] = JsonArray{id};
    // The raw "headers" list is requested beside the parsed properties because `header_values`
    // falls back to it when a property yields nothing.
    arguments["properties"] = JsonArray{"id",
                                        "threadId",
                                        "messageId",
                                        "inReplyTo",
                                        "references",
                                        "headers",
                                        authentication_results,
                                        arc_authentication_results,
                                        received_spf,
                                        dkim_signature,
                                        return_path,
                                        received};
    return JsonArray{JsonArray{"Email/get", std::move(arguments), "eg"}};
}

// Thread/get ("tg") and the Email/get of its members ("teg") in one request.
Json thread_calls(std::string_view account_id, std::string_view thread_id) {
    JsonObject thread;
    thread["accountId"] = account_id;
    thread["ids"] = JsonArray{thread_id};
    JsonObject emails;
    emails["accountId"] = account_id;
    // A JMAP result reference: the server fills in the ids from the answer of the call "tg", which
    // saves a round trip. "resultOf" and "name" must match the id and method of the first call,
    // and that call must come first.
    emails["#ids"] =
        JsonObject{{"resultOf", "tg"}, {"name", "Thread/get"}, {"path", "/list/*/emailIds"}};
    emails["properties"] =
        JsonArray{"id",         "threadId",  "mailboxIds",    "from",       "to",
                  "cc",         "bcc",       "subject",       "receivedAt", "preview",
                  "messageId",  "inReplyTo", "references",    "textBody",   "htmlBody",
                  "bodyValues", "keywords",  "hasAttachment", "attachments"};
    emails["fetchAllBodyValues"] = true;
    // The server cuts a longer body value at this many bytes, which bounds the answer for a long
    // thread.
    emails["maxBodyValueBytes"] = 32768;
    return JsonArray{JsonArray{"Thread/get", std::move(thread), "tg"},
                     JsonArray{"Email/get", std::move(emails), "teg"}};
}

std::string_view received_at(const Json& email) {
    // A missing or non-text time gives an empty view, which sorts before any real time. The view
    // points into `email` and must not outlive it.
    const auto* at = member(email, "receivedAt");
    const auto* text = at ? at->if_string() : nullptr;
    return text ? view(*text) : std::string_view();
}

// The thread's members, oldest first. A mail server may name one thread
// twice in its Thread/get answer (Cyrus does), which resolves the reference
// to repeated Email ids; each message is listed once, at its first place.
JsonArray ordered_thread(const JsonArray& list) {
    JsonArray members;
    std::unordered_set<std::string> seen;
    for (const auto& email : list) {
        const auto* id = member(email, "id");
        // `second` is false when the id was already in the set, so the repeat is skipped: ids A,
        // B, A leave A, B. An item without a text id cannot be compared and is kept.
        if (id && id->is_string() && !seen.emplace(view(id->get_string())).second) continue;
        // Sanitizing happens before the item enters the result, so no raw item reaches the answer.
        // The sort below reads "receivedAt" from the sanitized item. Texts such as
        // "2024-05-01T09:00:00Z" and "2024-05-01T10:00:00Z" compare in time order, and the stable
        // sort leaves equal times in the server's order.
        members.push_back(sanitize_email_item(email));
    }
    // std::string_view compares bytes as unsigned values, a prefix first.
    std::stable_sort(members.begin(), members.end(),
                     [](const Json& a, const Json& b) { return received_at(a) < received_at(b); });
    return members;
}

// The thread of the message, or [] when its request or its "teg" answer
// cannot be used: the details are still worth showing without it.
Task<JsonArray> fetch_thread(const Session& session, std::string_view thread_id) {
    Json calls = thread_calls(session.account_id, thread_id);
    auto response = co_await session.call(std::move(calls), false);
    // The error is dropped here on purpose of the contract above: the caller sees an empty thread
    // and cannot tell it from a failed request.
    if (!response) co_return JsonArray{};
    auto arguments = method(*response, "teg", "Email/get");
    if (!arguments) co_return JsonArray{};
    const auto* list = member(**arguments, "list");
    if (!list || !list->is_array()) co_return JsonArray{};
    co_return ordered_thread(list->get_array());
}

JsonObject security(const Json& message) {
    const auto auth = header_values(message, authentication_results, "Authentication-Results");
    const auto arc =
        header_values(message, arc_authentication_results, "ARC-Authentication-Results");
    const auto spf = header_values(message, received_spf, "Received-SPF");
    const auto dkim = header_values(message, dkim_signature, "DKIM-Signature");
    const auto hops = header_values(message, received, "Received");
    const auto path = header_values(message, return_path, "Return-Path");

    // One text is judged: the first Authentication-Results value, or the first ARC value when
    // there is none of the former. With two Authentication-Results values and one ARC value, the
    // verdicts come from the first of the two, while all three still appear in the lists below.
    // With neither header the parser gets an empty text.
    const std::string_view verdict_text = !auth.empty()  ? std::string_view(auth.front())
                                          : !arc.empty() ? std::string_view(arc.front())
                                                         : std::string_view();
    JsonObject out;
    out["arcAuthenticationResults"] = to_json(arc);
    out["authenticationResults"] = to_json(auth);
    // The signatures are reported as a number, not as their contents.
    out["dkimSignaturesCount"] = static_cast<std::uint64_t>(dkim.size());
    out["receivedHops"] = to_json(hops);
    out["receivedSpf"] = to_json(spf);
    // An absent Return-Path becomes an empty text, so the member is a string in either case.
    out["returnPath"] = path.empty() ? std::string() : path.front();
    out["verdicts"] = sanitize::parse_auth_verdicts(verdict_text);
    return out;
}

Task<Answer> details(const App& app, const DetailsQuery& query) {
    // The id comes from the query string, so its form is checked before a session is opened or the
    // id is placed in a call.
    if (!safe_id(query.id)) co_return Failure{"Invalid message ID.", 400}.answer();

    auto session = co_await app.session();
    if (!session) co_return Failure::backend(std::move(session.error())).answer();
    Json calls = headers_call(session->account_id, query.id);
    auto response = co_await session->call(std::move(calls), false);
    // Unlike the thread, the message itself is essential: a failed request, a failed method or a
    // missing list ends the request with a backend failure.
    if (!response) co_return Failure::backend(std::move(response.error())).answer();
    auto arguments = method(*response, "eg", "Email/get");
    if (!arguments) co_return Failure::backend(std::move(arguments.error())).answer();
    const auto* list = member(**arguments, "list");
    if (!list || !list->is_array()) co_return Failure::backend(Error("missing list")).answer();
    // JMAP reports an unknown id outside "list", so an empty list is the normal sign of a message
    // that does not exist.
    if (list->get_array().empty()) co_return Failure{"Message not found.", 404}.answer();
    // Refers into `response`, which must therefore stay alive and unchanged until the answer is
    // built.
    const Json& message = list->get_array().front();

    JsonObject answer;
    answer["id"] = member_or_null(message, "id");
    answer["threadId"] = member_or_null(message, "threadId");
    answer["security"] = security(message);
    JsonArray thread;
    // Without a non-empty text as thread id no second request is made and "thread" stays [].
    if (const auto* thread_id = member(message, "threadId");
        thread_id && thread_id->is_string() && !thread_id->get_string().empty()) {
        // A view into `response`; it remains valid across the await because both live in this
        // coroutine's frame.
        const std::string_view id = view(thread_id->get_string());
        thread = co_await fetch_thread(*session, id);
    }
    answer["thread"] = std::move(thread);
    co_return Answer::json(answer);
}

}  // namespace

std::vector<std::string> header_values(const Json& message, std::string_view property,
                                       std::string_view header_name) {
    std::vector<std::string> out;
    const auto* value = member(message, property);
    if (const auto* array = value ? value->if_array() : nullptr) {
        for (const auto& element : *array) {
            const auto* text = element.if_string();
            if (!text) continue;
            if (auto trimmed = trim(view(*text)); !trimmed.empty()) out.emplace_back(trimmed);
        }
        // An array of nothing but blanks or non-texts does not count as an answer, and control
        // goes on to the raw headers. `out` is still empty then, so the two sources never mix.
        if (!out.empty()) return out;
    } else if (const auto* text = value ? value->if_string() : nullptr) {
        if (auto trimmed = trim(view(*text)); !trimmed.empty()) return {std::string(trimmed)};
    }
    const auto* raw = member(message, "headers");
    const auto* entries = raw ? raw->if_array() : nullptr;
    if (!entries) return out;
    for (const auto& entry : *entries) {
        const auto* name = member(entry, "name");
        const auto* text = member(entry, "value");
        // Several fields of the same name each add an entry, so repeated headers such as Received
        // keep one text per hop.
        if (!name || !name->is_string() || !iequals(view(name->get_string()), header_name))
            continue;
        if (!text || !text->is_string()) continue;
        if (auto trimmed = trim(view(text->get_string())); !trimmed.empty())
            out.emplace_back(trimmed);
    }
    return out;
}

Task<Answer> mail_details(tenant::Gateway&, Request& request) {
    // Sign-in is checked before the query string, so a caller without a session gets 401 whatever
    // the query holds.
    if (!request.auth || !request.auth->app)
        co_return Failure{"Sign in to your organization.", 401}.answer();
    auto parsed = Query::parse(request);
    if (!parsed) co_return std::move(parsed).error();
    auto id = parsed->required("id");
    if (!id) co_return std::move(id).error();
    const auto app = request.auth->app;  // kept alive for the whole request
    // Named, not made inside the co_await (core/task.hpp).
    const DetailsQuery query{std::move(*id)};
    auto answer = co_await details(*app, query);
    co_return answer;
}

}  // namespace keldmarch_mail
