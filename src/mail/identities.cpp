/*
 * Builds the list of From addresses a user may choose, and yields at least one entry even when the
 * mail server gives nothing usable. `fetch_identities` sends the Identity/get and passes its
 * result, failure included, to `sender_identities`, which filters, marks and sorts the entries.
 * When there is nothing to offer, the login address stands in through `substitute`.
 */
#include "mail/identities.hpp"

#include <algorithm>
#include <string>

#include "core/helpers.hpp"
#include "core/http/message.hpp"

namespace keldmarch_mail {
namespace {

JsonObject substitute(std::string_view login_address) {
    return JsonObject{{"id", ""}, {"email", login_address}, {"name", ""}};
}

// A missing or non-string member becomes an empty string, so readers of the result find text there
// either way.
JsonString text_or_empty(const JsonObject& identity, std::string_view name) {
    const auto* member = identity.if_contains(name);
    const auto* text = member ? member->if_string() : nullptr;
    return text ? *text : JsonString();
}

// Whether the identity's address may be offered as a From address.
bool offerable(std::string_view email, std::optional<std::string_view> org_domain) {
    if (!address(email)) return false;
    if (!org_domain) return true;
    return iequals(email.substr(email.rfind('@') + 1), *org_domain);
}

}  // namespace

JsonArray sender_identities(const Result<Json>& answer, std::optional<std::string_view> org_domain,
                            std::string_view login_address) {
    if (!answer) return JsonArray{substitute(login_address)};
    auto args = method(*answer, "i", "Identity/get");
    if (!args) return JsonArray{substitute(login_address)};
    const auto* object = (*args)->if_object();
    const auto* list = object ? object->if_contains("list") : nullptr;
    if (!list || !list->is_array()) return JsonArray{substitute(login_address)};

    struct Offered {
        bool primary;
        // The view refers to the answer and not to `identity` beside it, so it stays valid while
        // the vector grows and the sort moves its elements.
        std::string_view email;  // into `answer`
        JsonObject identity;
    };
    std::vector<Offered> offered;
    for (const auto& element : list->get_array()) {
        const auto* identity = element.if_object();
        const auto* email_value = identity ? identity->if_contains("email") : nullptr;
        const auto* email = email_value ? email_value->if_string() : nullptr;
        if (!email || !offerable(*email, org_domain)) continue;
        const bool primary = iequals(*email, login_address);
        offered.push_back({primary, *email,
                           JsonObject{{"id", text_or_empty(*identity, "id")},
                                      {"email", *email},
                                      {"name", text_or_empty(*identity, "name")},
                                      {"primary", primary}}});
    }
    // Reached when the list was read but held no offerable address. This entry carries "primary",
    // unlike the bare substitute returned above when the list could not be read.
    if (offered.empty()) {
        JsonObject only = substitute(login_address);
        only["primary"] = true;
        return JsonArray{std::move(only)};
    }
    std::ranges::stable_sort(offered, [](const Offered& a, const Offered& b) {
        if (a.primary != b.primary) return a.primary;
        return a.email < b.email;  // byte order, shorter prefix first
    });
    JsonArray result;
    result.reserve(offered.size());
    for (auto& o : offered) result.emplace_back(std::move(o.identity));
    return result;
}

Task<JsonArray> fetch_identities(const Session& session, std::optional<std::string_view> org_domain,
                                 std::string_view login_address) {
    JsonObject arguments{{"accountId", session.account_id}};
    // The call id "i" must match the one `sender_identities` looks for; otherwise the answer is
    // not found and the substitute is returned.
    JsonArray calls{JsonArray{"Identity/get", std::move(arguments), "i"}};
    // `answer` is deliberately passed on unchecked: a failed call becomes the substitute entry, so
    // the caller has no error to handle.
    const auto answer = co_await session.call(std::move(calls), true);
    co_return sender_identities(answer, org_domain, login_address);
}

}  // namespace keldmarch_mail
