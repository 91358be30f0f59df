#include <array>
#include <span>
#include <vector>

#include "core/json.hpp"
#include "core/json_text.hpp"

namespace keldmarch_mail {
namespace {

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
