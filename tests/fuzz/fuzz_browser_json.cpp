// Fuzzes the reading of the browser's JSON bodies: `parse_browser_json` and
// the field-table decoder `decode` (core/json_read.hpp).
//
// The parser must refuse whatever boost::json::parse (same depth limit)
// refuses; of the rest, exactly the documents in which some object names a
// member twice (names compared after unescaping), with the error naming the
// first repeat and where it sits, as a plain scan of the text finds them;
// and what it accepts must be the tree Boost builds (but for a zero with an
// exponent past 308, which Boost.JSON makes NaN and the parser a zero). The
// decoder, over a table with every member type and over the compose form's
// own table, must succeed exactly when a plain model of the table rules does,
// with the same values, and fail naming the place the model names; the OAuth
// token answer's decoder takes the document's own members. The size
// `json_text_size` gives is that of the text `write_json` writes.
#include <boost/json/parse.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.hpp"
#include "fuzz_check.hpp"
#include "mail/compose_input.hpp"
#include "oauth/token.hpp"

namespace km = keldmarch_mail;
using km::Json;
using km::JsonArray;
using km::JsonObject;

namespace {

// --- The repeated-member model: a scan of a text that Boost accepted. --------

struct Scan {
    std::string_view text;
    std::size_t at = 0;
    std::optional<std::string> duplicate;  // the parser's error for the first repeat

    void blanks() {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    }
    static void put_utf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    char32_t hex4() {
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text[at++];
            v = v * 16 + char32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return v;
    }
    std::string string() {
        std::string out;
        ++at;  // the opening quote
        while (text[at] != '"') {
            if (text[at] != '\\') {
                out += text[at++];
                continue;
            }
            const char e = text[at + 1];
            at += 2;
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    char32_t cp = hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && text.substr(at, 2) == "\\u") {
                        at += 2;
                        const char32_t low = hex4();
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    out += e;
            }
        }
        ++at;
        return out;
    }
    // One value; `path` names the container being filled, as the parser does.
    void value(std::string path) {
        blanks();
        const char c = text[at];
        if (c == '"') {
            string();
        } else if (c == '{') {
            ++at;
            std::set<std::string> names;
            blanks();
            if (text[at] == '}') {
                ++at;
                return;
            }
            for (;;) {
                blanks();
                const std::string name = string();
                if (!names.insert(name).second) {
                    duplicate = "duplicate field `" + name + "`";
                    if (!path.empty()) *duplicate += " at `" + path + "`";
                    return;
                }
                blanks();
                ++at;  // ':'
                value(path.empty() ? name : path + "." + name);
                if (duplicate) return;
                blanks();
                if (text[at++] == '}') return;
            }
        } else if (c == '[') {
            ++at;
            blanks();
            if (text[at] == ']') {
                ++at;
                return;
            }
            for (std::size_t i = 0;; ++i) {
                value(path + "[" + std::to_string(i) + "]");
                if (duplicate) return;
                blanks();
                if (text[at++] == ']') return;
            }
        } else {
            while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
                   text[at] != ' ' && text[at] != '\t' && text[at] != '\n' && text[at] != '\r')
                ++at;
        }
    }
};

// Boost's tree with each NaN (only a zero with a huge exponent gives one) a zero.
Json without_nan(Json v) {
    if (v.is_double() && std::isnan(v.get_double())) return Json(0.0);
    if (auto* a = v.if_array())
        for (auto& e : *a) e = without_nan(std::move(e));
    if (auto* o = v.if_object())
        for (auto& m : *o) m.value() = without_nan(std::move(m.value()));
    return v;
}

// --- A table with every member type. -------------------------------------------

struct Inner {
    std::string name;
    std::optional<std::uint64_t> n;
};
auto json_fields(std::type_identity<Inner>) {
    return km::fields(km::field("name", &Inner::name), km::field("n", &Inner::n));
}

struct All {
    std::string s;
    bool b = false;
    std::uint64_t u = 0;
    std::vector<std::string> list;
    JsonObject obj;
    JsonArray arr;
    Json any;
    km::SecretString secret;
    std::optional<std::string> maybe;
    Inner inner;
    std::vector<Inner> inners;
};

auto all_fields() {
    return km::fields(
        km::field("s", &All::s), km::field("b", &All::b, true), km::field("u", &All::u, 7u),
        km::field("list", &All::list, std::vector<std::string>{"x"}),
        km::field("obj", &All::obj, JsonObject{}), km::field("arr", &All::arr, JsonArray{}),
        km::field("any", &All::any, Json("none")), km::field("secret", &All::secret),
        km::field("maybe", &All::maybe), km::field("inner", &All::inner, Inner{"i", 1}),
        km::field("inners", &All::inners, std::vector<Inner>{}));
}

// The model of the table rules: fills `out`, or gives a text that the
// decoder's error must hold.
using Fault = std::optional<std::string>;

std::string at_path(std::string_view path) {
    return " at `" + std::string(path) + "`";
}

// The value of the field `i` named `name` of the record `v` (object or
// array form); null when absent.
const Json* slot(const Json& v, std::size_t i, std::string_view name) {
    if (const auto* o = v.if_object()) return o->if_contains(name);
    const auto& a = v.get_array();
    return i < a.size() ? &a[i] : nullptr;
}

std::string where(std::string_view at, std::string_view name) {
    return at.empty() ? std::string(name) : std::string(at) + "." + std::string(name);
}

Fault record_shape(const Json& v, std::size_t fields, std::string_view at) {
    if (!v.is_object() && !v.is_array())
        return "expected an object or an array" + (at.empty() ? std::string() : at_path(at));
    if (v.is_array() && v.get_array().size() > fields)
        return "invalid length " + std::to_string(v.get_array().size()) + ", expected at most " +
               std::to_string(fields) + " elements" + (at.empty() ? std::string() : at_path(at));
    return std::nullopt;
}

Fault missing(std::string_view name, std::string_view at) {
    return "missing field `" + std::string(name) + "`" + (at.empty() ? std::string() : at_path(at));
}

Fault model_string(const Json& v, std::string& out, std::string_view path) {
    if (!v.is_string()) return at_path(path);
    out = std::string(v.get_string());
    return std::nullopt;
}

Fault model_u64(const Json& v, std::uint64_t& out, std::string_view path) {
    if (v.is_uint64())
        out = v.get_uint64();
    else if (v.is_int64() && v.get_int64() >= 0)
        out = std::uint64_t(v.get_int64());
    else
        return at_path(path);
    return std::nullopt;
}

Fault model_inner(const Json& v, Inner& out, std::string_view at) {
    out = Inner{};
    if (auto f = record_shape(v, 2, at)) return f;
    if (const Json* name = slot(v, 0, "name")) {
        if (auto f = model_string(*name, out.name, where(at, "name"))) return f;
    } else {
        return missing("name", at);
    }
    if (const Json* n = slot(v, 1, "n"); n && !n->is_null()) {
        out.n.emplace();
        if (auto f = model_u64(*n, *out.n, where(at, "n"))) return f;
    }
    return std::nullopt;
}

struct Expected {
    std::string s;
    bool b = true;
    std::uint64_t u = 7;
    std::vector<std::string> list{"x"};
    JsonObject obj;
    JsonArray arr;
    Json any = "none";
    std::string secret;
    std::optional<std::string> maybe;
    Inner inner{"i", 1};
    std::vector<Inner> inners;
};

Fault model_all(const Json& v, Expected& out) {
    if (auto f = record_shape(v, 11, "")) return f;
    std::size_t i = 0;
    const auto next = [&](std::string_view name) { return slot(v, i++, name); };
    if (const Json* x = next("s")) {
        if (auto f = model_string(*x, out.s, "s")) return f;
    } else {
        return missing("s", "");
    }
    if (const Json* x = next("b")) {
        if (!x->is_bool()) return at_path("b");
        out.b = x->get_bool();
    }
    if (const Json* x = next("u"))
        if (auto f = model_u64(*x, out.u, "u")) return f;
    if (const Json* x = next("list")) {
        if (!x->is_array()) return at_path("list");
        out.list.clear();
        for (std::size_t k = 0; k < x->get_array().size(); ++k) {
            const Json& e = x->get_array()[k];
            if (!e.is_string()) return at_path("list[" + std::to_string(k) + "]");
            out.list.emplace_back(e.get_string());
        }
    }
    if (const Json* x = next("obj")) {
        if (!x->is_object()) return at_path("obj");
        out.obj = x->get_object();
    }
    if (const Json* x = next("arr")) {
        if (!x->is_array()) return at_path("arr");
        out.arr = x->get_array();
    }
    if (const Json* x = next("any")) out.any = *x;
    if (const Json* x = next("secret")) {
        if (auto f = model_string(*x, out.secret, "secret")) return f;
    } else {
        return missing("secret", "");
    }
    if (const Json* x = next("maybe"); x && !x->is_null()) {
        out.maybe.emplace();
        if (auto f = model_string(*x, *out.maybe, "maybe")) return f;
    }
    if (const Json* x = next("inner"))
        if (auto f = model_inner(*x, out.inner, "inner")) return f;
    if (const Json* x = next("inners")) {
        if (!x->is_array()) return at_path("inners");
        out.inners.clear();
        for (std::size_t k = 0; k < x->get_array().size(); ++k)
            if (auto f = model_inner(x->get_array()[k], out.inners.emplace_back(),
                                     "inners[" + std::to_string(k) + "]"))
                return f;
    }
    return std::nullopt;
}

bool same_inner(const Inner& a, const Inner& b) {
    return a.name == b.name && a.n == b.n;
}

void check_decode(const Json& json) {
    const auto got = km::decode<All>(json, all_fields());
    Expected want;
    const Fault fault = model_all(json, want);
    if (fault) {
        if (got) std::fprintf(stderr, "decoded; the model expected: %s\n", fault->c_str());
        check(!got);
        if (got.error().message().find(*fault) == std::string::npos)
            std::fprintf(stderr, "error \"%s\"; the model expected \"%s\"\n",
                         got.error().message().c_str(), fault->c_str());
        check(got.error().message().find(*fault) != std::string::npos);
        return;
    }
    if (!got) std::fprintf(stderr, "refused: %s\n", got.error().message().c_str());
    check(got);
    check(got->s == want.s && got->b == want.b && got->u == want.u && got->list == want.list);
    check(got->obj == want.obj && got->arr == want.arr && got->any == want.any);
    check(got->secret.view() == want.secret && got->maybe == want.maybe);
    check(same_inner(got->inner, want.inner) && got->inners.size() == want.inners.size());
    for (std::size_t k = 0; k < want.inners.size(); ++k)
        check(same_inner(got->inners[k], want.inners[k]));

    // The compose form's table: its required texts are there when it decodes.
    const auto draft =
        km::decode<km::Draft>(json, km::json_fields(std::type_identity<km::Draft>{}));
    if (draft && json.is_object()) {
        const auto& o = json.get_object();
        check(o.contains("to") && o.contains("subject") && o.contains("text"));
        check(draft->to == std::string_view(o.at("to").get_string()));
        check(draft->keep_blobs.size() ==
              (o.contains("keep_blobs") ? o.at("keep_blobs").get_array().size() : 0));
    }
}

// The OAuth token answer, read by the same parser with its own table: what
// it takes is the document's members.
void check_token(std::string_view text, const Json& json) {
    const auto token = km::oauth::decode_token(text);
    if (!token) return;
    const auto* o = json.if_object();
    if (!o) {
        check(json.is_array() && json.get_array().size() == 4);
        return;
    }
    check(o->contains("access_token") && o->contains("token_type") && o->contains("expires_in"));
    check(token->access_token.view() == std::string_view(o->at("access_token").get_string()));
    check(token->token_type == std::string_view(o->at("token_type").get_string()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    boost::json::parse_options options;
    options.max_depth = km::browser_json_max_depth;
    boost::system::error_code ec;
    const Json boost_tree = boost::json::parse(text, ec, {}, options);
    const auto ours = km::parse_browser_json(text);
    if (ec) {
        check(!ours);
        return 0;
    }
    Scan scan;
    scan.text = text;
    scan.value("");
    if (scan.duplicate) {
        if (ours) std::fprintf(stderr, "accepted; expected: %s\n", scan.duplicate->c_str());
        check(!ours);
        if (ours.error().message() != *scan.duplicate)
            std::fprintf(stderr, "error \"%s\"; expected \"%s\"\n", ours.error().message().c_str(),
                         scan.duplicate->c_str());
        check(ours.error().message() == *scan.duplicate);
        return 0;
    }
    if (!ours) std::fprintf(stderr, "refused: %s\n", ours.error().message().c_str());
    check(ours);
    check(*ours == without_nan(boost_tree));
    check(km::json_text_size(*ours) == km::write_json(*ours).size());
    check_decode(*ours);
    check_token(text, *ours);
    return 0;
}
