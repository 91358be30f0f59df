#pragma once
// The query string of a request, read as application/x-www-form-urlencoded
// pairs: split at "&", each piece at its first "=" (a piece without one is a
// name with the empty value), "+" read as a blank, percent escapes decoded;
// empty pieces are skipped. Names compare exactly (case-sensitive).
//
// Only the members a handler asks for are checked: asking for a member given
// twice, or for a required one that is absent, is a rejection; other names,
// repeated or not, are ignored.
//
//     auto query = Query::parse(request);
//     if (!query) co_return std::move(query).error();
//     auto id = query->required("id");                  // Extracted<std::string>
//     auto limit = query->optional_unsigned("limit");   // Extracted<std::optional<uint64_t>>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/message.hpp"
#include "core/http/rejection.hpp"

namespace keldmarch_mail {

class Query {
  public:
    using Pair = std::pair<std::string, std::string>;

    // The decoded pairs of `raw` (the bytes after "?"; none is the empty
    // query). A bad percent escape or a name or value that does not decode to
    // UTF-8 is the malformed-query rejection.
    [[nodiscard]] static Extracted<Query> parse(std::optional<std::string_view> raw);
    [[nodiscard]] static Extracted<Query> parse(const Request& request);

    // Every pair in the order given.
    [[nodiscard]] const std::vector<Pair>& pairs() const { return pairs_; }

    // The one value of `name`; absent or repeated is a rejection.
    [[nodiscard]] Extracted<std::string> required(std::string_view name) const;
    // The one value of `name`, or none when absent; repeated is a rejection.
    [[nodiscard]] Extracted<std::optional<std::string>> optional(std::string_view name) const;
    // As `optional`, the value read as an unsigned 64-bit decimal number
    // (ASCII digits, one leading "+" allowed). Anything else, the empty value
    // included, is the malformed-query rejection naming the member.
    [[nodiscard]] Extracted<std::optional<std::uint64_t>> optional_unsigned(
        std::string_view name) const;

  private:
    std::vector<Pair> pairs_;
};

// `text` as an unsigned 64-bit decimal number: ASCII digits, optionally after
// one "+", nothing else, within range.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace keldmarch_mail
