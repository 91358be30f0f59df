#include "core/json_dom.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "core/json_document.hpp"
#include "core/json_text.hpp"

namespace keldmarch_mail {
namespace {

namespace dom = simdjson::dom;

// simdjson refuses containers nested this deep one level before parse_json
// does, never after it.
static_assert(json_document_max_depth == simdjson::DEFAULT_MAX_DEPTH);

// False when the document holds a double zero (see the header). The tape is
// simdjson's documented format: a root entry whose payload is the index right
// after the last entry, and integers and doubles taking a second entry for
// their value.
bool without_double_zero(const dom::document& document) {
    const std::uint64_t* tape = document.tape.get();
    const std::size_t end = tape[0] & simdjson::internal::JSON_VALUE_MASK;
    for (std::size_t i = 1; i < end; ++i) {
        switch (static_cast<char>(tape[i] >> 56)) {
            case 'd': {
                double d;
                std::memcpy(&d, &tape[i + 1], sizeof d);
                if (d == 0) return false;
                ++i;
                break;
            }
            case 'l':
            case 'u':
                ++i;
                break;
            default:
                break;
        }
    }
    return true;
}

void write_value(JsonElement value, std::string& out);

void write_object(dom::object object, std::string& out) {
    // Small objects are the rule: the members are sorted in a buffer on the
    // stack when they fit in it.
    struct Member {
        std::string_view key;
        JsonElement value;
    };
    constexpr std::size_t on_stack = 32;
    std::array<Member, on_stack> small;
    std::vector<Member> large;
    std::span<Member> members;
    // (simdjson's count saturates far above the buffer's size.)
    if (object.size() <= on_stack) {
        std::size_t count = 0;
        for (const dom::key_value_pair member : object) small[count++] = {member.key, member.value};
        members = std::span<Member>(small.data(), count);
    } else {
        for (const dom::key_value_pair member : object) large.push_back({member.key, member.value});
        members = large;
    }
    json_text::sort_members(members, [](const Member& m) { return m.key; });
    out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Of members with the same name (now side by side, in document
        // order) the last is written.
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        if (!first) out.push_back(',');
        first = false;
        json_text::append_string(members[i].key, out);
        out.push_back(':');
        write_value(members[i].value, out);
    }
    out.push_back('}');
}

void write_value(JsonElement value, std::string& out) {
    switch (value.type()) {
        case dom::element_type::NULL_VALUE:
            out += "null";
            break;
        case dom::element_type::BOOL:
            out += value.get_bool().value_unsafe() ? "true" : "false";
            break;
        case dom::element_type::INT64:
            json_text::append_integer(value.get_int64().value_unsafe(), out);
            break;
        case dom::element_type::UINT64:
            json_text::append_integer(value.get_uint64().value_unsafe(), out);
            break;
        case dom::element_type::DOUBLE:
            json_text::append_double(value.get_double().value_unsafe(), out);
            break;
        case dom::element_type::STRING:
            json_text::append_string(value.get_string().value_unsafe(), out);
            break;
        case dom::element_type::ARRAY: {
            out.push_back('[');
            bool first = true;
            // A named copy: a range-for over the temporary result would
            // outlive it.
            const dom::array array = value.get_array().value_unsafe();
            for (JsonElement element : array) {
                if (!first) out.push_back(',');
                first = false;
                write_value(element, out);
            }
            out.push_back(']');
            break;
        }
        case dom::element_type::OBJECT:
            write_object(value.get_object().value_unsafe(), out);
            break;
    }
}

}  // namespace

JsonDom::JsonDom(std::unique_ptr<dom::document> document) : document_(std::move(document)) {}

std::optional<JsonDom> JsonDom::parse(std::string_view text, std::size_t spare_capacity) {
    if (text.size() > json_dom_max_bytes) return std::nullopt;
    // The parser's own buffers (the structure of the document being read)
    // are kept by each thread for its next document, up to a size; the DOM
    // goes into a document of its own, which lives as long as the result.
    constexpr std::size_t cached_up_to = std::size_t{4} << 20;
    thread_local dom::parser cached;
    std::optional<dom::parser> own;
    dom::parser& parser = text.size() <= cached_up_to ? cached : own.emplace();
    auto document = std::make_unique<dom::document>();
    const bool copy = spare_capacity < simdjson::SIMDJSON_PADDING;
    auto root = parser.parse_into_document(*document, text.data(), text.size(), copy);
    if (root.error() != simdjson::SUCCESS) return std::nullopt;
    if (!without_double_zero(*document)) return std::nullopt;
    return JsonDom(std::move(document));
}

JsonElement JsonDom::root() const {
    return document_->root();
}

std::optional<JsonElement> member(JsonElement value, std::string_view name) {
    dom::object object;
    if (value.get(object) != simdjson::SUCCESS) return std::nullopt;
    std::optional<JsonElement> found;
    for (const dom::key_value_pair member : object)
        if (member.key == name) found = member.value;
    return found;
}

std::optional<std::string_view> text_of(JsonElement value) {
    std::string_view text;
    if (value.get(text) != simdjson::SUCCESS) return std::nullopt;
    return text;
}

void write_json(JsonElement value, std::string& out) {
    write_value(value, out);
}

}  // namespace keldmarch_mail
