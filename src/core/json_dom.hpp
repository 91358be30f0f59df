#pragma once
// Upstream JSON read without building a tree: simdjson's DOM (a tape of the
// document's values, its strings unescaped once) read in place by the code
// that needs it, for the large documents where the tree costs most (the
// message lists of GET /api/mail).
//
//     auto dom = JsonDom::parse(body);         // nothing: read `body` with parse_json
//     if (dom) write_json(dom->root(), out);   // the text write_json(*parse_json(body)) gives
//
// `JsonDom::parse` gives a DOM only for a document whose DOM stands for
// exactly the tree that parse_json (core/json.hpp) builds from it, read as
// parse_json reads it: a repeated object member keeps its last value
// (`member`, `write_json`). Every other document gives nothing, and the caller
// reads it with parse_json, which then gives its tree or its error:
//   - what simdjson refuses: among the refusals of parse_json, also numbers
//     that parse_json takes (an integer beyond 64 bits or a double beyond its
//     range, which parse_json reads as a double or an infinity);
//   - a document holding a double zero, which is where simdjson takes numbers
//     that parse_json refuses (an exponent past the range that parse_json
//     accepts, "1e-2147483648", underflows to zero);
//   - a document over `json_dom_max_bytes`;
//   - a document nested as deep as json_document_max_depth, which simdjson
//     refuses one level sooner than parse_json.
//
// simdjson.h is large: include this header only where a DOM is read.
#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace keldmarch_mail {

using JsonElement = simdjson::dom::element;

// Documents above this size go to parse_json.
inline constexpr std::size_t json_dom_max_bytes = std::size_t{256} << 20;

class JsonDom {
  public:
    // Parses `text`. The DOM keeps copies of the strings, so `text` may go
    // as soon as this returns. When the string has at least
    // SIMDJSON_PADDING bytes of capacity beyond its size, it is read in place;
    // otherwise it is copied once.
    [[nodiscard]] static std::optional<JsonDom> parse(std::string_view text,
                                                      std::size_t spare_capacity = 0);
    [[nodiscard]] static std::optional<JsonDom> parse(const std::string& text) {
        return parse(text, text.capacity() - text.size());
    }

    [[nodiscard]] JsonElement root() const;

  private:
    explicit JsonDom(std::unique_ptr<simdjson::dom::document> document);
    std::unique_ptr<simdjson::dom::document> document_;
};

// The value of the last member named `name`, when `value` is an object that
// has one.
[[nodiscard]] std::optional<JsonElement> member(JsonElement value, std::string_view name);

// The text of a string value.
[[nodiscard]] std::optional<std::string_view> text_of(JsonElement value);

// Appends the text that write_json (core/json.hpp) gives for the tree of the
// same document: compact, the members of every object in ascending byte
// order of their names, a repeated member written once, with its last value.
void write_json(JsonElement value, std::string& out);

}  // namespace keldmarch_mail
