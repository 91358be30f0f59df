#include "diagnostics/suggestions.hpp"

#include "core/helpers.hpp"
#include "core/text.hpp"

namespace keldmarch_mail::diagnostics {
namespace {

constexpr std::size_t max_label_chars = 120;

// The length of the UTF-8 character at the start of `text`, and whether it
// is a control character; a byte that begins no well-formed character counts
// as one control character of its own, so it is dropped.
std::pair<std::size_t, bool> next_char(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return {1, b0 < 0x20 || b0 == 0x7F};
    const std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (length == 0 || text.size() < length) return {1, true};
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return {1, true};
    const auto b1 = static_cast<unsigned char>(text[1]);
    return {length, b0 == 0xC2 && b1 >= 0x80 && b1 <= 0x9F};
}

}  // namespace

JsonObject ContactEntry::to_json() const {
    return JsonObject{{"email", email}, {"name", name}, {"source", source}};
}

std::string needle(std::string_view search_text) {
    return ascii_lower(search_text);
}

std::string clean_label(std::string_view name) {
    std::string kept;
    std::size_t chars = 0;
    while (!name.empty() && chars < max_label_chars) {
        const auto [length, control] = next_char(name);
        if (!control) {
            kept.append(name.substr(0, length));
            ++chars;
        }
        name.remove_prefix(length);
    }
    return std::string(trim(kept));
}

void push_contact(Suggestions& found, std::string_view offered, std::string_view name,
                  std::string_view source) {
    const std::string_view email = trim(offered);
    if (!address(email)) return;
    std::string key = ascii_lower(email);
    if (found.keys.contains(key)) return;
    std::string label = clean_label(name);
    if (!found.needle.empty() && key.find(found.needle) == std::string::npos &&
        ascii_lower(label).find(found.needle) == std::string::npos)
        return;
    found.keys.insert(std::move(key));
    found.entries.push_back({std::move(label), std::string(email), source});
}

}  // namespace keldmarch_mail::diagnostics
