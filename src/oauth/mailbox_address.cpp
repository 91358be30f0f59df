/*
 * Asks the mail server for the session's identities in one Identity/get call and picks one address
 * from the answer. Each failing step passes its error up and ends the coroutine. The candidates
 * are views into the JSON answer, so the chosen one is copied into a string of its own before the
 * coroutine ends.
 */
#include "oauth/mailbox_address.hpp"

#include <optional>
#include <vector>

#include "core/helpers.hpp"
#include "core/http/message.hpp"

namespace keldmarch_mail::oauth {

Task<Result<std::string>> mailbox_address(const App& app, std::string_view org_domain) {
    // Copied before the first suspension: the caller's text need not outlive it.
    const std::string domain(org_domain);
    auto session = co_await app.session();
    if (!session) co_return pass_up(session);

    JsonObject arguments;
    arguments["accountId"] = session->account_id;
    Json calls = JsonArray{JsonArray{"Identity/get", std::move(arguments), "i"}};
    auto answer = co_await session->call(std::move(calls), true);
    if (!answer) co_return pass_up(answer);
    auto identities = method(*answer, "i", "Identity/get");
    if (!identities) co_return pass_up(identities);
    const Json* list = nullptr;
    if (const auto* object = (*identities)->if_object()) list = object->if_contains("list");
    if (!list || !list->is_array()) co_return fail("missing identities");

    std::vector<std::string_view> candidates;
    for (const Json& identity : list->get_array()) {
        const auto* object = identity.if_object();
        const Json* email = object ? object->if_contains("email") : nullptr;
        if (!email || !email->is_string()) continue;
        const std::string_view text = email->get_string();
        if (!address(text)) continue;
        // Relies on the address check above: without an '@', rfind gives npos, npos + 1 wraps to 0
        // and the whole text would be compared as a domain.
        if (!iequals(text.substr(text.rfind('@') + 1), domain)) continue;
        candidates.push_back(text);
    }
    if (candidates.empty()) co_return fail("no identity in this organization");

    // The server's order decides when the session has no user name or no candidate equals it.
    std::string_view chosen = candidates.front();
    if (session->username) {
        for (std::string_view candidate : candidates) {
            if (iequals(candidate, *session->username)) {
                chosen = candidate;
                break;
            }
        }
    }
    co_return std::string(chosen);
}

}  // namespace keldmarch_mail::oauth
