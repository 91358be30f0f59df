#pragma once
// Reading a JSON body that carries a password (account creation, password
// reset) so that the password is left in one place only: the request's
// SecretString member.
//
//     auto input = secret_json_body<CreateAccountInput>(request, create_fields());
//     if (!input) co_return std::move(input).error();   // the framework's rejection
//
// Whatever the outcome, the raw request body and every string of its parsed
// tree are overwritten before return. A rejection names fields and JSON
// types only, never a value.
#include "core/http/json_body.hpp"
#include "core/http/message.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/secret.hpp"

namespace keldmarch_mail::admin {

template <class T, class... M>
[[nodiscard]] Extracted<T> secret_json_body(Request& request, const Fields<T, M...>& table) {
    auto json = json_body(request);
    wipe_string(request.body);
    if (!json) return std::unexpected(std::move(json).error());
    auto value = decode<T>(*json, table);
    wipe_strings(*json);
    if (!value) return std::unexpected(reject(Rejection::malformed_json, value.error().message()));
    return std::move(*value);
}

}  // namespace keldmarch_mail::admin
