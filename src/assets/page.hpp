#pragma once
// The browser page: the embedded page template filled in for one request.
#include <string>
#include <string_view>

#include "core/sign_in_mode.hpp"

namespace keldmarch_mail {

// The text the client script reads from the "mail-interactive" meta element.
[[nodiscard]] std::string_view sign_in_mode_text(SignInMode mode);

// `page_template` with its placeholders filled: the CSRF token (unchanged), then the mode, then
// the HTML-escaped organization name. The name goes in last, so no text inside it is ever taken
// for a placeholder.
[[nodiscard]] std::string fill_page(std::string_view page_template, std::string_view csrf_token,
                                    SignInMode mode, std::string_view org_name);

// The embedded page ("index.html") filled for one request.
[[nodiscard]] std::string render_page(std::string_view csrf_token, SignInMode mode,
                                      std::string_view org_name);

}  // namespace keldmarch_mail
