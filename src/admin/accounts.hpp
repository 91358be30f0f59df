#pragma once
// GET /api/admin/accounts: the organization's accounts as the mail server
// lists them for the signed-in user, the directory policy flag, the
// organization domain and the gateway's recent audit records.
// POST /api/admin/accounts: one new account with a password in the
// organization's domain.
//
// Both go to the management extension under the user's own credential (see
// management.hpp); whether the user may list or create is the mail server's
// decision alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http/message.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail::admin {

// The body of POST /api/admin/accounts, members in this order (the array
// form follows it). "display_name" and "role" may be absent (empty), not
// null; "quota_mb" may be absent or null (no quota).
struct CreateAccountInput {
    std::string username;
    std::string display_name;
    SecretString password;  // exactly as typed; wiped when released
    std::string role;       // "", "User" or "Admin"
    std::optional<std::uint64_t> quota_mb;
};

// One row of the account list from one x:Account/get entry: "description"
// (a string, else ""), "enabled" (a boolean, else true), "id", "name" and
// "quota" (copied, null when absent), "role" (the "@type" of an object
// "roles", or "roles" itself when it is a string, else "User") and "type"
// (the entry's "@type" when a string, else "User").
[[nodiscard]] JsonObject account_row(const Json& entry);

// The username as it is created: trimmed of white space, ASCII letters
// lower-cased; nothing unless that is 1 to 64 bytes of a-z 0-9 + - . _ with
// no leading, trailing or doubled full stop.
[[nodiscard]] std::optional<std::string> normalized_username(std::string_view username);

// "quota_mb" in bytes (times 1,048,576), saturating at the largest unsigned
// 64-bit value.
[[nodiscard]] std::uint64_t quota_bytes(std::uint64_t quota_mb);

// The domain that new accounts go in.
struct Domain {
    std::string id;
    std::string name;  // as the mail server spells it
};

// Looks the domain up with x:Domain/get (call id "d"): with `org_domain`, the
// first domain whose "name" equals it ignoring ASCII case; without, the first
// domain listed. Every failure is internal, a refused lookup included
// ("Stalwart denied domain lookup (<the server's text>)").
[[nodiscard]] Task<Result<Domain>> resolve_org_domain_id(
    const Session& session, std::optional<std::string_view> org_domain);

// The handlers of GET and POST /api/admin/accounts (behind the request
// boundary).
[[nodiscard]] Task<Answer> list_accounts(tenant::Gateway& state, Request& request);
[[nodiscard]] Task<Answer> create_account(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail::admin
