/*
 * Serves the client's page and static files from bytes compiled into the binary. The static
 * handlers share asset, which copies the embedded bytes into an answer with the given content
 * type, while index renders its body for each request.
 */
#include "assets/handlers.hpp"

#include "assets/embedded.hpp"
#include "assets/page.hpp"

namespace keldmarch_mail {
namespace {

// value() throws std::bad_optional_access for an unknown name, so the names passed below must
// match the embedded ones.
Answer asset(std::string_view name, std::string content_type) {
    // Every asset is compiled in; a missing one is a broken build, caught by the tests.
    return Answer::bytes(std::move(content_type), std::string(embedded_asset(name).value()));
}

}  // namespace

Task<Answer> index(tenant::Gateway& state, Request& request) {
    // Taken from this request's headers, so the rendered page belongs to one browser.
    const std::string csrf = state.csrf_for_headers(request.headers);
    co_return Answer::bytes("text/html; charset=utf-8",
                            render_page(csrf, state.mode(), state.org_name));
}

Task<Answer> app_css(tenant::Gateway&, Request&) {
    co_return asset("app.css", "text/css; charset=utf-8");
}

Task<Answer> app_js(tenant::Gateway&, Request&) {
    co_return asset("app.js", "text/javascript; charset=utf-8");
}

Task<Answer> logo_png(tenant::Gateway&, Request&) {
    co_return asset("keldmarch-mail-logo.png", "image/png");
}

Task<Answer> favicon_png(tenant::Gateway&, Request&) {
    co_return asset("keldmarch-mail-favicon.png", "image/png");
}

}  // namespace keldmarch_mail
