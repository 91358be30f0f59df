/*
 * Asks up to three mail-server sources in turn for matches to the search text, adds the recipient
 * rules and the user's own address, and answers with the first entries collected. The mail-server
 * sources go through source_list, which packs a query and a get into one request and turns a
 * failure into nothing, so a broken source costs just its own suggestions. The add functions pick
 * addresses and names out of the different record shapes and hand them to push_contact, which
 * works on one shared Suggestions object. The list is cut to max_entries once, at the very end.
 */
#include "diagnostics/directory.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/management.hpp"
#include "core/failure.hpp"
#include "core/http/query.hpp"
#include "core/jmap/app.hpp"
#include "core/text.hpp"
#include "diagnostics/members.hpp"
#include "diagnostics/suggestions.hpp"

namespace keldmarch_mail::diagnostics {
namespace {

// Counted in bytes of UTF-8, not characters: a text of two-byte letters reaches the limit at 64
// letters.
constexpr std::size_t max_search_bytes = 128;
constexpr std::size_t max_entries = 20;
// These limits count records, not suggestions. A card can hold several addresses and a message
// several people, so the sources can bring in far more than max_entries.
constexpr std::uint64_t directory_limit = 25;
constexpr std::uint64_t contacts_limit = 25;
constexpr std::uint64_t recent_limit = 30;

constexpr std::string_view core_capability = "urn:ietf:params:jmap:core";
constexpr std::string_view principals_capability = "urn:ietf:params:jmap:principals";
constexpr std::string_view contacts_capability = "urn:ietf:params:jmap:contacts";
constexpr std::string_view mail_capability = "urn:ietf:params:jmap:mail";

// The query and the get of one source: `query` under `query_id`, then `get`
// of the ids it found under `get_id`.
struct SourceRequest {
    std::string_view capability;
    std::string_view query;
    std::string_view query_id;
    std::string_view get;
    std::string_view get_id;
};

constexpr SourceRequest principals{principals_capability, "Principal/query", "pq", "Principal/get",
                                   "pg"};
constexpr SourceRequest contacts{contacts_capability, "ContactCard/query", "cq", "ContactCard/get",
                                 "cg"};
constexpr SourceRequest recent{mail_capability, "Email/query", "eq", "Email/get", "eg"};

// The "list" of the source's get response; nothing when the request fails,
// the get response is missing, refused or answered under another name, or
// its "list" is no array. Only the get response decides.
Task<std::optional<JsonArray>> source_list(const Session& session, const SourceRequest& source,
                                           JsonObject query_arguments, JsonObject get_arguments) {
    // The server fills in the ids from the query's result, which saves a second round trip. The
    // reference names both the call id and the method of the query, so both must match the first
    // call below.
    get_arguments["#ids"] = admin::ids_of(source.query_id, source.query);
    JsonArray calls{admin::invocation(source.query, std::move(query_arguments), source.query_id),
                    admin::invocation(source.get, std::move(get_arguments), source.get_id)};
    // JMAP lets a request use just the methods of the capabilities it lists, so the source's own
    // capability goes in beside the core one.
    std::vector<std::string> capabilities{std::string(core_capability),
                                          std::string(source.capability)};
    auto response = co_await session.call_using(std::move(capabilities), Json(std::move(calls)));
    if (!response) co_return std::nullopt;
    // Looking at the get alone is enough: when the query is refused, the get's reference to its
    // result cannot be resolved, and the get is answered with an error too.
    auto got = method(*response, source.get_id, source.get);
    if (!got) co_return std::nullopt;
    const auto* list = array_member(**got, "list");
    if (!list) co_return std::nullopt;
    // The list lies inside `response`, which ends with this coroutine, so the caller is given a
    // copy.
    co_return *list;
}

// The filter is copied in, because the handler uses the same one for all the sources.
JsonObject query_arguments(std::string_view account, const Json& filter, std::uint64_t limit) {
    return JsonObject{{"accountId", account}, {"filter", filter}, {"limit", limit}};
}

// The newest messages first.
JsonObject recent_query_arguments(std::string_view account, const Json& filter) {
    JsonObject arguments = query_arguments(account, filter, recent_limit);
    // Without a sort the server may choose the order, and the limit would then keep any 30 matches
    // instead of the latest 30.
    arguments["sort"] = JsonArray{JsonObject{{"property", "receivedAt"}, {"isAscending", false}}};
    return arguments;
}

JsonObject get_arguments(std::string_view account, const SourceRequest& source) {
    JsonArray properties;
    // The source is recognised by its address, not by its contents. A copy of one of the constants
    // would match neither test and be asked for "from", "to" and "cc", so the constants have to be
    // passed by reference, and a new source needs its own branch.
    if (&source == &principals)
        properties = {"id", "name", "email", "type", "description"};
    else if (&source == &contacts)
        properties = {"id", "name", "emails"};
    else
        properties = {"from", "to", "cc"};
    return JsonObject{{"accountId", account}, {"properties", std::move(properties)}};
}

// {"text": the search text}, or {} for an empty search.
Json search_filter(std::string_view search) {
    // An empty filter sets no condition, so an empty search still brings suggestions, up to the
    // limit of the source.
    JsonObject filter;
    if (!search.empty()) filter["text"] = search;
    return filter;
}

// The view points into `value`, which must outlive it. The same holds for the two name helpers
// below.
std::string_view text_or_empty(const Json& value, std::string_view name) {
    return text_member(value, name).value_or(std::string_view());
}

// A principal's description when it holds more than white space, else its name.
std::string_view principal_name(const Json& principal) {
    // Trimming serves just the test: a description of two spaces gives way to the name, while "
    // Sales " is returned with its spaces.
    const auto description = text_member(principal, "description");
    if (description && !trim(*description).empty()) return *description;
    return text_or_empty(principal, "name");
}

// A card's "name" → "full", else "name" itself when it is a text.
std::string_view card_name(const Json& card) {
    const auto* name = member(card, "name");
    if (!name) return {};
    // text_member finds nothing in a value that is no object, so a plain text name passes on to
    // the next test. An object without a text "full" passes both and gives an empty name.
    if (const auto full = text_member(*name, "full")) return *full;
    if (const auto* text = name->if_string()) return view(*text);
    return {};
}

void add_principals(Suggestions& found, const JsonArray& list) {
    for (const auto& principal : list)
        if (const auto email = text_member(principal, "email"))
            push_contact(found, *email, principal_name(principal), "directory");
}

void add_cards(Suggestions& found, const JsonArray& list) {
    for (const auto& card : list) {
        const auto* emails = object_member(card, "emails");
        if (!emails) continue;
        const std::string_view name = card_name(card);
        // The addresses sit under keys in an object, whose member order is up to the server.
        // Sorting the keys gives the same card the same order each time; the order is by bytes, so
        // "e10" comes before "e2".
        std::vector<std::string_view> keys;
        for (const auto& entry : *emails) keys.push_back(entry.key());
        std::ranges::sort(keys);
        for (const auto key : keys)
            if (const auto address = text_member(emails->at(key), "address"))
                push_contact(found, *address, name, "contacts");
    }
}

// People are pushed message by message in the order received, and within a message the sender
// comes before the recipients. Someone who appears in several messages is pushed once for each
// appearance.
void add_correspondents(Suggestions& found, const JsonArray& list) {
    for (const auto& message : list) {
        for (const std::string_view field : {"from", "to", "cc"}) {
            const auto* people = array_member(message, field);
            if (!people) continue;
            for (const auto& person : *people)
                if (const auto email = text_member(person, "email"))
                    push_contact(found, *email, text_or_empty(person, "name"), "recent");
        }
    }
}

// The exact addresses among the recipient rules; "*" and "*@domain" are no
// addresses to write to.
void add_rules(Suggestions& found, const std::vector<std::string>& rules) {
    for (const auto& rule : rules)
        if (rule != "*" && !rule.starts_with("*@")) push_contact(found, rule, "", "policy");
}

}  // namespace

Extracted<DirectoryQuery> DirectoryQuery::extract(const Request& request) {
    auto query = Query::parse(request);
    if (!query) return std::unexpected(std::move(query).error());
    // The result has two layers: the outer one tells a rejected parameter, the inner one an absent
    // parameter. Just the absent one becomes an empty text.
    auto q = query->optional("q");
    if (!q) return std::unexpected(std::move(q).error());
    return DirectoryQuery{std::move(*q).value_or("")};
}

Task<Answer> directory(tenant::Gateway&, Request& request) {
    // Held for the whole request: the App lives as long as this reference.
    const auto app = admin::signed_in_app(request);
    // Sign-in is checked before the query string, so a request without it gets the sign-in refusal
    // even when "q" is malformed.
    if (!app) co_return admin::sign_in_refusal();
    auto query = DirectoryQuery::extract(request);
    if (!query) co_return std::move(query).error();
    // A view into `query`, which therefore has to live until the searches below are done.
    const std::string_view search = trim(query->q);
    // Checked before the session is opened, so that a bad text costs no call to the mail server.
    if (search.size() > max_search_bytes || has_control_char(search))
        co_return Failure{"Enter a valid directory search query.", 400}.answer();

    auto session = co_await app->session();
    if (!session) co_return Failure::backend(std::move(session.error())).answer();

    const Json filter = search_filter(search);
    Suggestions found(needle(search));
    JsonArray sources;
    bool directory_enabled = false;

    if (const auto account = session->account_for(principals_capability)) {
        auto list = co_await source_list(*session, principals,
                                         query_arguments(*account, filter, directory_limit),
                                         get_arguments(*account, principals));
        if (list) {
            // Set by an answer, not by the capability: a list with no matches counts as enabled,
            // while a directory that is offered but refuses the request does not.
            directory_enabled = true;
            sources.emplace_back("directory");
            add_principals(found, *list);
        }
    }
    if (const auto account = session->account_for(contacts_capability)) {
        auto list = co_await source_list(*session, contacts,
                                         query_arguments(*account, filter, contacts_limit),
                                         get_arguments(*account, contacts));
        if (list) {
            sources.emplace_back("contacts");
            add_cards(found, *list);
        }
    }
    // The mail source is asked without a capability test and uses the session's main account,
    // where the two above use the account found for their capability.
    if (auto list = co_await source_list(*session, recent,
                                         recent_query_arguments(session->account_id, filter),
                                         get_arguments(session->account_id, recent))) {
        sources.emplace_back("recent");
        add_correspondents(found, *list);
    }
    // The rules and the user's own address did not pass through the server's search, so just the
    // needle that `found` was built with can narrow them.
    add_rules(found, app->allowed_to);
    push_contact(found, app->login_address, "", "self");

    JsonArray entries;
    // With 7 entries found all 7 are shown, with 64 the first 20; the smaller number also keeps
    // the loop inside the list.
    const std::size_t shown = std::min(found.entries.size(), max_entries);
    entries.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) entries.emplace_back(found.entries[i].to_json());
    co_return Answer::json(JsonObject{{"directoryEnabled", directory_enabled},
                                      {"entries", std::move(entries)},
                                      {"sources", std::move(sources)}});
}

}  // namespace keldmarch_mail::diagnostics
