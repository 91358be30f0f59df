#pragma once
// The parser for JSON documents from the mail server and the OAuth issuer.
//
// It builds the same tree as boost::json::parse with a depth limit of
// `json_document_max_depth` (RFC 8259 JSON, one value and then only white
// space, strings in valid UTF-8, repeated object members keeping the last
// value in the place of the first, integers as int64 or uint64 where they
// fit and as double otherwise), but reads strings sixteen bytes at a time
// also after an escape, which is where message bodies spend their bytes.
//
// It needs nothing but the standard library and Boost.JSON, so the fuzz
// targets can build it; `parse_json` (core/json.hpp) wraps it for the rest.
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keldmarch_mail {

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t json_document_max_depth = 1024;

// Parses `text`; every string, array and object of the tree is in `storage`
// (keep the tree in a value that uses the same storage: assigning it to a
// value on another storage copies it). On failure returns nothing and sets
// `error` to a short description ("syntax error", "too deep", ...).
[[nodiscard]] std::optional<boost::json::value> parse_json_document(
    std::string_view text, boost::json::storage_ptr storage, std::string& error);

}  // namespace keldmarch_mail
