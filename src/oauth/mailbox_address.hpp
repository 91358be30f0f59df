#pragma once
// The mailbox address of a single sign-on user, chosen among the JMAP
// identities that the access token can see.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/jmap/app.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::oauth {

// Fetches the JMAP session with the app's credential and asks for every
// identity (Identity/get, call id "i", with submission). The candidates are
// the identities whose "email" is a valid address of `org_domain` (ASCII
// case-insensitive, subdomains excluded); the one equal to the session's user
// name is chosen, else the first. Gives the address as the identity spells it.
// Errors: those of the JMAP client, "missing identities", "no identity in
// this organization".
[[nodiscard]] Task<Result<std::string>> mailbox_address(const App& app,
                                                        std::string_view org_domain);

}  // namespace keldmarch_mail::oauth
