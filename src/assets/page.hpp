#pragma once
// The browser page: the embedded page template filled in for one request.
#include <string>
#include <string_view>

namespace keldmarch_mail {

// How the browser signs in, as the page tells the client script.
enum class SignInMode {
    Production,  // single sign-on through the organization's mail server: "oauth"
    LabSignIn,   // password sign-in against a configured organization domain: "yes"
    FixedLab,    // one fixed lab account, no sign-in at all: "no"
};

// The mode of a gateway: single sign-on wins over an organization domain.
[[nodiscard]] constexpr SignInMode sign_in_mode(bool holds_sign_on_flow, bool holds_org_domain) {
    if (holds_sign_on_flow) return SignInMode::Production;
    return holds_org_domain ? SignInMode::LabSignIn : SignInMode::FixedLab;
}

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
