#pragma once
// The application/x-www-form-urlencoded writing of names and values, as
// browsers and OAuth servers read it: ASCII letters, digits and "*-._" stay,
// a blank becomes "+", every other byte is percent-encoded (upper-case hex).
// Used for the authorization URL's query and the token request's body.
#include <string>
#include <string_view>

namespace keldmarch_mail::oauth {

// One name or value in its encoded form.
[[nodiscard]] std::string form_component(std::string_view text);

// Appends "name=value" (both encoded) to a form body, after "&" when the body
// is not empty.
void append_form_pair(std::string& body, std::string_view name, std::string_view value);

}  // namespace keldmarch_mail::oauth
