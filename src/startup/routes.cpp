#include "startup/routes.hpp"

#include "admin/account_delete.hpp"
#include "admin/account_update.hpp"
#include "admin/accounts.hpp"
#include "admin/directory_policy.hpp"
#include "admin/queue_action.hpp"
#include "assets/handlers.hpp"
#include "diagnostics/admin_diagnostics.hpp"
#include "diagnostics/directory.hpp"
#include "diagnostics/submissions.hpp"
#include "mail/attachment_download.hpp"
#include "mail/compose_routes.hpp"
#include "mail/details.hpp"
#include "mail/folder_create.hpp"
#include "mail/folder_delete.hpp"
#include "mail/folder_update.hpp"
#include "mail/inbox.hpp"
#include "mail/mail_action.hpp"
#include "oauth/callback.hpp"
#include "oauth/start.hpp"
#include "startup/boundary.hpp"
#include "startup/probes.hpp"
#include "tenant/login.hpp"
#include "tenant/logout.hpp"
#include "tenant/session_status.hpp"

namespace keldmarch_mail {
namespace {

using StateHandler = Task<Answer> (*)(tenant::Gateway&, Request&);

Router::Handler with_state(const std::shared_ptr<tenant::Gateway>& state, StateHandler handler) {
    return [state, handler](Request& request) { return handler(*state, request); };
}

}  // namespace

std::shared_ptr<const Router> build_routes(std::shared_ptr<tenant::Gateway> state) {
    auto router = std::make_shared<Router>();
    auto add = [&](std::string method, std::string_view path, StateHandler handler) {
        router->add(std::move(method), path, with_state(state, handler));
    };
    // A POST whose handler reads a JSON body: read whole once the request is
    // past the boundary and matched; a body past the limit is the 413.
    auto add_json = [&](std::string_view path, StateHandler handler) {
        router->add("POST", path, with_state(state, handler), Body::whole);
    };
    // A multipart compose form read to the request-body limit fails the part
    // in progress there with the form reader's own answer.
    auto add_form = [&](std::string_view path, StateHandler handler) {
        router->add("POST", path, with_state(state, handler), Body::to_limit);
    };
    add("GET", "/", index);
    add("GET", "/app.css", app_css);
    add("GET", "/app.js", app_js);
    add("GET", "/assets/keldmarch-mail-logo.png", logo_png);
    add("GET", "/assets/keldmarch-mail-favicon.png", favicon_png);
    add("GET", "/api/session", tenant::session_status);
    add("GET", "/api/mail", inbox);
    add("GET", "/api/mail/details", mail_details);
    add("GET", "/api/attachments/{email_id}/{blob_id}", download_attachment);
    add_json("/api/drafts", save_draft);
    add_form("/api/drafts/attachments", save_draft_attachments);
    add_json("/api/drafts/delete", delete_draft);
    add_json("/api/send", send);
    add_form("/api/send/attachments", send_attachments);
    add_json("/api/folders", create_folder);
    add_json("/api/folders/update", update_folder);
    add_json("/api/folders/delete", delete_folder);
    add_json("/api/mail/action", mail_action);
    add("GET", "/api/directory", diagnostics::directory);
    add("GET", "/api/submissions", diagnostics::submissions);
    add("GET", "/api/admin/diagnostics", diagnostics::admin_diagnostics);
    add("GET", "/api/admin/accounts", admin::list_accounts);
    add_json("/api/admin/accounts", admin::create_account);
    add_json("/api/admin/accounts/update", admin::update_account);
    add_json("/api/admin/accounts/delete", admin::delete_account);
    add_json("/api/admin/queue/action", admin::queue_action);
    add_json("/api/admin/policy/directory", admin::set_directory_policy);
    add_json("/api/login", tenant::login);
    // Sign-out and the single sign-on start take no body: whatever one holds
    // is never read.
    add("POST", "/api/logout", tenant::logout);
    add("POST", "/api/oauth/start", oauth::start);
    add("GET", "/oauth/callback", oauth::callback);
    add("GET", "/healthz", liveness);
    add("GET", "/readyz", readiness);
    return router;
}

std::function<Task<Answer>(Request&)> gateway_handler(std::shared_ptr<tenant::Gateway> state,
                                                      std::shared_ptr<const Router> routes) {
    // The inner function holds a plain pointer, so that it fits in the
    // std::function itself and a request allocates nothing for it: `routes`
    // lives in this handler, which outlives every request it answers.
    return [state = std::move(state), routes = std::move(routes)](Request& request) {
        return boundary(*state, request, [router = routes.get()](Request& inner) {
            return router->dispatch(inner);
        });
    };
}

}  // namespace keldmarch_mail
