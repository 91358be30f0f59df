#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/json.hpp"
#include "core/json_string_scan.hpp"

namespace keldmarch_mail {
namespace {

// The index of the first byte at or after `i` that needs an escape, or
// s.size().
std::size_t next_escape(std::string_view s, std::size_t i) {
    const char* begin = s.data();
    return static_cast<std::size_t>(json_scan::find_escape(begin + i, begin + s.size()) - begin);
}

void write_string(std::string_view s, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = next_escape(s, 0); i < s.size(); i = next_escape(s, i + 1)) {
        const auto c = static_cast<unsigned char>(s[i]);
        out.append(s.data() + run, i - run);
        run = i + 1;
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
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

template <class N>
void write_number(N n, std::string& out) {
    std::array<char, 32> buf;
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
    out.append(buf.data(), end);
}

// The first eight bytes of `s` as a big-endian number, zero-padded: two keys
// that differ there compare like these numbers.
std::uint64_t key_prefix(std::string_view s) {
    std::uint64_t word = 0;
    const std::size_t n = s.size() < 8 ? s.size() : 8;
    for (std::size_t i = 0; i < n; ++i)
        word |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i])) << (56 - 8 * i);
    return word;
}

// Members in ascending byte order of their names. Objects are small as a
// rule: an insertion sort on the names' prefixes, computed once each.
void sort_members(std::span<const boost::json::key_value_pair*> members) {
    if (members.size() > 32) {
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return a->key() < b->key(); });
        return;
    }
    std::array<std::uint64_t, 32> prefixes;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto* member = members[i];
        const std::uint64_t prefix = key_prefix(member->key());
        std::size_t j = i;
        for (; j > 0; --j) {
            const bool less = prefix != prefixes[j - 1] ? prefix < prefixes[j - 1]
                                                        : member->key() < members[j - 1]->key();
            if (!less) break;
            prefixes[j] = prefixes[j - 1];
            members[j] = members[j - 1];
        }
        prefixes[j] = prefix;
        members[j] = member;
    }
}

void write_value(const Json& v, std::string& out) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out += "null";
            break;
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case boost::json::kind::int64:
            write_number(v.get_int64(), out);
            break;
        case boost::json::kind::uint64:
            write_number(v.get_uint64(), out);
            break;
        case boost::json::kind::double_: {
            const double d = v.get_double();
            if (std::isfinite(d)) {
                write_number(d, out);
            } else {
                out += "null";
            }
            break;
        }
        case boost::json::kind::string: {
            const auto& s = v.get_string();
            write_string(std::string_view(s.data(), s.size()), out);
            break;
        }
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_value(e, out);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            const auto& obj = v.get_object();
            // Small objects are the rule: sort pointers to the members, not
            // the members, in a buffer on the stack when they fit in it.
            using Member = const boost::json::key_value_pair*;
            constexpr std::size_t on_stack = 32;
            std::array<Member, on_stack> small;
            std::vector<Member> large;
            Member* first_member = small.data();
            if (obj.size() > on_stack) {
                large.resize(obj.size());
                first_member = large.data();
            }
            std::span<Member> members(first_member, obj.size());
            std::size_t at = 0;
            for (const auto& kv : obj) members[at++] = &kv;
            sort_members(members);
            out.push_back('{');
            bool first = true;
            for (const auto* kv : members) {
                if (!first) out.push_back(',');
                first = false;
                write_string(kv->key(), out);
                out.push_back(':');
                write_value(kv->value(), out);
            }
            out.push_back('}');
            break;
        }
    }
}

}  // namespace

void write_json(const Json& value, std::string& out) {
    write_value(value, out);
}

std::string write_json(const Json& value) {
    std::string out;
    write_value(value, out);
    return out;
}

}  // namespace keldmarch_mail
