#pragma once
// The recipient suggestions of one search: addresses gathered from several
// sources in turn, each address listed once (the first source that offers
// it wins), filtered by the search text.
//
//     Suggestions found(needle("Ann"));
//     push_contact(found, " ann@example.test ", "Ann Lee", "directory");
//     push_contact(found, "ANN@example.test", "", "recent");   // already listed
//     found.entries.front().source == "directory"
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"

namespace keldmarch_mail::diagnostics {

// One suggestion: the cleaned display name (possibly empty), the address as
// the source gave it (trimmed, case kept) and the fixed label of its source
// ("directory", "contacts", "recent", "policy" or "self").
struct ContactEntry {
    std::string name;
    std::string email;
    std::string_view source;

    // {"email", "name", "source"}.
    [[nodiscard]] JsonObject to_json() const;
};

struct Suggestions {
    explicit Suggestions(std::string needle) : needle(std::move(needle)) {}

    std::string needle;                    // what a suggestion must contain; empty matches all
    std::vector<ContactEntry> entries;     // in the order accepted
    std::unordered_set<std::string> keys;  // the accepted addresses, ASCII-lower-cased
};

// The search text as it is matched: ASCII letters lower-cased.
[[nodiscard]] std::string needle(std::string_view search_text);

// A display name made safe to show: the first 120 characters that are not
// control characters (U+0000..U+001F, U+007F..U+009F), trimmed of white space.
[[nodiscard]] std::string clean_label(std::string_view name);

// Offers one address. It is taken when, trimmed, it is a valid address that
// no earlier suggestion had (ignoring ASCII case) and, with a needle, when
// the lower-cased address or the lower-cased cleaned name contains it. An
// address refused for the needle may still be taken later from another source.
void push_contact(Suggestions& found, std::string_view address, std::string_view name,
                  std::string_view source);

}  // namespace keldmarch_mail::diagnostics
