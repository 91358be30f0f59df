/*
 * Encodes names and values for form bodies and joins them into pairs, so that "a b&c" is written
 * as "a+b%26c".
 */
#include "oauth/form_encoding.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

namespace keldmarch_mail::oauth {

std::string form_component(std::string_view text) {
    // "+" is not among the kept characters and becomes "%2B", so it cannot be mistaken for an
    // encoded blank.
    static constexpr auto kept =
        boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("*-._");
    boost::urls::encoding_opts options;
    options.space_as_plus = true;
    return boost::urls::encode(text, kept, options);
}

void append_form_pair(std::string& body, std::string_view name, std::string_view value) {
    if (!body.empty()) body += '&';
    body += form_component(name);
    body += '=';
    body += form_component(value);
}

}  // namespace keldmarch_mail::oauth
