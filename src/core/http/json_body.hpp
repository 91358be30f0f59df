#pragma once
// Taking a typed JSON body out of a request, with the HTTP layer's own
// rejections: no JSON content type (415), a body that is not JSON, that
// repeats a member, nests too deep or does not fit the type (400).
//
//     auto login = json_body<Login>(request, fields(field("email", &Login::email),
//                                                   field("password", &Login::password)));
//     if (!login) co_return std::move(login).error();
#include <string_view>

#include "core/http/message.hpp"
#include "core/http/rejection.hpp"
#include "core/json_read.hpp"

namespace keldmarch_mail {

// True when the Content-Type names JSON: "application/json" or a
// "application/<something>+json" type, parameters allowed, case-insensitive.
[[nodiscard]] bool json_content_type(const Headers& headers);

// The body parsed as browser JSON (content type checked first).
[[nodiscard]] Extracted<Json> json_body(const Request& request);

template <class T, class... M>
[[nodiscard]] Extracted<T> json_body(const Request& request, const Fields<T, M...>& table) {
    auto json = json_body(request);
    if (!json) return std::unexpected(std::move(json).error());
    auto value = decode<T>(*json, table);
    if (!value) return std::unexpected(reject(Rejection::malformed_json, value.error().message()));
    return std::move(*value);
}

}  // namespace keldmarch_mail
