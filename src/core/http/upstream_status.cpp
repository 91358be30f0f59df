// Status lines of upstream answers: reason phrases and the status error.
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/http/upstream_client.hpp"

namespace keldmarch_mail {

// Names are compared byte for byte, with no case folding here. When a header is repeated the first
// one wins, and the view points into this response.
std::optional<std::string_view> UpstreamResponse::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return std::string_view(value);
    return std::nullopt;
}

std::string_view reason_phrase(unsigned status) {
    // Beast's table knows every standard phrase but these two.
    if (status == 418) return "I'm a teapot";
    if (status == 425) return "Too Early";
    const auto reason =
        boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
    // Beast's placeholder for a code it does not know becomes an empty phrase, so `status_error`
    // writes the bare number.
    if (reason == "<unknown-status>") return {};
    return {reason.data(), reason.size()};
}

std::optional<Error> status_error(unsigned status, std::string_view url) {
    if (status < 400 || status > 599) return std::nullopt;
    std::string shown;
    // Only the parsed URL without its user and password is shown. Text that does not parse is left
    // out, since it could still hold them, and the message then ends in "for url ()".
    if (auto parsed = boost::urls::parse_uri_reference(url)) {
        boost::urls::url u(*parsed);
        u.remove_userinfo();
        shown = u.buffer();
    }
    // Status 404 gives "HTTP status client error (404 Not Found)", 503 takes the server wording.
    std::string text = status < 500 ? "HTTP status client error (" : "HTTP status server error (";
    text += std::to_string(status);
    if (auto reason = reason_phrase(status); !reason.empty()) {
        text += ' ';
        text += reason;
    }
    text += ") for url (" + shown + ")";
    return Error::http_status(status, std::move(text));
}

}  // namespace keldmarch_mail
