/*
 * Turns a request body into a Json value and copies single values out of it into typed members.
 * The parser calls Builder's handlers as it reads; Builder keeps a stack of the containers still
 * open and hands each finished value to the one around it, until the outermost becomes the result.
 * parse_browser_json runs this once and picks the error to report. The read_value overloads and
 * error makers below it serve the decoding templates in the header, which pass in the path that
 * the messages name.
 */
#include "core/json_read.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <cmath>

namespace keldmarch_mail {
namespace {

// A basic_parser handler that builds the value itself, so that it sees every
// member name as it arrives and can refuse a repeated one (Boost.JSON's own
// value builder silently keeps the last).
class Builder {
  public:
    // basic_parser takes these four limits from its handler. The largest size_t leaves sizes
    // unlimited here, so nesting depth is the only limit set.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    Builder() = default;
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    // The scratch text last held a string of the body, which may be a secret
    // (a sign-in password): overwrite it rather than free it as it is.
    ~Builder() { wipe_string(text_); }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    // The new container goes on the stack alone; it joins its parent only in close(), once it is
    // complete.
    bool on_object_begin(boost::system::error_code&) {
        open_.push_back({JsonObject{}, {}});
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
    bool on_array_begin(boost::system::error_code&) {
        open_.push_back({JsonArray{}, {}});
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }

    // A name can arrive in pieces, for instance around an escape. They gather in `text_`, and
    // on_key adds the last one, so the comparison there sees the whole unescaped name.
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        text_.append(s.data(), s.size());
        auto& top = open_.back();
        // Earlier members are already in the object, because add() stores each one as soon as its
        // value ends. The repeated name is therefore refused before its value is read.
        if (top.value.get_object().contains(text_)) {
            duplicate_ = "duplicate field `" + text_ + "`";
            if (auto where = path(); !where.empty()) duplicate_ += " at `" + where + "`";
            ec = boost::json::error::exception;  // any error stops the parser
            return false;
        }
        // The name waits here while its value is read, which may open further containers; `text_`
        // is then free for the strings inside that value.
        top.key = std::move(text_);
        text_.clear();
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        add(JsonString(text_));
        text_.clear();
        return true;
    }

    // Only the first part can carry the sign, so it is remembered there and later parts leave it
    // alone.
    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
        if (!in_number_) number_negative_ = s.starts_with('-');
        in_number_ = true;
        return true;
    }
    // Each of the three number handlers resets `in_number_`, so that the sign of one number is not
    // applied to the next.
    bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
        in_number_ = false;
        return add(i);
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
        in_number_ = false;
        return add(u);
    }
    bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
        // When parts came before, `s` is only the rest of the number. If "-0e400" arrived as "-0e"
        // and "400", the minus would be known only from `number_negative_`.
        const bool negative = in_number_ ? number_negative_ : s.starts_with('-');
        in_number_ = false;
        // Boost.JSON makes a zero with an exponent past 308 ("0e400") NaN;
        // it is a zero.
        if (std::isnan(d)) d = negative ? -0.0 : 0.0;
        return add(d);
    }
    bool on_bool(bool b, boost::system::error_code&) { return add(b); }
    bool on_null(boost::system::error_code&) { return add(nullptr); }
    // basic_parser needs both comment handlers to exist, but the options used below leave comments
    // off, so a comment in a body is a syntax error.
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

    // Moves the value out, so it can be called only once, and only after a parse that succeeded.
    Json take() { return std::move(result_); }
    const std::string& duplicate() const { return duplicate_; }

  private:
    struct Open {
        Json value;       // the object or array being filled
        std::string key;  // an object's member awaiting its value
    };

    // Places a finished value: as the result when nothing is open, otherwise in the innermost
    // container. For `{"a":[1]}`, 1 goes into the array, the closed array goes into the object
    // under "a", and the closed object becomes the result.
    bool add(Json v) {
        if (open_.empty()) {
            result_ = std::move(v);
        } else if (auto& top = open_.back(); top.value.is_array()) {
            top.value.get_array().push_back(std::move(v));
        } else {
            // emplace would keep an existing member and drop the new value, but on_key has already
            // refused repeated names.
            top.value.get_object().emplace(top.key, std::move(v));
        }
        return true;
    }

    // The value is moved out before the pop destroys its entry, and the pop comes before add() so
    // that the parent is on top to receive it.
    bool close() {
        Json done = std::move(open_.back().value);
        open_.pop_back();
        return add(std::move(done));
    }

    // Where the object being filled sits in the document: "a.b[2]", "[1].a".
    std::string path() const {
        std::string out;
        // The last entry is left out: it is the object with the repeated name, and its parents'
        // keys and indexes already locate it. The result is empty when that object is the
        // outermost one.
        for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
            const auto& parent = open_[i];
            if (parent.value.is_array()) {
                // An open child is not in the array yet, so the array's size is the child's index.
                // In `{"a":{"b":[0,1,{"x":1,"x":2}]}}` the array holds two elements when the
                // second "x" arrives, which gives "a.b[2]".
                out += '[' + std::to_string(parent.value.get_array().size()) + ']';
            } else {
                if (!out.empty()) out += '.';
                out += parent.key;
            }
        }
        return out;
    }

    // Outermost container first; the last one receives the next value.
    std::vector<Open> open_;
    std::string text_;  // the key or string read so far
    Json result_;
    // Stays empty unless a name was repeated; parse_browser_json relies on that to tell this error
    // from the others.
    std::string duplicate_;
    bool in_number_ = false;  // a number's text spans more than one part
    bool number_negative_ = false;
};

std::string_view kind_name(const Json& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
            return "integer";
        case boost::json::kind::double_:
            return "floating point";
        case boost::json::kind::string:
            return "string";
        case boost::json::kind::array:
            return "array";
        case boost::json::kind::object:
            return "object";
    }
    return "value";
}

// Names only the kind of the value, never its content, so a string sent in the wrong place is not
// repeated in the message.
std::unexpected<Error> wrong_type(const Json& v, std::string_view expected, std::string_view path) {
    return fail("invalid type: " + std::string(kind_name(v)) + ", expected " +
                std::string(expected) + " at `" + std::string(path) + "`");
}

}  // namespace

Result<Json> parse_browser_json(std::string_view body) {
    boost::json::parse_options options;
    options.max_depth = browser_json_max_depth;
    boost::json::basic_parser<Builder> parser(options);
    boost::system::error_code ec;
    // `false` says that no more input follows, so a body that breaks off early is an error. The
    // parser stops after one document and returns how many bytes it used, without treating what
    // follows as an error.
    const auto used = parser.write_some(false, body.data(), body.size(), ec);
    if (!parser.handler().duplicate().empty()) return fail(parser.handler().duplicate());
    if (ec == boost::json::error::too_deep) {
        return fail("JSON nested deeper than " + std::to_string(browser_json_max_depth) +
                    " levels");
    }
    if (ec) return fail("invalid JSON: " + ec.message());
    // For `{} x` the parser succeeds but uses fewer bytes than the body has, which shows here.
    if (used != body.size()) return fail("invalid JSON: trailing characters");
    return parser.handler().take();
}

namespace json_read_detail {

Result<void> read_value(const Json& v, std::string& out, std::string_view path) {
    const auto* s = v.if_string();
    if (!s) return wrong_type(v, "a string", path);
    out.assign(s->data(), s->size());
    return {};
}

// Passes a view of the parsed string, so no std::string copy is made on the way.
Result<void> read_value(const Json& v, SecretString& out, std::string_view path) {
    const auto* s = v.if_string();
    if (!s) return wrong_type(v, "a string", path);
    out.assign(std::string_view(s->data(), s->size()));
    return {};
}

// Nothing is converted: 0, "true" and null are all refused.
Result<void> read_value(const Json& v, bool& out, std::string_view path) {
    if (!v.is_bool()) return wrong_type(v, "a boolean", path);
    out = v.get_bool();
    return {};
}

// Boost.JSON gives an integer as int64 when it fits and as uint64 only above that range, so 5
// takes the second branch and 9223372036854775808 the first. 1.0, 1e3 and integers too large for
// uint64 arrive as doubles and are refused.
Result<void> read_value(const Json& v, std::uint64_t& out, std::string_view path) {
    if (v.is_uint64()) {
        out = v.get_uint64();
        return {};
    }
    if (v.is_int64()) {
        if (v.get_int64() < 0) {
            return fail("invalid value: integer `" + std::to_string(v.get_int64()) +
                        "`, expected a non-negative integer at `" + std::string(path) + "`");
        }
        out = static_cast<std::uint64_t>(v.get_int64());
        return {};
    }
    return wrong_type(v, "a non-negative integer", path);
}

// On a bad element `out` keeps the strings read before it, so its content counts only on success.
Result<void> read_value(const Json& v, std::vector<std::string>& out, std::string_view path) {
    const auto* arr = v.if_array();
    if (!arr) return wrong_type(v, "an array of strings", path);
    out.clear();
    out.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) {
        const auto* s = (*arr)[i].if_string();
        if (!s) {
            // The index is added to the path: a number as the third element of `to` is reported at
            // `to[2]`.
            return wrong_type((*arr)[i], "a string",
                              std::string(path) + '[' + std::to_string(i) + ']');
        }
        out.emplace_back(s->data(), s->size());
    }
    return {};
}

// Copies the whole object, so `out` does not depend on `v` afterwards. The members inside are not
// checked.
Result<void> read_value(const Json& v, JsonObject& out, std::string_view path) {
    const auto* obj = v.if_object();
    if (!obj) return wrong_type(v, "an object", path);
    out = *obj;
    return {};
}

Result<void> read_value(const Json& v, JsonArray& out, std::string_view path) {
    const auto* arr = v.if_array();
    if (!arr) return wrong_type(v, "an array", path);
    out = *arr;
    return {};
}

// Takes any kind, null included, and cannot fail, so the path is not needed.
Result<void> read_value(const Json& v, Json& out, std::string_view) {
    out = v;
    return {};
}

// For a record at the top of the document, which has no path; the overload with `at` serves nested
// records. The other pairs below are split in the same way.
Error missing_field(std::string_view name) {
    return Error("missing field `" + std::string(name) + "`");
}

Error missing_field(std::string_view name, std::string_view at) {
    return Error("missing field `" + std::string(name) + "` at `" + std::string(at) + "`");
}

// For a record in the array form; `fields` is the number of entries in its table.
Error too_many_elements(std::size_t got, std::size_t fields) {
    return Error("invalid length " + std::to_string(got) + ", expected at most " +
                 std::to_string(fields) + " elements");
}

Error too_many_elements(std::size_t got, std::size_t fields, std::string_view at) {
    return Error(too_many_elements(got, fields).message() + " at `" + std::string(at) + "`");
}

// Used when a record is neither of the two forms that decode_into can read.
Error not_a_record(const Json& v) {
    return Error("invalid type: " + std::string(kind_name(v)) + ", expected an object or an array");
}

Error not_a_record(const Json& v, std::string_view at) {
    return Error("invalid type: " + std::string(kind_name(v)) +
                 ", expected an object or an array at `" + std::string(at) + "`");
}

// Lets the header's template for vectors of records report a wrong kind, since wrong_type and
// kind_name are visible only in this source file.
Error not_an_array(const Json& v, std::string_view at) {
    return wrong_type(v, "an array", at).error();
}

}  // namespace json_read_detail
}  // namespace keldmarch_mail
