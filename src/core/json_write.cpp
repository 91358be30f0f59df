/*
 * Writes a Boost.JSON tree as compact text, with no white space between tokens, and computes the
 * byte length of that same text without building it. Both jobs are a recursive switch on the kind
 * of the value: one appends to a shared output string, the other adds up sizes. Object members are
 * written in the byte order of their names, so insertion order does not show in the text. The
 * sizing walk skips the sort because order does not change a length; apart from that the two must
 * stay in step, branch by branch.
 */
#include <array>
#include <span>
#include <vector>

#include "core/json.hpp"
#include "core/json_text.hpp"

namespace keldmarch_mail {
namespace {

// Only appends to `out`, so nested calls build one text in place. The recursion goes as deep as
// the document is nested.
void write_value(const Json& v, std::string& out) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out += "null";
            break;
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case boost::json::kind::int64:
            json_text::append_integer(v.get_int64(), out);
            break;
        case boost::json::kind::uint64:
            json_text::append_integer(v.get_uint64(), out);
            break;
        case boost::json::kind::double_:
            json_text::append_double(v.get_double(), out);
            break;
        case boost::json::kind::string: {
            const auto& s = v.get_string();
            json_text::append_string(std::string_view(s.data(), s.size()), out);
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
            // The same limit as in `sort_members`: 32 members fit the stack buffer and get its
            // insertion sort, 33 take the vector and its stable sort.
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
            // The span has exactly one slot for each member, so the rest of `small` stays unset
            // and is not read.
            for (const auto& kv : obj) members[at++] = &kv;
            json_text::sort_members(members, [](Member m) { return std::string_view(m->key()); });
            out.push_back('{');
            bool first = true;
            for (const auto* kv : members) {
                if (!first) out.push_back(',');
                first = false;
                json_text::append_string(kv->key(), out);
                out.push_back(':');
                write_value(kv->value(), out);
            }
            out.push_back('}');
            break;
        }
    }
}

// The length `append_string` would add. For the four bytes a, quote, b, line feed: 4 + 2 quotes +
// 1 + 1 = 8.
std::size_t string_size(std::string_view s) {
    std::size_t n = s.size() + 2;
    const char* end = s.data() + s.size();
    for (const char* p = json_scan::find_escape(s.data(), end); p != end;
         p = json_scan::find_escape(p + 1, end)) {
        const auto c = static_cast<unsigned char>(*p);
        const bool short_escape =
            c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
        n += short_escape ? 1 : 5;
    }
    return n;
}

template <class N>
std::size_t number_size(N n) {
    // Formats into a scratch buffer with the same `to_chars` call as the append functions, so the
    // digits counted are the digits written.
    std::array<char, 32> buf;
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
    return static_cast<std::size_t>(end - buf.data());
}

std::size_t value_size(const Json& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return 4;
        case boost::json::kind::bool_:
            return v.get_bool() ? 4 : 5;
        case boost::json::kind::int64:
            return number_size(v.get_int64());
        case boost::json::kind::uint64:
            return number_size(v.get_uint64());
        case boost::json::kind::double_: {
            const double d = v.get_double();
            // An infinity or NaN is written as "null", hence 4.
            return std::isfinite(d) ? number_size(d) : 4;
        }
        case boost::json::kind::string: {
            const auto& s = v.get_string();
            return string_size(std::string_view(s.data(), s.size()));
        }
        case boost::json::kind::array: {
            const auto& a = v.get_array();
            // Two brackets and a comma between neighbours: [1,2,3] gives 2 + 2 + 3 = 7. The test
            // for empty keeps the unsigned `size() - 1` from wrapping.
            std::size_t n = 2 + (a.empty() ? 0 : a.size() - 1);
            for (const auto& e : a) n += value_size(e);
            return n;
        }
        case boost::json::kind::object: {
            const auto& o = v.get_object();
            std::size_t n = 2 + (o.empty() ? 0 : o.size() - 1);
            // The 1 is the colon: {"a":1} gives 2 + 3 + 1 + 1 = 7.
            for (const auto& kv : o) n += string_size(kv.key()) + 1 + value_size(kv.value());
            return n;
        }
    }
    return 0;
}

}  // namespace

std::size_t json_text_size(const Json& value) {
    return value_size(value);
}

// Text already in `out` is kept; the value is written after it.
void write_json(const Json& value, std::string& out) {
    write_value(value, out);
}

std::string write_json(const Json& value) {
    std::string out;
    write_value(value, out);
    return out;
}

}  // namespace keldmarch_mail
