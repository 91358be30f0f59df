/*
 * Wraps request handling in a gate: header checks first, then the session lookup, then the
 * handler, then response headers. A request that fails the header checks is audited and answered
 * 403 before any session is looked up. Paths that need a session get 401 without reaching the
 * handler when authentication yields none; otherwise the handler finds the session in the
 * request's auth member. Both the 401 and the handler's answer then receive the same header set.
 */
#include "startup/boundary.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "core/audit.hpp"
#include "core/failure.hpp"
#include "core/text.hpp"

namespace keldmarch_mail {
namespace {

// Matched as whole strings, so "/api/mail" does not cover "/api/mail/details". A new path that
// needs a session must be listed here, or its handler runs with a null auth.
constexpr std::array<std::string_view, 20> signed_in_paths = {
    "/api/session",
    "/api/mail",
    "/api/mail/details",
    "/api/drafts",
    "/api/drafts/attachments",
    "/api/drafts/delete",
    "/api/send",
    "/api/send/attachments",
    "/api/folders",
    "/api/folders/update",
    "/api/folders/delete",
    "/api/mail/action",
    "/api/directory",
    "/api/submissions",
    "/api/admin/diagnostics",
    "/api/admin/accounts",
    "/api/admin/accounts/update",
    "/api/admin/accounts/delete",
    "/api/admin/queue/action",
    "/api/admin/policy/directory",
};

constexpr std::string_view content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

// The first header of that name when it holds only visible ASCII and tabs.
std::optional<std::string_view> clean_first(const Headers& headers, std::string_view name) {
    auto value = headers.first(name);
    if (!value || !visible_ascii(*value)) return std::nullopt;
    return value;
}

bool passes_checks(tenant::Gateway& gateway, const Request& request) {
    if (request.path != "/healthz" && request.path != "/readyz") {
        // An empty optional never equals a filled one, so a missing or unclean header fails here
        // too.
        if (clean_first(request.headers, "host") !=
            std::optional<std::string_view>(gateway.public_host))
            return false;
    }
    if (request.method == "POST") {
        if (clean_first(request.headers, "origin") !=
            std::optional<std::string_view>(gateway.public_origin))
            return false;
        if (!gateway.valid_csrf(request.headers, clean_first(request.headers, "x-mail-csrf")))
            return false;
    }
    return true;
}

}  // namespace

bool requires_auth(std::string_view path) {
    return path.starts_with("/api/attachments/") ||
           std::find(signed_in_paths.begin(), signed_in_paths.end(), path) != signed_in_paths.end();
}

// The coroutine keeps references to gateway and request, so both must outlive the task; next is
// held by value.
Task<Answer> boundary(tenant::Gateway& gateway, Request& request,
                      std::function<Task<Answer>(Request&)> next) {
    if (!passes_checks(gateway, request)) {
        tenant::audit_event("http.boundary", "blocked", "host, origin, or CSRF mismatch");
        co_return Failure{"Use the local dashboard. Refresh and retry if needed.", 403}.answer();
    }

    // Clears any earlier session, so paths without a sign-in requirement reach the handler with
    // null.
    request.auth = nullptr;
    std::optional<std::string> refresh_cookie;
    Answer answer;
    bool signed_out = false;
    if (requires_auth(request.path)) {
        if (auto session = gateway.authenticate(request.headers)) {
            // Copied out before the session is moved into a shared const object, because the
            // cookie is needed after the handler finishes.
            refresh_cookie = session->refresh_cookie;
            request.auth =
                std::make_shared<const tenant::AuthenticatedSession>(std::move(*session));
        } else {
            signed_out = true;
        }
    }
    if (signed_out) {
        answer = Failure{"Sign in to your organization.", 401}.answer();
    } else {
        answer = co_await next(request);
    }

    // Room for the four fixed headers and the optional cookie.
    answer.headers.reserve(answer.headers.size() + 5);
    if (refresh_cookie) answer.headers.add("set-cookie", std::move(*refresh_cookie));
    answer.headers.set("cache-control", "no-store");
    answer.headers.set("x-content-type-options", "nosniff");
    answer.headers.set("referrer-policy", "no-referrer");
    answer.headers.set("content-security-policy", std::string(content_security_policy));
    co_return answer;
}

}  // namespace keldmarch_mail
