#include "mail/inbox.hpp"

#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/http/background.hpp"
#include "core/http/parallel.hpp"
#include "core/http/query.hpp"
#include "core/jmap/api_answer.hpp"
#include "core/json_members.hpp"
#include "core/mailbox.hpp"
#include "core/text.hpp"
#include "mail/identities.hpp"
#include "mail/mailbox_summary.hpp"
#include "sanitize/email_sanitizer.hpp"

namespace keldmarch_mail {
namespace {

constexpr std::uint64_t max_position = 100'000;
constexpr std::size_t max_search_bytes = 256;
constexpr std::uint64_t default_page_size = 25;
constexpr std::uint64_t min_page_size = 5;
constexpr std::uint64_t max_page_size = 50;
constexpr std::uint64_t slice_size = 25;
constexpr std::uint64_t max_body_value_bytes = 32'768;

constexpr std::array<std::string_view, 19> email_properties = {
    "id",       "threadId",   "mailboxIds", "from",          "to",         "cc",         "bcc",
    "subject",  "receivedAt", "preview",    "messageId",     "inReplyTo",  "references", "textBody",
    "htmlBody", "bodyValues", "keywords",   "hasAttachment", "attachments"};

bool acceptable(const MailQuery& query) {
    if (query.position > max_position) return false;
    if (query.search.size() > max_search_bytes) return false;
    if (has_control_char(query.search)) return false;
    const auto& f = query.filter;
    return f.empty() || f == "all" || f == "unread" || f == "flagged" || f == "attachments";
}

std::uint64_t page_size(std::uint64_t limit) {
    if (limit == 0) return default_page_size;
    return std::clamp(limit, min_page_size, max_page_size);
}

JsonArray newest_first() {
    return JsonArray{JsonObject{{"property", "receivedAt"}, {"isAscending", false}}};
}

// The conditions in a fixed order: the mailbox, the trimmed search text, the
// narrowing filter. One condition stands alone; more are joined by AND.
Json email_filter(std::string_view mailbox_id, std::string_view search, std::string_view filter) {
    JsonArray conditions;
    conditions.emplace_back(JsonObject{{"inMailbox", mailbox_id}});
    if (const auto text = trim(search); !text.empty())
        conditions.emplace_back(JsonObject{{"text", text}});
    if (filter == "unread")
        conditions.emplace_back(JsonObject{{"notKeyword", "$seen"}});
    else if (filter == "flagged")
        conditions.emplace_back(JsonObject{{"hasKeyword", "$flagged"}});
    else if (filter == "attachments")
        conditions.emplace_back(JsonObject{{"hasAttachment", true}});
    if (conditions.size() == 1) return std::move(conditions.front());
    return JsonObject{{"operator", "AND"}, {"conditions", std::move(conditions)}};
}

// Email/get of the ids that the "q" call found, with every body value.
Json email_get_call(std::string_view account_id) {
    JsonArray properties;
    properties.reserve(email_properties.size());
    for (auto name : email_properties) properties.emplace_back(name);
    return JsonArray{
        "Email/get",
        JsonObject{
            {"accountId", account_id},
            {"#ids", JsonObject{{"resultOf", "q"}, {"name", "Email/query"}, {"path", "/ids"}}},
            {"properties", std::move(properties)},
            {"fetchAllBodyValues", true},
            {"maxBodyValueBytes", max_body_value_bytes}},
        "g"};
}

// The page request: Email/query ("q") of the shown mailbox with the search,
// the filter and the page's window, then Email/get ("g") of what it found.
Json page_calls(std::string_view account_id, std::string_view mailbox_id, const MailQuery& query,
                std::uint64_t size) {
    return JsonArray{
        JsonArray{"Email/query",
                  JsonObject{{"accountId", account_id},
                             {"filter", email_filter(mailbox_id, query.search, query.filter)},
                             {"calculateTotal", true},
                             {"sort", newest_first()},
                             {"position", query.position},
                             {"limit", size}},
                  "q"},
        email_get_call(account_id)};
}

// A first-load slice: the newest messages of one mailbox.
Json slice_calls(std::string_view account_id, std::string_view mailbox_id) {
    return JsonArray{JsonArray{"Email/query",
                               JsonObject{{"accountId", account_id},
                                          {"filter", JsonObject{{"inMailbox", mailbox_id}}},
                                          {"sort", newest_first()},
                                          {"position", 0},
                                          {"limit", slice_size}},
                               "q"},
                     email_get_call(account_id)};
}

// Upstream answers above this size are read, sanitized and written on a
// background thread (core/http/background.hpp): a page of messages with many
// large HTML parts would hold its loop for tens of milliseconds. The usual
// lists (a few hundred kilobytes) stay on the loop that received them.
constexpr std::size_t background_bytes = std::size_t{1} << 20;

// Runs `work` where an answer of `bytes` is read: on the caller's loop, or in
// the background for a large one.
Task<void> read_answer(std::size_t bytes, std::function<void()> work) {
    if (bytes <= background_bytes) {
        work();
        co_return;
    }
    co_await in_background(std::move(work));
}

// The arguments of a method response inside a response this code owns, so
// that their members can be moved out instead of copied.
Result<Json*> owned_method(Json& response, std::string_view call_id, std::string_view name) {
    auto args = method(response, call_id, name);
    if (!args) return pass_up(args);
    return const_cast<Json*>(*args);
}

// A sanitized message list as the answer writes it, and how many messages
// it holds.
struct WrittenList {
    std::uint64_t count = 0;
    std::string text = "[]";
};

// The Email/get "list" of `arguments`, each message sanitized, written; the
// empty list when there is no "list" array. The tree's messages are moved out.
WrittenList write_list(Json& arguments) {
    auto* object = arguments.if_object();
    auto* list = object ? object->if_contains("list") : nullptr;
    if (!list || !list->is_array()) return {};
    JsonArray messages = std::move(list->get_array());
    for (auto& message : messages) message = sanitize_email_item(std::move(message));
    WrittenList out;
    out.count = messages.size();
    const Json written(std::move(messages));
    out.text = write_json(written);
    return out;
}

// The same text, read from the DOM of the same answer.
WrittenList write_list(JsonElement arguments, std::size_t size_hint) {
    const auto list = member(arguments, "list");
    simdjson::dom::array messages;
    if (!list || list->get(messages) != simdjson::SUCCESS) return {};
    WrittenList out;
    out.text.clear();
    out.text.reserve(size_hint);
    out.text.push_back('[');
    for (const JsonElement message : messages) {
        if (out.count++ > 0) out.text.push_back(',');
        write_sanitized_email(message, out.text);
    }
    out.text.push_back(']');
    return out;
}

// The Email/get list ("g") of an answer, written.
Result<WrittenList> write_fetched(ApiAnswer& answer, std::size_t size_hint) {
    if (answer.dom) {
        auto fetched = method(answer.dom->root(), "g", "Email/get");
        if (!fetched) return pass_up(fetched);
        return write_list(*fetched, size_hint);
    }
    auto fetched = owned_method(answer.tree, "g", "Email/get");
    if (!fetched) return pass_up(fetched);
    return write_list(**fetched);
}

// An Email/query member that counts: a JSON integer from 0 to 2^64 - 1
// written without fraction or exponent.
std::optional<std::uint64_t> counted(const Json& arguments, std::string_view name) {
    const auto* object = arguments.if_object();
    const auto* member = object ? object->if_contains(name) : nullptr;
    if (!member) return std::nullopt;
    if (const auto* u = member->if_uint64()) return *u;
    if (const auto* i = member->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

std::optional<std::uint64_t> counted(JsonElement arguments, std::string_view name) {
    const auto value = member(arguments, name);
    if (!value) return std::nullopt;
    if (value->type() == simdjson::dom::element_type::UINT64)
        return value->get_uint64().value_unsafe();
    if (value->type() == simdjson::dom::element_type::INT64) {
        const std::int64_t i = value->get_int64().value_unsafe();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

// The answer to the page request, checked: what Email/query reported, and
// the answer whose Email/get list is still to be sanitized and written.
struct FetchedPage {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> position;
    ApiAnswer answer;
    std::size_t bytes = 0;  // of the answer's body
};

// The page request's answer read: Email/query ("q") and Email/get ("g")
// must both have answered, in this order of failure.
Result<FetchedPage> read_page(const std::string& body) {
    auto answer = read_api_answer(body);
    if (!answer) return pass_up(answer);
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> position;
    if (answer->dom) {
        const JsonElement root = answer->dom->root();
        auto found = method(root, "q", "Email/query");
        if (!found) return pass_up(found);
        if (auto fetched = method(root, "g", "Email/get"); !fetched) return pass_up(fetched);
        total = counted(*found, "total");
        position = counted(*found, "position");
    } else {
        auto found = method(answer->tree, "q", "Email/query");
        if (!found) return pass_up(found);
        if (auto fetched = method(answer->tree, "g", "Email/get"); !fetched)
            return pass_up(fetched);
        total = counted(**found, "total");
        position = counted(**found, "position");
    }
    // Move-constructed: assigning would copy a tree out of its arena.
    return FetchedPage{total, position, std::move(*answer), body.size()};
}

Task<Result<FetchedPage>> fetch_page(const Session& session, Json calls) {
    auto body = co_await session.call_body(std::move(calls), false);
    if (!body) co_return pass_up(body);
    std::optional<Result<FetchedPage>> page;
    co_await read_answer(body->size(), [&] { page.emplace(read_page(*body)); });
    co_return std::move(*page);
}

// The page's messages sanitized and written (checked by fetch_page).
Task<WrittenList> write_page(FetchedPage& page) {
    WrittenList out;
    co_await read_answer(page.bytes, [&] { out = *write_fetched(page.answer, page.bytes); });
    co_return out;
}

std::optional<std::string_view> org_domain_of(const tenant::Gateway& state) {
    if (!state.org_domain) return std::nullopt;
    return std::string_view(*state.org_domain);
}

// What one request shows: the mailbox, the query and the page size.
struct Shown {
    std::string mailbox_id;
    MailQuery query;
    std::uint64_t size = 0;
    bool first_load = false;  // no mailbox, search or filter, position 0
};

constexpr std::array<std::string_view, 3> slice_roles = {"inbox", "junk", "sent"};

// Everything the answer shows that came from the mail server.
struct Listing {
    WrittenList page;
    std::optional<std::uint64_t> total;  // as Email/query reported them
    std::optional<std::uint64_t> position;
    JsonArray identities;
    JsonArray mailboxes;
    // First load only: the written slices of `slice_roles`, except where the
    // shown mailbox is that role (the page stands for it then).
    std::array<std::string, 3> slices;
    std::array<bool, 3> slice_is_page{};
};

// A slice's answer, read and checked: its Email/get list is still to be
// sanitized and written.
struct CheckedSlice {
    ApiAnswer answer;
    std::size_t bytes = 0;  // of the answer's body
};

// The slice request for `mailbox_id` sent and its answer read and checked: a
// failed exchange, an unreadable answer or one without its Email/get ("g")
// is the failure.
Task<Result<CheckedSlice>> fetch_checked_slice(const Session& session,
                                               std::string_view mailbox_id) {
    Json calls = slice_calls(session.account_id, mailbox_id);
    auto body = co_await session.call_body(std::move(calls), false);
    if (!body) co_return pass_up(body, "folder slice");
    std::optional<Result<CheckedSlice>> slice;
    co_await read_answer(body->size(), [&] {
        auto answer = read_api_answer(*body);
        if (!answer) return void(slice.emplace(pass_up(answer, "folder slice")));
        if (answer->dom) {
            auto fetched = method(answer->dom->root(), "g", "Email/get");
            if (!fetched) return void(slice.emplace(pass_up(fetched, "folder slice")));
        } else if (auto fetched = method(answer->tree, "g", "Email/get"); !fetched) {
            return void(slice.emplace(pass_up(fetched, "folder slice")));
        }
        // Move-constructed: assigning would copy a tree out of its arena.
        slice.emplace(CheckedSlice{std::move(*answer), body->size()});
    });
    co_return std::move(*slice);
}

// A checked slice's messages sanitized and written.
Task<std::string> write_slice(CheckedSlice& slice) {
    std::string text;
    co_await read_answer(slice.bytes,
                         [&] { text = std::move(write_fetched(slice.answer, slice.bytes)->text); });
    co_return text;
}

// Whether a first load asks the mail server for the slice of `slice_roles[i]`.
bool slice_requested(const Json& roles, const Shown& shown, std::size_t i) {
    const auto id = role_opt(roles, slice_roles[i]);
    return id && *id != shown.mailbox_id;
}

// The slices of a first load from `slice_roles[from]` on, one request after
// another; the first failure ends them. Each answer is checked before the
// next request goes out; its messages are then sanitized and written on
// another loop while the next slice is fetched on this one.
Task<Result<void>> fetch_slices(const Session& session, const Json& roles, const Shown& shown,
                                Listing& listing, std::size_t from = 0) {
    for (std::size_t i = from; i < slice_roles.size(); ++i) {
        const auto id = role_opt(roles, slice_roles[i]);
        if (id && *id == shown.mailbox_id) {
            listing.slice_is_page[i] = true;
            continue;
        }
        if (!id) {
            listing.slices[i] = "[]";
            continue;
        }
        auto slice = co_await fetch_checked_slice(session, *id);
        if (!slice) co_return pass_up(slice, std::string(slice_roles[i]) + " slice");
        bool more = false;
        for (std::size_t j = i + 1; j < slice_roles.size(); ++j)
            more = more || slice_requested(roles, shown, j);
        if (!more) {
            listing.slices[i] = co_await write_slice(*slice);
            continue;
        }
        // Each step writes its own slices only.
        Result<void> rest;
        std::vector<Step> steps;
        steps.push_back([&, i]() -> Task<void> {
            rest = co_await fetch_slices(session, roles, shown, listing, i + 1);
        });
        steps.push_back(
            [&, i]() -> Task<void> { listing.slices[i] = co_await write_slice(*slice); });
        co_await all_of(std::move(steps));
        co_return rest;
    }
    co_return Result<void>{};
}

// The page first; then the identities and, on a first load, the slices are
// asked for one after another, while the page's messages are sanitized and
// written on another loop, which alone touches the page's document until both
// steps are done.
Task<Result<Listing>> fetch_listing(const Session& session, const Json& roles, const Shown& shown,
                                    std::optional<std::string_view> org_domain,
                                    std::string_view login_address) {
    Json calls = page_calls(session.account_id, shown.mailbox_id, shown.query, shown.size);
    auto fetched = co_await fetch_page(session, std::move(calls));
    if (!fetched) co_return pass_up(fetched);

    Listing listing;
    listing.total = fetched->total;
    listing.position = fetched->position;
    Result<JsonArray> mailboxes;
    Result<void> slices;
    std::vector<Step> steps;
    steps.push_back([&]() -> Task<void> {
        listing.identities = co_await fetch_identities(session, org_domain, login_address);
        mailboxes = mailbox_summary(roles);
        if (mailboxes && shown.first_load)
            slices = co_await fetch_slices(session, roles, shown, listing);
    });
    steps.push_back([&]() -> Task<void> { listing.page = co_await write_page(*fetched); });
    co_await all_of(std::move(steps));

    if (!mailboxes) co_return pass_up(mailboxes);
    if (!slices) co_return pass_up(slices);
    listing.mailboxes = std::move(*mailboxes);
    co_return listing;
}

// The answer object, its keys sorted: the request's own values and the
// listing, whose message lists are already written (the page's text also
// stands for the slice of its own mailbox).
Answer assemble(const tenant::Gateway& state, const tenant::AuthenticatedSession& auth,
                const Shown& shown, Listing& listing) {
    const std::uint64_t count = listing.page.count;
    const std::uint64_t position = listing.position.value_or(0);
    const std::uint64_t total =
        listing.total.value_or(saturating_add(position, count + (count == shown.size ? 1 : 0)));

    JsonObject answer;
    answer.reserve(11);
    answer["allowAttachmentDownloads"] = state.allow_attachment_downloads;
    answer["csrf"] = auth.csrf_token;
    answer["email"] = auth.app->login_address;
    answer["identities"] = std::move(listing.identities);
    answer["limit"] = shown.size;
    answer["mailboxId"] = shown.mailbox_id;
    answer["mailboxes"] = std::move(listing.mailboxes);
    answer["orgName"] = state.org_name;
    answer["position"] = position;
    answer["sessionExpiresInSecs"] = auth.remaining_secs;
    answer["total"] = total;

    std::vector<JsonMember> members;
    members.reserve(answer.size() + 4);
    for (const auto& member : answer) members.push_back({member.key(), &member.value()});
    members.push_back({"messages", nullptr, {}, &listing.page.text});
    if (shown.first_load) {
        for (std::size_t i = 0; i < slice_roles.size(); ++i)
            members.push_back({slice_roles[i],
                               nullptr,
                               {},
                               listing.slice_is_page[i] ? &listing.page.text : &listing.slices[i]});
    }
    // The message lists are sent as they were written, without joining.
    Answer out = Answer::empty(200);
    out.headers.add("content-type", "application/json");
    write_json_members_in_parts(members, out.parts, out.pieces);
    return out;
}

}  // namespace

Extracted<MailQuery> MailQuery::extract(const Request& request) {
    auto query = Query::parse(request);
    if (!query) return std::unexpected(std::move(query).error());
    MailQuery result;
    auto mailbox = query->optional("mailbox");
    if (!mailbox) return std::unexpected(std::move(mailbox).error());
    auto position = query->optional_unsigned("position");
    if (!position) return std::unexpected(std::move(position).error());
    auto search = query->optional("search");
    if (!search) return std::unexpected(std::move(search).error());
    auto filter = query->optional("filter");
    if (!filter) return std::unexpected(std::move(filter).error());
    auto limit = query->optional_unsigned("limit");
    if (!limit) return std::unexpected(std::move(limit).error());
    result.mailbox = std::move(*mailbox).value_or("");
    result.position = position->value_or(0);
    result.search = std::move(*search).value_or("");
    result.filter = std::move(*filter).value_or("");
    result.limit = limit->value_or(0);
    return result;
}

Task<Result<std::string>> query_folder_slice(const Session& session,
                                             std::optional<std::string_view> mailbox_id) {
    if (!mailbox_id) co_return std::string("[]");
    auto slice = co_await fetch_checked_slice(session, *mailbox_id);
    if (!slice) co_return pass_up(slice);
    co_return co_await write_slice(*slice);
}

Task<Answer> inbox(tenant::Gateway& state, Request& request) {
    // Held for the whole request: the App lives as long as this reference.
    const std::shared_ptr<const tenant::AuthenticatedSession> auth = request.auth;
    if (!auth || !auth->app) co_return Failure{"Sign in to your organization.", 401}.answer();
    const App& app = *auth->app;

    auto query = MailQuery::extract(request);
    if (!query) co_return std::move(query).error();
    if (!acceptable(*query))
        co_return Failure{"Invalid mailbox search or pagination parameters.", 400}.answer();

    auto session = co_await app.session();
    if (!session) co_return Failure::backend(std::move(session.error())).answer();
    auto roles = co_await session->roles();
    if (!roles) co_return Failure::backend(std::move(roles.error())).answer();
    auto resolved = mailbox_id(*roles, query->mailbox);
    if (!resolved) co_return Failure::backend(std::move(resolved.error())).answer();

    Shown shown;
    shown.mailbox_id = std::string(*resolved);
    shown.size = page_size(query->limit);
    shown.first_load = query->position == 0 && query->mailbox.empty() && query->search.empty() &&
                       query->filter.empty();
    shown.query = std::move(*query);

    auto listing =
        co_await fetch_listing(*session, *roles, shown, org_domain_of(state), app.login_address);
    if (!listing) co_return Failure::backend(std::move(listing.error())).answer();
    co_return assemble(state, *auth, shown, *listing);
}

}  // namespace keldmarch_mail
