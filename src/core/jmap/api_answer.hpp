#pragma once
// An API answer of the mail server read in the form that costs least: its
// DOM (core/json_dom.hpp) where that stands for exactly its tree, its tree
// (core/json.hpp) otherwise. The message lists read the DOM directly; every
// other caller takes the tree from `Session::call`.
//
//     auto body = co_await session.call_body(calls, false);   // Result<std::string>
//     auto answer = read_api_answer(*body);                    // Result<ApiAnswer>
//     if (answer->dom) auto got = method(answer->dom->root(), "g", "Email/get");
//
// simdjson.h is large: include this header only where a DOM is read.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_dom.hpp"

namespace keldmarch_mail {

struct ApiAnswer {
    std::optional<JsonDom> dom;  // the answer, when its DOM stands for its tree
    Json tree;                   // the answer otherwise (null while `dom` is set)
};

// The answer in `body`, failing as `Session::call` fails for it ("invalid
// JSON: <what>", "invalid JMAP response" without a "methodResponses" array).
[[nodiscard]] Result<ApiAnswer> read_api_answer(const std::string& body);

// What `method` (core/jmap/app.hpp) finds in the tree of the same answer, read
// from its DOM: the same arguments, or the same failure.
[[nodiscard]] Result<JsonElement> method(JsonElement response, std::string_view call_id,
                                         std::string_view name);

}  // namespace keldmarch_mail
