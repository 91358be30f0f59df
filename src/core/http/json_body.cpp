/*
 * Turns a request body into JSON or a ready-made rejection, judging the content type first so that
 * a body of another type is never parsed.
 */
#include "core/http/json_body.hpp"

#include "core/text.hpp"

namespace keldmarch_mail {

bool json_content_type(const Headers& headers) {
    const auto value = headers.first("content-type");
    if (!value) return false;
    // "Application/JSON ; charset=utf-8" becomes "application/json"; without a semicolon the whole
    // value is kept.
    std::string essence = ascii_lower(trim(value->substr(0, value->find(';'))));
    if (essence == "application/json") return true;
    return essence.starts_with("application/") && essence.ends_with("+json");
}

Extracted<Json> json_body(const Request& request) {
    if (!json_content_type(request.headers))
        return std::unexpected(reject(Rejection::missing_json_content_type));
    auto json = parse_browser_json(request.body);
    if (!json) return std::unexpected(reject(Rejection::malformed_json, json.error().message()));
    return std::move(*json);
}

}  // namespace keldmarch_mail
