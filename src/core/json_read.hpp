#pragma once
// Reading the JSON bodies that the browser sends.
//
// `parse_browser_json` is strict where `parse_json` (trusted peers) is not:
// nesting is limited, an object that names a member twice is refused at any
// depth (instead of silently keeping one of the values), and nothing but
// white space may follow the document.
//
// `decode` then turns the parsed body into a request struct through one field
// table, so no handler picks members by hand:
//
//     struct Login { std::string email; std::string password; };
//     auto login = decode<Login>(json, fields(field("email", &Login::email),
//                                             field("password", &Login::password)));
//
// Rules of the field table:
// - A member type fixes the JSON type it accepts: std::string (string), bool
//   (true/false), std::uint64_t (a non-negative integer, not written as a
//   fraction or exponent), std::vector<std::string> (array of strings),
//   JsonObject (object), JsonArray (array), Json (anything), SecretString
//   (string), a record type with a table of its own and std::vector of one
//   (an object or array each, by the record's table), and std::optional of
//   any of these (null or absent gives nothing). A record type names its
//   table through a function found by argument-dependent lookup:
//       auto json_fields(std::type_identity<BlobRef>) { return fields(...); }
// - `field(name, member)` is required, except for std::optional members,
//   which are optional with nothing as default; `field(name, member, value)`
//   is optional with `value` as default. A null is never a default: it is
//   accepted only by std::optional and Json members.
// - The object form: members are matched by name, members not in the table
//   are ignored.
// - The array form: the elements are the fields in table order; missing
//   trailing elements take their defaults (a missing required one is an
//   error), more elements than fields are an error.
// - Errors name the field: "missing field `email`", "invalid type: integer,
//   expected a string at `password`", "invalid type: integer, expected a
//   string at `to[2]`", "missing field `name` at `blobs[1]`", "invalid length
//   4, expected at most 3 elements at `blobs[0]`" (a record in the array form).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"

namespace keldmarch_mail {

// The deepest nesting of arrays and objects accepted in a browser body.
inline constexpr std::size_t browser_json_max_depth = 64;

// Parses a JSON document sent by the browser. Fails on a syntax error, on
// nesting deeper than `browser_json_max_depth`, on an object holding a
// repeated member ("duplicate field `name` at `path`", names compared after
// unescaping), and on anything but white space after the document.
[[nodiscard]] Result<Json> parse_browser_json(std::string_view body);

// Readers of one member value; `path` names it in the error.
namespace json_read_detail {
[[nodiscard]] Result<void> read_value(const Json& v, std::string& out, std::string_view path);
[[nodiscard]] Result<void> read_value(const Json& v, bool& out, std::string_view path);
[[nodiscard]] Result<void> read_value(const Json& v, std::uint64_t& out, std::string_view path);
[[nodiscard]] Result<void> read_value(const Json& v, std::vector<std::string>& out,
                                      std::string_view path);
[[nodiscard]] Result<void> read_value(const Json& v, JsonObject& out, std::string_view path);
[[nodiscard]] Result<void> read_value(const Json& v, JsonArray& out, std::string_view path);
[[nodiscard]] Result<void> read_value(const Json& v, Json& out, std::string_view path);
[[nodiscard]] Result<void> read_value(const Json& v, SecretString& out, std::string_view path);

template <class X>
[[nodiscard]] Result<void> read_value(const Json& v, std::optional<X>& out, std::string_view path) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    auto r = read_value(v, out.emplace(), path);
    if (!r) out.reset();
    return r;
}

// A type whose table `json_fields(std::type_identity<T>{})` names.
template <class T>
concept Record = requires {
    json_fields(std::type_identity<T>{});
};

template <Record T>
[[nodiscard]] Result<void> read_value(const Json& v, T& out, std::string_view path);
template <Record T>
[[nodiscard]] Result<void> read_value(const Json& v, std::vector<T>& out, std::string_view path);

[[nodiscard]] Error missing_field(std::string_view name);
[[nodiscard]] Error missing_field(std::string_view name, std::string_view at);
[[nodiscard]] Error too_many_elements(std::size_t got, std::size_t fields);
[[nodiscard]] Error too_many_elements(std::size_t got, std::size_t fields, std::string_view at);
[[nodiscard]] Error not_a_record(const Json& v);
[[nodiscard]] Error not_a_record(const Json& v, std::string_view at);
[[nodiscard]] Error not_an_array(const Json& v, std::string_view at);

template <class M>
inline constexpr bool is_optional = false;
template <class X>
inline constexpr bool is_optional<std::optional<X>> = true;
}  // namespace json_read_detail

// One entry of a field table: the member's name on the wire, the member, and
// its default when the member is optional.
template <class T, class M>
struct Field {
    std::string_view name;
    M T::*member;
    std::optional<M> fallback;
};

// A required member (optional with nothing as default for std::optional).
template <class T, class M>
[[nodiscard]] Field<T, M> field(std::string_view name, M T::*member) {
    if constexpr (json_read_detail::is_optional<M>) {
        return {name, member, M{}};
    } else {
        return {name, member, std::nullopt};
    }
}

// An optional member with `fallback` as its default.
template <class T, class M, class D>
requires std::is_constructible_v<M, D&&> && std::is_copy_constructible_v<M>
[[nodiscard]] Field<T, M> field(std::string_view name, M T::*member, D&& fallback) {
    return {name, member, M(std::forward<D>(fallback))};
}

template <class T, class... M>
struct Fields {
    std::tuple<Field<T, M>...> list;
};

template <class T, class... M>
[[nodiscard]] Fields<T, M...> fields(Field<T, M>... f) {
    return {std::tuple<Field<T, M>...>(std::move(f)...)};
}

namespace json_read_detail {
// Fills one member from `v` (null when the member or element is absent);
// `at` is where the record sits in the document, empty at the top.
template <class T, class M>
bool fill(const Json* v, const Field<T, M>& f, T& out, std::optional<Error>& error,
          std::string_view at) {
    if (!v) {
        if (!f.fallback) {
            error.emplace(at.empty() ? missing_field(f.name) : missing_field(f.name, at));
            return false;
        }
        if constexpr (std::is_copy_assignable_v<M>) out.*f.member = *f.fallback;
        return true;
    }
    const std::string nested =
        at.empty() ? std::string() : std::string(at) + '.' + std::string(f.name);
    if (auto r = read_value(*v, out.*f.member, at.empty() ? f.name : std::string_view(nested));
        !r) {
        error.emplace(std::move(r.error()));
        return false;
    }
    return true;
}

// Decodes `json` into `out` by `table`; `at` as for `fill`.
template <class T, class... M>
[[nodiscard]] Result<void> decode_into(const Json& json, const Fields<T, M...>& table, T& out,
                                       std::string_view at) {
    std::optional<Error> error;
    if (const auto* obj = json.if_object()) {
        std::apply(
            [&](const auto&... f) { (fill(obj->if_contains(f.name), f, out, error, at) && ...); },
            table.list);
    } else if (const auto* arr = json.if_array()) {
        if (arr->size() > sizeof...(M))
            return std::unexpected(at.empty() ? too_many_elements(arr->size(), sizeof...(M))
                                              : too_many_elements(arr->size(), sizeof...(M), at));
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                ((fill(i < arr->size() ? &(*arr)[i] : nullptr, f, out, error, at) && (++i, true)) &&
                 ...);
            },
            table.list);
    } else {
        return std::unexpected(at.empty() ? not_a_record(json) : not_a_record(json, at));
    }
    if (error) return std::unexpected(std::move(*error));
    return {};
}

template <Record T>
Result<void> read_value(const Json& v, T& out, std::string_view path) {
    out = T{};
    return decode_into(v, json_fields(std::type_identity<T>{}), out, path);
}

template <Record T>
Result<void> read_value(const Json& v, std::vector<T>& out, std::string_view path) {
    const auto* arr = v.if_array();
    if (!arr) return std::unexpected(not_an_array(v, path));
    out.clear();
    out.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) {
        const std::string at = std::string(path) + '[' + std::to_string(i) + ']';
        if (auto r = read_value((*arr)[i], out.emplace_back(), at); !r) return r;
    }
    return {};
}
}  // namespace json_read_detail

// Decodes `json` (an object, or an array in table order) into a new T.
template <class T, class... M>
[[nodiscard]] Result<T> decode(const Json& json, const Fields<T, M...>& table) {
    T out{};
    if (auto r = json_read_detail::decode_into(json, table, out, {}); !r) return pass_up(r);
    return out;
}

}  // namespace keldmarch_mail
