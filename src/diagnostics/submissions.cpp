/*
 * Reads message submissions from the mail server and reports for each one who it went to and how
 * its delivery stands. The handler makes two requests in turn: the first brings the submission
 * records, the second the subjects of the messages they name, and submission_row joins them by
 * message id. classify_delivery judges the single recipients, and overall reduces their states to
 * one word per row. Records are passed on as pointers into the first response, which must stay
 * alive and unchanged until the rows are built. The first request decides between a full, an
 * unsupported and a failed answer; losing the second costs just subjects and Message-IDs.
 */
#include "diagnostics/submissions.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "admin/management.hpp"
#include "core/failure.hpp"
#include "core/helpers.hpp"
#include "core/http/query.hpp"
#include "core/jmap/app.hpp"
#include "diagnostics/classify_delivery.hpp"
#include "diagnostics/members.hpp"

namespace keldmarch_mail::diagnostics {
namespace {

constexpr std::string_view submission_capability = "urn:ietf:params:jmap:submission";
constexpr std::uint64_t default_limit = 25;
constexpr std::uint64_t max_limit = 50;

constexpr std::string_view no_submission_account =
    "Mail server does not advertise JMAP EmailSubmission inspection for this session.";
constexpr std::string_view restricted =
    "Submission history query is restricted or unavailable on this server.";
constexpr std::string_view handoff_note =
    "Submitted or 250 Queued indicates server handoff; inspect per-recipient SMTP replies for "
    "deferred (4xx) or rejected (5xx) outcomes.";

// Zero also stands for an absent limit, since the extractor turns a missing one into 0. So 0 gives
// 25, 10 stays 10 and 200 becomes 50.
std::uint64_t effective_limit(std::uint64_t limit) {
    if (limit == 0) return default_limit;
    return std::min(limit, max_limit);
}

// A regular answer with the same three members as the full one, so a reader handles both alike and
// finds the cause in "note".
Answer unsupported(std::string_view note) {
    return Answer::json(
        JsonObject{{"note", note}, {"submissions", JsonArray{}}, {"supported", false}});
}

JsonArray submission_calls(std::string_view account, std::string_view email_id,
                           std::uint64_t limit) {
    JsonObject filter;
    // Without an id the filter stays empty, and the query covers all submissions of the account.
    if (!email_id.empty()) filter["emailIds"] = JsonArray{email_id};
    JsonObject get;
    get["accountId"] = account;
    // The id and method name must be those of the query call below, and that call must come first,
    // because a reference can point just to an earlier result.
    get["#ids"] = admin::ids_of("sq", "EmailSubmission/query");
    // A property that is not named here is not sent, and the row builders would silently treat it
    // as absent. Reading a new one therefore means adding it to this list.
    get["properties"] = JsonArray{"id",       "identityId", "emailId",    "threadId",
                                  "envelope", "sendAt",     "undoStatus", "deliveryStatus"};
    return JsonArray{
        admin::invocation(
            "EmailSubmission/query",
            JsonObject{{"accountId", account}, {"filter", std::move(filter)}, {"limit", limit}},
            "sq"),
        admin::invocation("EmailSubmission/get", std::move(get), "sg")};
}

// Whether any method response of the request, whatever its call id, is an
// "error" response.
bool any_error(const Json& response) {
    const auto* responses = array_member(response, "methodResponses");
    if (!responses) return false;
    // The name of a method response is its first element. An entry that is no array, is empty or
    // does not begin with a text is passed over and does not count as an error.
    return std::ranges::any_of(*responses, [](const Json& entry) {
        const auto* call = entry.if_array();
        const auto* name = call && !call->empty() ? (*call)[0].if_string() : nullptr;
        return name && *name == "error";
    });
}

// A missing date reads as an empty text, which is less than any other text and so ends up last in
// a descending sort.
std::string_view send_at(const Json& record) {
    return text_member(record, "sendAt").value_or(std::string_view());
}

// Newest first by the "sendAt" text compared byte by byte; records without
// one last; the server's order among equal texts.
std::vector<const Json*> newest_first(const JsonArray& records) {
    // The pointers refer to the elements of `records`, so the array must outlive the result and
    // must not grow or shrink meanwhile.
    std::vector<const Json*> sorted;
    sorted.reserve(records.size());
    for (const auto& record : records) sorted.push_back(&record);
    // Swapping the two operands turns the order round. The comparison has to stay strict, because
    // equal texts must count as equivalent for the stable sort to keep their order.
    std::ranges::stable_sort(
        sorted, [](const Json* a, const Json* b) { return send_at(*b) < send_at(*a); });
    return sorted;
}

struct Subject {
    std::string subject;
    Json message_id;  // the first Message-ID as given, or null
};

using SubjectTable = std::unordered_map<std::string, Subject>;

// Keys and values are copies, so the table outlives the response it was read from. If an id occurs
// twice, the later message replaces the earlier one.
SubjectTable subject_table(const JsonArray& messages) {
    SubjectTable table;
    for (const auto& message : messages) {
        const auto id = text_member(message, "id");
        if (!id) continue;
        // Just a missing subject is replaced by "(No subject)"; one that is present but empty
        // stays empty.
        const auto subject = text_member(message, "subject");
        const auto* message_ids = array_member(message, "messageId");
        table[std::string(*id)] =
            Subject{subject ? std::string(*subject) : std::string("(No subject)"),
                    message_ids && !message_ids->empty() ? message_ids->front() : Json(nullptr)};
    }
    return table;
}

// The subjects of the records' messages; empty whenever the lookup fails,
// which only costs the rows their subjects.
Task<SubjectTable> subjects(const Session& session, const std::vector<const Json*>& records) {
    // Two submissions of the same message put its id in the list twice, but the table still ends
    // up with a single entry for it.
    JsonArray ids;
    for (const Json* record : records)
        if (const auto id = text_member(*record, "emailId")) ids.emplace_back(*id);
    // With nothing to look up, the second request is not made at all.
    if (ids.empty()) co_return SubjectTable{};
    JsonArray calls{admin::invocation(
        "Email/get",
        JsonObject{{"accountId", session.account_id},
                   {"ids", std::move(ids)},
                   {"properties", JsonArray{"id", "subject", "to", "receivedAt", "messageId"}}},
        "eg")};
    auto response = co_await session.call(Json(std::move(calls)), false);
    if (!response) co_return SubjectTable{};
    auto got = method(*response, "eg", "Email/get");
    if (!got) co_return SubjectTable{};
    const auto* list = array_member(**got, "list");
    co_return list ? subject_table(*list) : SubjectTable{};
}

// The result is a view into either `value` or `fallback`, so both must outlive it.
std::string_view text_or(const Json& value, std::string_view name, std::string_view fallback) {
    return text_member(value, name).value_or(fallback);
}

JsonObject recipient(std::string_view email, std::string_view delivered, std::string_view displayed,
                     std::string_view reply, std::string_view state) {
    return JsonObject{{"delivered", delivered},
                      {"displayed", displayed},
                      {"email", email},
                      {"smtpReply", reply},
                      {"state", state}};
}

// From "deliveryStatus" when it is an object (by address, ascending), else
// from the envelope's "rcptTo".
JsonArray recipients(const Json& record) {
    JsonArray out;
    // Once "deliveryStatus" is an object it decides alone, even when it is empty: the envelope is
    // then not consulted, the list stays empty and overall reports "submitted".
    if (const auto* statuses = object_member(record, "deliveryStatus")) {
        std::vector<std::string_view> addresses;
        for (const auto& entry : *statuses) addresses.push_back(entry.key());
        // Sorting makes the order of recipients independent of the member order in the server's
        // object.
        std::ranges::sort(addresses);
        for (const auto address : addresses) {
            const Json& status = statuses->at(address);
            // The defaults lead through classify_delivery to "queued", as an empty reply has no
            // class. With the flag "unknown" and a reply starting with "250" the state is
            // "accepted"; with "queued" and "451" it is "deferred".
            const auto delivered = text_or(status, "delivered", "unknown");
            const auto reply = text_or(status, "smtpReply", "");
            out.emplace_back(recipient(address, delivered, text_or(status, "displayed", "unknown"),
                                       reply, classify_delivery(delivered, reply)));
        }
        return out;
    }
    const auto* envelope = member(record, "envelope");
    const auto* rcpt_to = envelope ? array_member(*envelope, "rcptTo") : nullptr;
    if (!rcpt_to) return out;
    // The envelope tells who was addressed but nothing about delivery. The fixed "queued" is what
    // classify_delivery gives for "unknown" with an empty reply, so both sources agree.
    for (const auto& entry : *rcpt_to)
        if (const auto email = text_member(entry, "email"))
            out.emplace_back(recipient(*email, "unknown", "unknown", "", "queued"));
    return out;
}

std::string_view overall(const JsonArray& recipients) {
    // Needed before the tests below: "all delivered" is true of an empty list, which would
    // otherwise be reported as "delivered".
    if (recipients.empty()) return "submitted";
    auto any = [&](std::string_view state) {
        return std::ranges::any_of(
            recipients, [&](const Json& r) { return r.at("state").get_string() == state; });
    };
    // The worst state wins, so one failed recipient among ten marks the whole message. "delivered"
    // needs all of them: one delivered and one accepted give "queued", and so does a list of
    // nothing but accepted ones.
    if (any("failed")) return "failed";
    if (any("deferred")) return "deferred";
    const bool all_delivered = std::ranges::all_of(
        recipients, [](const Json& r) { return r.at("state").get_string() == "delivered"; });
    return all_delivered ? "delivered" : "queued";
}

JsonObject submission_row(const Json& record, const SubjectTable& subjects,
                          std::string_view login_address) {
    const auto email_id = text_member(record, "emailId");
    // Stays null when the record has no message id or the lookup did not bring that message; the
    // row then shows a placeholder subject and a null Message-ID.
    const Subject* subject = nullptr;
    if (email_id) {
        const auto found = subjects.find(std::string(*email_id));
        if (found != subjects.end()) subject = &found->second;
    }
    const auto* envelope = member(record, "envelope");
    const auto* mail_from = envelope ? member(*envelope, "mailFrom") : nullptr;
    JsonArray to = recipients(record);
    JsonObject row;
    row["emailId"] = email_id.value_or(std::string_view());
    row["id"] = copied(record, "id");
    // The login address stands in when there is no envelope, no "mailFrom" or no text "email" in
    // it.
    row["mailFrom"] = mail_from ? text_or(*mail_from, "email", login_address) : login_address;
    row["messageId"] = subject ? subject->message_id : Json(nullptr);
    // Must come before the next line, which moves the recipients out of `to`.
    row["overall"] = overall(to);
    row["recipients"] = std::move(to);
    row["sendAt"] = copied(record, "sendAt");
    // This placeholder means the message was not found, while "(No subject)" from the table means
    // it was found without a subject.
    row["subject"] = subject ? std::string_view(subject->subject) : "(Submitted message)";
    row["undoStatus"] = copied(record, "undoStatus");
    return row;
}

}  // namespace

// The first parameter that is rejected ends the reading with its own rejection. The limit is
// passed on as given; the handler applies the bounds.
Extracted<SubmissionsQuery> SubmissionsQuery::extract(const Request& request) {
    auto query = Query::parse(request);
    if (!query) return std::unexpected(std::move(query).error());
    auto email_id = query->optional("email_id");
    if (!email_id) return std::unexpected(std::move(email_id).error());
    auto limit = query->optional_unsigned("limit");
    if (!limit) return std::unexpected(std::move(limit).error());
    return SubmissionsQuery{std::move(*email_id).value_or(""), limit->value_or(0)};
}

Task<Answer> submissions(tenant::Gateway&, Request& request) {
    // Held for the whole request: the App lives as long as this reference.
    const auto app = admin::signed_in_app(request);
    if (!app) co_return admin::sign_in_refusal();
    auto query = SubmissionsQuery::extract(request);
    if (!query) co_return std::move(query).error();
    // An empty id is allowed and means no filter. Any other is checked before the session is
    // opened, so a malformed one does not reach the mail server.
    if (!query->email_id.empty() && !safe_id(query->email_id))
        co_return Failure{"Enter a valid message identifier.", 400}.answer();
    const std::uint64_t limit = effective_limit(query->limit);

    auto session = co_await app->session();
    if (!session) co_return Failure::backend(std::move(session.error())).answer();
    const auto account = session->account_for(submission_capability);
    if (!account) co_return unsupported(no_submission_account);

    auto response =
        co_await session->call(Json(submission_calls(*account, query->email_id, limit)), true);
    if (!response) co_return Failure::backend(std::move(response.error())).answer();
    // Has to come before the get response is read: a refusal would otherwise be reported as a
    // backend failure instead of as unsupported.
    if (any_error(*response)) co_return unsupported(restricted);
    auto got = method(*response, "sg", "EmailSubmission/get");
    // What still fails here is a response without a usable get answer, though it contains no error
    // entry.
    if (!got) co_return Failure::backend(std::move(got.error())).answer();

    // Both branches of the choice below are existing arrays, so no copy is made and the pointers
    // in `records` stay valid. A temporary such as JsonArray{} in place of `none` would make the
    // expression a temporary too, and the pointers would dangle.
    static const JsonArray none;
    const auto* list = array_member(**got, "list");
    const auto records = newest_first(list ? *list : none);
    const SubjectTable table = co_await subjects(*session, records);
    JsonArray rows;
    rows.reserve(records.size());
    // The rows follow the sorted records, so the answer keeps the newest-first order.
    for (const Json* record : records)
        rows.emplace_back(submission_row(*record, table, app->login_address));
    co_return Answer::json(
        JsonObject{{"note", handoff_note}, {"submissions", std::move(rows)}, {"supported", true}});
}

}  // namespace keldmarch_mail::diagnostics
