#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/json.hpp"

namespace keldmarch_mail {
namespace {

void write_string(std::string_view s, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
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

void write_value(const Json& v, std::string& out) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: write_number(v.get_int64(), out); break;
        case boost::json::kind::uint64: write_number(v.get_uint64(), out); break;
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
            // Small objects are the rule; sort pointers to the members, not the members.
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(obj.size());
            for (const auto& kv : obj) members.push_back(&kv);
            std::sort(members.begin(), members.end(),
                      [](auto* a, auto* b) { return a->key() < b->key(); });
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

void write_json(const Json& value, std::string& out) { write_value(value, out); }

std::string write_json(const Json& value) {
    std::string out;
    write_value(value, out);
    return out;
}

Result<Json> parse_json(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = 1024;
    boost::system::error_code ec;
    Json v = boost::json::parse(text, ec, {}, options);
    if (ec) return fail("invalid JSON: " + ec.message());
    return v;
}

}  // namespace keldmarch_mail
