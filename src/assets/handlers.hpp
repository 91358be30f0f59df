#pragma once
// The browser client's routes: the page with its placeholders filled for the
// requesting browser, and the embedded stylesheet, script and images.
#include "core/http/message.hpp"
#include "core/task.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail {

[[nodiscard]] Task<Answer> index(tenant::Gateway& state, Request& request);
[[nodiscard]] Task<Answer> app_css(tenant::Gateway& state, Request& request);
[[nodiscard]] Task<Answer> app_js(tenant::Gateway& state, Request& request);
[[nodiscard]] Task<Answer> logo_png(tenant::Gateway& state, Request& request);
[[nodiscard]] Task<Answer> favicon_png(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail
