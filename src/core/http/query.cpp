/*
 * Splits a query string into decoded pairs once, then answers lookups by scanning them. `required`
 * and `optional_unsigned` both build on `optional`, so a repeated member is refused the same way
 * in each, and they pass its rejection on unchanged.
 */
#include "core/http/query.hpp"

#include <charconv>
#include <string>

#include "core/http/percent.hpp"

namespace keldmarch_mail {

Extracted<Query> Query::parse(std::optional<std::string_view> raw) {
    Query query;
    if (!raw) return query;
    std::string_view rest = *raw;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        // Without an "&" the count is npos and the piece is all that is left; `substr(0, eq)`
        // below relies on the same rule.
        const std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // Decoding comes after splitting, so escaped separators stay data: `a=b%26c` gives one
        // pair, `a` with `b&c`.
        auto decoded_name = percent_decode(name, true);
        auto decoded_value = percent_decode(value, true);
        if (!decoded_name || !decoded_value)
            return std::unexpected(
                reject(Rejection::malformed_query, "invalid percent-encoding or UTF-8"));
        query.pairs_.emplace_back(std::move(*decoded_name), std::move(*decoded_value));
    }
    return query;
}

Extracted<Query> Query::parse(const Request& request) {
    if (!request.query) return parse(std::nullopt);
    return parse(std::string_view(*request.query));
}

Extracted<std::optional<std::string>> Query::optional(std::string_view name) const {
    const Pair* found = nullptr;
    // The scan goes on after a match, since a repetition can only be seen by reading the rest.
    for (const auto& pair : pairs_) {
        if (pair.first != name) continue;
        if (found) return std::unexpected(reject(Rejection::repeated_query_member, name));
        found = &pair;
    }
    if (!found) return std::optional<std::string>{};
    return std::optional<std::string>(found->second);
}

Extracted<std::string> Query::required(std::string_view name) const {
    auto value = optional(name);
    if (!value) return std::unexpected(std::move(value).error());
    if (!*value) return std::unexpected(reject(Rejection::missing_query_member, name));
    return std::move(**value);
}

Extracted<std::optional<std::uint64_t>> Query::optional_unsigned(std::string_view name) const {
    auto value = optional(name);
    if (!value) return std::unexpected(std::move(value).error());
    if (!*value) return std::optional<std::uint64_t>{};
    const auto number = parse_unsigned(**value);
    if (!number)
        return std::unexpected(
            reject(Rejection::malformed_query,
                   "member `" + std::string(name) + "` is not an unsigned 64-bit decimal number"));
    return std::optional<std::uint64_t>(*number);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    // `from_chars` takes no leading "+". In a query string the sign has to arrive as `%2B`,
    // because `Query::parse` reads a plain "+" as a blank.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow ends here: 18446744073709551615 is accepted, one more gives `result_out_of_range`
    // and so nothing.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace keldmarch_mail
