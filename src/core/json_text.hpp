#pragma once
// The pieces of the one JSON writer (core/json.hpp), shared by the writer of
// Boost.JSON trees and that of simdjson's DOM (core/json_dom.hpp), so that the
// two write the same text for the same document: strings with the same
// escapes, numbers alike, the members of an object in the same order.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json_string_scan.hpp"

namespace keldmarch_mail::json_text {

// Appends `s` as a JSON string: '"', '\\' and control characters escaped
// (the short escapes where JSON has one, else \u00XX), everything else, UTF-8
// included, as it stands.
inline void append_string(std::string_view s, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    const char* const begin = s.data();
    const char* const end = begin + s.size();
    out.push_back('"');
    const char* run = begin;  // start of the pending run of bytes that need no escape
    for (const char* p = json_scan::find_escape(begin, end); p != end;
         p = json_scan::find_escape(p + 1, end)) {
        const auto c = static_cast<unsigned char>(*p);
        out.append(run, static_cast<std::size_t>(p - run));
        run = p + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
}

template <class N>
void append_integer(N n, std::string& out) {
    std::array<char, 24> buf;
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
    out.append(buf.data(), end);
}

// The shortest text that reads back as `d`; "null" for an infinity or NaN,
// which JSON cannot write.
inline void append_double(double d, std::string& out) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    std::array<char, 32> buf;
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
    out.append(buf.data(), end);
}

// The first eight bytes of `s` as a big-endian number, zero-padded: two names
// that differ there compare like these numbers.
[[nodiscard]] inline std::uint64_t name_prefix(std::string_view s) {
    std::uint64_t word = 0;
    const std::size_t n = s.size() < 8 ? s.size() : 8;
    for (std::size_t i = 0; i < n; ++i)
        word |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i])) << (56 - 8 * i);
    return word;
}

// Sorts `members` ascending by the byte order of `name(member)`, keeping
// members of the same name in their order. Objects are small as a rule: an
// insertion sort on the names' prefixes, computed once each.
template <class Member, class Name>
void sort_members(std::span<Member> members, Name name) {
    constexpr std::size_t small = 32;
    if (members.size() > small) {
        std::stable_sort(members.begin(), members.end(),
                         [&](const Member& a, const Member& b) { return name(a) < name(b); });
        return;
    }
    std::array<std::uint64_t, small> prefixes;
    for (std::size_t i = 0; i < members.size(); ++i) {
        Member member = members[i];
        const std::string_view key = name(member);
        const std::uint64_t prefix = name_prefix(key);
        std::size_t j = i;
        for (; j > 0; --j) {
            const bool less =
                prefix != prefixes[j - 1] ? prefix < prefixes[j - 1] : key < name(members[j - 1]);
            if (!less) break;
            prefixes[j] = prefixes[j - 1];
            members[j] = members[j - 1];
        }
        prefixes[j] = prefix;
        members[j] = member;
    }
}

}  // namespace keldmarch_mail::json_text
