// `parse_json`: the upstream JSON parser (core/json_document.hpp) as a Result.
#include <utility>

#include "core/json.hpp"
#include "core/json_document.hpp"

namespace keldmarch_mail {

Result<Json> parse_json(std::string_view text, boost::json::storage_ptr storage) {
    std::string error;
    auto document = parse_json_document(text, std::move(storage), error);
    if (!document) return fail("invalid JSON: " + error);
    // Moving keeps the document's storage.
    return Result<Json>(std::in_place, std::move(*document));
}

Result<Json> parse_json(std::string_view text) {
    return parse_json(text, {});
}

}  // namespace keldmarch_mail
