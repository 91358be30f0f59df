/*
 * Settles which address a message is sent from by matching the wanted sender against the
 * identities the mail server offers the user. The server's list is fetched first, then the sender
 * is chosen and held to the organization domain, and only then is the list searched. A sender that
 * matches nothing is an error; no other identity is substituted.
 */
#include "mail/sender_identity.hpp"

#include "core/json_lookup.hpp"
#include "core/text.hpp"

namespace keldmarch_mail {
namespace {

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

Json identity_call(std::string_view account_id) {
    JsonObject arguments;
    arguments["accountId"] = account_id;
    return JsonArray{JsonArray{"Identity/get", std::move(arguments), "i"}};
}

}  // namespace

Task<Result<SenderIdentity>> resolve_sender_identity(const Session& session,
                                                     std::string_view login_address,
                                                     std::string_view identity_email,
                                                     std::optional<std::string_view> org_domain) {
    // Identity/get belongs to the JMAP submission capability, hence the `true`.
    auto answer = co_await session.call(identity_call(session.account_id), true);
    if (!answer) co_return pass_up(answer);
    auto arguments = method(*answer, "i", "Identity/get");
    if (!arguments) co_return pass_up(arguments);
    const auto* list = member(**arguments, "list");
    if (!list || !list->is_array()) co_return std::unexpected(Error("missing identities"));

    const auto requested = trim(identity_email);
    const std::string_view sender = requested.empty() ? login_address : requested;
    if (org_domain) {
        // The last '@' is used because a quoted local part may contain one itself. The test covers
        // the login address as well as a requested one.
        const auto at = sender.rfind('@');
        if (at == std::string_view::npos || !iequal(sender.substr(at + 1), *org_domain))
            co_return std::unexpected(Error("sender identity outside organization domain"));
    }

    for (const auto& identity : list->get_array()) {
        const auto email = text_member(identity, "email");
        if (!email || !iequal(*email, sender)) continue;
        const auto id = text_member(identity, "id");
        // The first address match decides: without a text id it ends in an error, and later
        // identities aren't tried.
        if (!id) co_return std::unexpected(Error("missing id"));
        SenderIdentity out;
        out.identity_id = std::string(*id);
        out.from["email"] = *email;
        if (const auto name = text_member(identity, "name")) {
            const auto trimmed = trim(*name);
            if (!trimmed.empty()) out.from["name"] = trimmed;
        }
        co_return out;
    }
    co_return std::unexpected(
        Error("sender identity does not match an authorized mailbox identity"));
}

}  // namespace keldmarch_mail
