// The signed-in session that a handler under test is called with.
#pragma once

#include <memory>
#include <optional>

#include "core/authenticated_session.hpp"

namespace keldmarch_test {

// CSRF token "csrf", no cookie to send again, `app` as its mail-server
// client, 20 minutes left.
inline std::shared_ptr<const keldmarch_mail::tenant::AuthenticatedSession> signed_in(
    std::shared_ptr<const keldmarch_mail::App> app) {
    return std::make_shared<const keldmarch_mail::tenant::AuthenticatedSession>(
        keldmarch_mail::tenant::AuthenticatedSession{"csrf", std::nullopt, std::move(app), 1200});
}

}  // namespace keldmarch_test
