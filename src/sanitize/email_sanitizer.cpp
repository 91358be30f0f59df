#include "sanitize/email_sanitizer.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_dom.hpp"
#include "core/json_text.hpp"
#include "core/white_space.hpp"
#include "sanitize/html_to_text.hpp"

namespace keldmarch_mail {
namespace {

// Part id of the converted text; it names no part on the mail server.
constexpr std::string_view sanitized_part_id = "_sanitized_html";

// The rules read a message through a view: a Boost.JSON tree (`TreeView`,
// whose "htmlBody" is detached before the rules run) or simdjson's DOM
// (`DomView`), each with the same operations:
//   member(value, name)  the member of an object (for the DOM the last of
//                        that name, as the tree keeps it), or nothing;
//   text(value)          the text of a string;
//   items(value, f)      f(element) for each element of an array, false
//                        (nothing called) for anything else;
//   is_object(value).
struct TreeView {
    using Value = const Json*;
    static std::optional<Value> member(Value value, std::string_view name) {
        const auto* object = value->if_object();
        const Json* found = object ? object->if_contains(name) : nullptr;
        if (!found) return std::nullopt;
        return found;
    }
    static std::optional<std::string_view> text(Value value) {
        const auto* s = value->if_string();
        if (!s) return std::nullopt;
        return std::string_view(*s);
    }
    template <class F>
    static bool items(Value value, F&& f) {
        const auto* array = value->if_array();
        if (!array) return false;
        for (const Json& element : *array) f(&element);
        return true;
    }
    static bool is_object(Value value) { return value->is_object(); }
};

struct DomView {
    using Value = JsonElement;
    static std::optional<Value> member(Value value, std::string_view name) {
        return keldmarch_mail::member(value, name);
    }
    static std::optional<std::string_view> text(Value value) { return text_of(value); }
    template <class F>
    static bool items(Value value, F&& f) {
        simdjson::dom::array array;
        if (value.get(array) != simdjson::SUCCESS) return false;
        for (JsonElement element : array) f(element);
        return true;
    }
    static bool is_object(Value value) { return value.is_object(); }
};

template <class V>
std::optional<std::string_view> text_member(std::optional<typename V::Value> value,
                                            std::string_view name) {
    if (!value) return std::nullopt;
    const auto found = V::member(*value, name);
    return found ? V::text(*found) : std::nullopt;
}

template <class V>
std::optional<std::string_view> part_id(typename V::Value part) {
    return text_member<V>(part, "partId");
}

// True when the part is typed text/html (the media type before any
// parameters, blanks and ASCII case ignored). A part without a string type
// counts as text.
template <class V>
bool is_html_part(typename V::Value part) {
    const auto type = text_member<V>(part, "type");
    if (!type) return false;
    const std::string_view media = trim_white_space(type->substr(0, type->find(';')));
    constexpr std::string_view html = "text/html";
    if (media.size() != html.size()) return false;
    for (std::size_t i = 0; i < html.size(); ++i) {
        const char c = media[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != html[i]) return false;
    }
    return true;
}

bool contains(std::span<const std::string_view> ids, std::string_view id) {
    for (const auto i : ids)
        if (i == id) return true;
    return false;
}

// What the rules decide for one message; the views of the message's own
// text stay valid as long as the message.
struct Plan {
    // Of every text/html part that "textBody", "htmlBody" or "attachments"
    // lists, once each.
    std::vector<std::string_view> html_ids;
    bool had_html = false;  // an HTML body with a value was converted
    std::string text;       // the converted bodies joined; empty when none gave text
    bool converted() const { return !text.empty(); }
};

template <class V>
class Rules {
  public:
    using Value = typename V::Value;

    // `email` is an object; `html_body` its "htmlBody" member.
    Rules(Value email, std::optional<Value> html_body)
        : email_(email),
          html_body_(html_body),
          text_body_(V::member(email, "textBody")),
          values_(V::member(email, "bodyValues")) {
        if (values_ && !V::is_object(*values_)) values_.reset();
    }

    Plan plan() const {
        Plan plan;
        plan.html_ids = html_part_ids();
        if (!has_usable_text_body(plan.html_ids)) convert(plan);
        return plan;
    }

    // Whether a part of "textBody" stays there when nothing was converted.
    static bool keeps_text_part(Value part, const Plan& plan) {
        if (is_html_part<V>(part)) return false;
        const auto id = part_id<V>(part);
        return !id || !contains(plan.html_ids, *id);
    }

    // The ids whose "bodyValues" entries go: every text/html part's, and
    // that of every "htmlBody" part that the new "textBody" does not name.
    std::vector<std::string_view> dropped_values(const Plan& plan) const {
        std::vector<std::string_view> dropped = plan.html_ids;
        std::vector<std::string_view> text_ids;
        if (plan.converted()) {
            text_ids.push_back(sanitized_part_id);
        } else if (text_body_) {
            V::items(*text_body_, [&](Value part) {
                if (!keeps_text_part(part, plan)) return;
                if (const auto id = part_id<V>(part)) text_ids.push_back(*id);
            });
        }
        if (html_body_) {
            V::items(*html_body_, [&](Value part) {
                const auto id = part_id<V>(part);
                if (id && !contains(text_ids, *id)) dropped.push_back(*id);
            });
        }
        return dropped;
    }

  private:
    std::optional<std::string_view> body_value(std::string_view id) const {
        if (!values_) return std::nullopt;
        return text_member<V>(V::member(*values_, id), "value");
    }

    std::vector<std::string_view> html_part_ids() const {
        std::vector<std::string_view> ids;
        const auto collect = [&ids](std::optional<Value> parts) {
            if (!parts) return;
            V::items(*parts, [&ids](Value part) {
                const auto id = part_id<V>(part);
                if (id && is_html_part<V>(part) && !contains(ids, *id)) ids.push_back(*id);
            });
        };
        collect(text_body_);
        collect(html_body_);
        collect(V::member(email_, "attachments"));
        return ids;
    }

    // Some "textBody" part that is no text/html part has a non-blank value.
    bool has_usable_text_body(std::span<const std::string_view> html_ids) const {
        bool usable = false;
        if (!text_body_) return false;
        V::items(*text_body_, [&](Value part) {
            const auto id = part_id<V>(part);
            if (usable || !id || contains(html_ids, *id)) return;
            const auto value = body_value(*id);
            usable = value && !trim_white_space(*value).empty();
        });
        return usable;
    }

    // The HTML bodies converted to text and joined: the "htmlBody" parts in
    // order, then the text/html parts of "textBody" that "htmlBody" does not
    // list.
    void convert(Plan& plan) const {
        std::vector<std::optional<std::string_view>> sources;
        if (html_body_)
            V::items(*html_body_, [&](Value part) { sources.push_back(part_id<V>(part)); });
        if (text_body_) {
            V::items(*text_body_, [&](Value part) {
                const auto id = part_id<V>(part);
                if (!id || !contains(plan.html_ids, *id)) return;
                for (const auto& s : sources)
                    if (s == id) return;
                sources.push_back(id);
            });
        }
        for (const auto& id : sources) {
            if (!id) continue;
            const auto html = body_value(*id);
            if (!html) continue;
            plan.had_html = true;
            std::string text = sanitize::html_to_plain_text(*html);
            if (text.empty()) continue;
            if (!plan.text.empty()) plan.text.append("\n\n");
            plan.text.append(text);
        }
    }

    Value email_;
    std::optional<Value> html_body_;
    std::optional<Value> text_body_;
    std::optional<Value> values_;  // when an object
};

// A preview line made from converted text: each run of white space one
// blank, none at either end, at most `preview_chars` characters.
constexpr std::size_t preview_chars = 256;

std::string preview_of(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    bool blank = false;
    text = trim_white_space(text);
    while (!text.empty() && chars < preview_chars) {
        if (const std::size_t k = leading_white_space_char(text)) {
            text.remove_prefix(k);
            blank = true;
            continue;
        }
        if (blank) {
            out.push_back(' ');
            blank = false;
            if (++chars == preview_chars) break;
        }
        // One character: its lead byte and the continuation bytes after it.
        std::size_t n = 1;
        while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
        out.append(text.substr(0, n));
        text.remove_prefix(n);
        ++chars;
    }
    return out;
}

// --- the DOM: the sanitized message written ----------------------------------

// The text of the converted body's entry in "bodyValues".
void write_converted_value(const std::string& text, std::string& out) {
    out += R"({"isTruncated":false,"value":)";
    json_text::append_string(text, out);
    out.push_back('}');
}

constexpr std::string_view synthetic_text_body =
    R"([{"partId":"_sanitized_html","type":"text/plain"}])";

// "bodyValues" of a sanitized message: the entries of `values` (when an
// object) but those of `dropped`, and the converted body's entry.
void write_body_values(std::optional<JsonElement> values, std::span<const std::string_view> dropped,
                       const Plan& plan, std::string& out) {
    struct Entry {
        std::string_view id;
        std::optional<JsonElement> value;  // nothing: the converted body's
    };
    std::vector<Entry> entries;
    simdjson::dom::object object;
    if (values && values->get(object) == simdjson::SUCCESS) {
        for (const simdjson::dom::key_value_pair m : object) {
            if (contains(dropped, m.key)) continue;
            if (plan.converted() && m.key == sanitized_part_id) continue;
            entries.push_back({m.key, m.value});
        }
    }
    if (plan.converted()) entries.push_back({sanitized_part_id, std::nullopt});
    json_text::sort_members(std::span<Entry>(entries), [](const Entry& e) { return e.id; });
    out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i + 1].id == entries[i].id) continue;
        if (!first) out.push_back(',');
        first = false;
        json_text::append_string(entries[i].id, out);
        out.push_back(':');
        if (entries[i].value)
            write_json(*entries[i].value, out);
        else
            write_converted_value(plan.text, out);
    }
    out.push_back('}');
}

}  // namespace

Json sanitize_email_item(Json email) {
    JsonObject* obj = email.if_object();
    if (obj == nullptr) return email;
    // "htmlBody" never reaches the browser; detach it and work from it.
    Json html_body;
    if (auto* member = obj->if_contains("htmlBody")) {
        html_body = std::move(*member);
        obj->erase("htmlBody");
    }
    const Rules<TreeView> rules(&email, &html_body);
    Plan plan = rules.plan();
    // The rules' views point into the message, which changes below: they
    // are kept as copies of their own first.
    const std::vector<std::string> html_ids(plan.html_ids.begin(), plan.html_ids.end());
    plan.html_ids.assign(html_ids.begin(), html_ids.end());
    const std::vector<std::string_view> dropped_views = rules.dropped_values(plan);
    const std::vector<std::string> dropped(dropped_views.begin(), dropped_views.end());
    // The mail server made the preview of such a message from its HTML, and
    // some servers (Cyrus) cut it from the markup itself.
    if (plan.had_html) {
        if (auto* preview = obj->if_contains("preview"); preview != nullptr && preview->is_string())
            *preview = preview_of(plan.text);
    }
    if (plan.converted()) {
        (*obj)["textBody"] =
            JsonArray{JsonObject{{"partId", sanitized_part_id}, {"type", "text/plain"}}};
    } else if (auto* member = obj->if_contains("textBody"); member && member->is_array()) {
        JsonArray kept;
        for (Json& part : member->get_array())
            if (Rules<TreeView>::keeps_text_part(&part, plan)) kept.push_back(std::move(part));
        member->get_array() = std::move(kept);
    }
    if (auto* values = obj->if_contains("bodyValues"); values && values->is_object())
        for (const auto& id : dropped) values->get_object().erase(id);
    if (plan.converted()) {
        Json& values = (*obj)["bodyValues"];
        if (!values.is_object()) values = JsonObject{};
        values.get_object()[sanitized_part_id] =
            JsonObject{{"isTruncated", false}, {"value", std::move(plan.text)}};
        (*obj)["htmlConverted"] = true;
    }
    return email;
}

void write_sanitized_email(const JsonElement& email, std::string& out) {
    if (!email.is_object()) return write_json(email, out);
    const auto html_body = member(email, "htmlBody");
    const Rules<DomView> rules(email, html_body);
    const Plan plan = rules.plan();
    const std::vector<std::string_view> dropped = rules.dropped_values(plan);

    // The message's members, the last of each name, and those that a
    // conversion adds, sorted.
    struct Member {
        std::string_view name;
        std::optional<JsonElement> value;  // nothing: added by the conversion
    };
    std::vector<Member> members;
    const simdjson::dom::object object = email.get_object().value_unsafe();
    for (const simdjson::dom::key_value_pair m : object) members.push_back({m.key, m.value});
    if (plan.converted()) {
        for (const std::string_view added : {"bodyValues", "htmlConverted", "textBody"})
            if (!member(email, added)) members.push_back({added, std::nullopt});
    }
    json_text::sort_members(std::span<Member>(members), [](const Member& m) { return m.name; });

    out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        // Of the members of one name (side by side now) the last stands.
        if (i + 1 < members.size() && members[i + 1].name == m.name) continue;
        if (m.name == "htmlBody") continue;
        if (!first) out.push_back(',');
        first = false;
        json_text::append_string(m.name, out);
        out.push_back(':');
        const std::optional<JsonElement> value = m.value;
        if (m.name == "preview" && plan.had_html && value && value->is_string()) {
            json_text::append_string(preview_of(plan.text), out);
        } else if (m.name == "textBody" && plan.converted()) {
            out += synthetic_text_body;
        } else if (m.name == "textBody" && value->is_array()) {
            out.push_back('[');
            bool first_part = true;
            const simdjson::dom::array parts = value->get_array().value_unsafe();
            for (JsonElement part : parts) {
                if (!Rules<DomView>::keeps_text_part(part, plan)) continue;
                if (!first_part) out.push_back(',');
                first_part = false;
                write_json(part, out);
            }
            out.push_back(']');
        } else if (m.name == "bodyValues" && (plan.converted() || value->is_object())) {
            write_body_values(value, dropped, plan, out);
        } else if (m.name == "htmlConverted" && plan.converted()) {
            out += "true";
        } else {
            write_json(*value, out);
        }
    }
    out.push_back('}');
}

}  // namespace keldmarch_mail
