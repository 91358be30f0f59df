#pragma once
// JSON values and the one JSON writer.
//
// Every JSON text the gateway writes (answers to the browser, JMAP requests,
// audit records) goes through `write_json`: compact, the members of every
// object in ascending byte order of their names at every depth, characters
// outside ASCII kept as UTF-8. Boost.JSON objects keep insertion order, so
// builders may add members in any order.
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace keldmarch_mail {

using Json = boost::json::value;
using JsonObject = boost::json::object;
using JsonArray = boost::json::array;
using JsonString = boost::json::string;

// The compact, key-sorted text of `value`.
std::string write_json(const Json& value);
// Appends the compact, key-sorted text of `value` to `out`.
void write_json(const Json& value, std::string& out);
// The size in bytes of `write_json(value)`, without writing it: reserved
// first, a text that carries a secret is written without the copies that
// growing it would leave behind.
std::size_t json_text_size(const Json& value);

// Overwrites every string of `value` (members and elements at every depth)
// with zero bytes in place and empties it, for a tree that held a secret.
void wipe_strings(Json& value);

// Parses a JSON document from the mail server or the OAuth issuer (trusted
// for structure, not for content): any depth up to a generous limit, repeated
// members keep the last value. Fails with "invalid JSON: <what>".
Result<Json> parse_json(std::string_view text);
// The same, with every string, array and object of the tree in `storage`
// (e.g. a monotonic arena that outlives the result).
Result<Json> parse_json(std::string_view text, boost::json::storage_ptr storage);

}  // namespace keldmarch_mail
