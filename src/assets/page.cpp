/*
 * Builds the HTML page by text replacement. render_page supplies the embedded template, and
 * fill_page puts in the token, the mode text and the escaped organization name, one pass after the
 * other.
 */
#include "assets/page.hpp"

#include "assets/embedded.hpp"
#include "core/text.hpp"

namespace keldmarch_mail {
namespace {

// The three placeholders must be spelled here as in the template, or fill_page finds nothing to
// replace.
constexpr std::string_view csrf_placeholder = "MAIL_CSRF_PLACEHOLDER";
constexpr std::string_view mode_placeholder = "MAIL_INTERACTIVE_PLACEHOLDER";
constexpr std::string_view org_name_placeholder = "MAIL_ORG_NAME_PLACEHOLDER";

// Text made safe for HTML content and quoted attribute values alike.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Reads only the input, never the output, so the ampersand of an added entity is not escaped
    // again: R&D becomes R&amp;D.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string_view sign_in_mode_text(SignInMode mode) {
    switch (mode) {
        case SignInMode::Production:
            return "oauth";
        case SignInMode::LabSignIn:
            return "yes";
        case SignInMode::FixedLab:
            return "no";
    }
    // Reached only by a value outside the enumerators, which gets the same text as FixedLab.
    return "no";
}

std::string fill_page(std::string_view page_template, std::string_view csrf_token, SignInMode mode,
                      std::string_view org_name) {
    const std::string escaped_name = escape_html(org_name);
    std::string page = replace_all(page_template, csrf_placeholder, csrf_token);
    page = replace_all(page, mode_placeholder, sign_in_mode_text(mode));
    return replace_all(page, org_name_placeholder, escaped_name);
}

// The template is looked up once, on the first call; keeping a view relies on the embedded bytes
// living as long as the process.
std::string render_page(std::string_view csrf_token, SignInMode mode, std::string_view org_name) {
    // index.html is part of every build; its absence is a broken build, not a request failure.
    static const std::string_view page_template = embedded_asset("index.html").value();
    return fill_page(page_template, csrf_token, mode, org_name);
}

}  // namespace keldmarch_mail
