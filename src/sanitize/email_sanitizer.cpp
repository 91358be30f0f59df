#include "sanitize/email_sanitizer.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/white_space.hpp"
#include "sanitize/html_to_text.hpp"

namespace keldmarch_mail {
namespace {

// Part id of the converted text; it names no part on the mail server.
constexpr std::string_view sanitized_part_id = "_sanitized_html";

[[nodiscard]] const JsonString* part_id(const Json& part) {
    const auto* obj = part.if_object();
    if (obj == nullptr) return nullptr;
    const auto* id = obj->if_contains("partId");
    return id == nullptr ? nullptr : id->if_string();
}

// The string "value" of the body value of `id`, if there is one.
[[nodiscard]] const JsonString* body_value(const JsonObject* values, const JsonString& id) {
    if (values == nullptr) return nullptr;
    const auto* entry = values->if_contains(id);
    if (entry == nullptr || !entry->is_object()) return nullptr;
    const auto* value = entry->get_object().if_contains("value");
    return value == nullptr ? nullptr : value->if_string();
}

[[nodiscard]] const JsonArray* member_array(const JsonObject& obj, std::string_view key) {
    const auto* v = obj.if_contains(key);
    return v == nullptr ? nullptr : v->if_array();
}

[[nodiscard]] JsonObject* member_object(JsonObject& obj, std::string_view key) {
    auto* v = obj.if_contains(key);
    return v == nullptr ? nullptr : v->if_object();
}

// True when the part is typed text/html (the media type before any
// parameters, blanks and ASCII case ignored). A part without a string type
// counts as text.
[[nodiscard]] bool is_html_part(const Json& part) {
    const auto* obj = part.if_object();
    if (obj == nullptr) return false;
    const auto* type = obj->if_contains("type");
    if (type == nullptr || !type->is_string()) return false;
    const std::string_view text(type->get_string());
    const std::string_view media = trim_white_space(text.substr(0, text.find(';')));
    constexpr std::string_view html = "text/html";
    if (media.size() != html.size()) return false;
    for (std::size_t i = 0; i < html.size(); ++i) {
        const char c = media[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != html[i]) return false;
    }
    return true;
}

[[nodiscard]] bool contains(const std::vector<std::string>& ids, std::string_view id) {
    for (const auto& i : ids)
        if (i == id) return true;
    return false;
}

// The part ids of every text/html part that the message lists in
// "textBody", "htmlBody" (detached as `html_body`) or "attachments".
[[nodiscard]] std::vector<std::string> html_part_ids(const JsonObject& email,
                                                     const Json& html_body) {
    std::vector<std::string> ids;
    const auto collect = [&ids](const JsonArray* parts) {
        if (parts == nullptr) return;
        for (const Json& part : *parts) {
            const JsonString* id = part_id(part);
            if (id != nullptr && is_html_part(part) && !contains(ids, *id)) ids.emplace_back(*id);
        }
    };
    collect(member_array(email, "textBody"));
    collect(html_body.if_array());
    collect(member_array(email, "attachments"));
    return ids;
}

[[nodiscard]] bool has_usable_text_body(const JsonObject& email,
                                        const std::vector<std::string>& html_ids) {
    const JsonArray* text_body = member_array(email, "textBody");
    if (text_body == nullptr) return false;
    const auto* values_member = email.if_contains("bodyValues");
    const JsonObject* values = values_member == nullptr ? nullptr : values_member->if_object();
    for (const Json& part : *text_body) {
        const JsonString* id = part_id(part);
        if (id == nullptr || contains(html_ids, *id)) continue;
        const JsonString* value = body_value(values, *id);
        if (value != nullptr && !trim_white_space(std::string_view(*value)).empty()) return true;
    }
    return false;
}

struct Conversion {
    bool had_html = false;  // some HTML body had a value
    std::string text;       // the results joined; empty when none gave text
};

// The HTML bodies converted to text and joined. They are the "htmlBody"
// parts in order, then the text/html parts of "textBody" that "htmlBody"
// does not list.
[[nodiscard]] Conversion converted_html(const JsonObject& email, const Json& html_body,
                                        const std::vector<std::string>& html_ids) {
    const auto* values_member = email.if_contains("bodyValues");
    const JsonObject* values = values_member == nullptr ? nullptr : values_member->if_object();
    std::vector<const JsonString*> sources;
    if (const JsonArray* parts = html_body.if_array()) {
        for (const Json& part : *parts) sources.push_back(part_id(part));
    }
    if (const JsonArray* text_body = member_array(email, "textBody")) {
        for (const Json& part : *text_body) {
            const JsonString* id = part_id(part);
            if (id == nullptr || !contains(html_ids, *id)) continue;
            bool listed = false;
            for (const JsonString* s : sources) listed = listed || (s != nullptr && *s == *id);
            if (!listed) sources.push_back(id);
        }
    }
    Conversion out;
    for (const JsonString* id : sources) {
        if (id == nullptr) continue;
        const JsonString* html = body_value(values, *id);
        if (html == nullptr) continue;
        out.had_html = true;
        std::string text = sanitize::html_to_plain_text(std::string_view(*html));
        if (text.empty()) continue;
        if (!out.text.empty()) out.text.append("\n\n");
        out.text.append(text);
    }
    return out;
}

// A preview line made from converted text: each run of white space one
// blank, none at either end, at most `preview_chars` characters.
constexpr std::size_t preview_chars = 256;

[[nodiscard]] std::string preview_of(std::string_view text) {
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

// Takes every text/html part out of "textBody".
void drop_html_text_parts(JsonObject& email, const std::vector<std::string>& html_ids) {
    auto* member = email.if_contains("textBody");
    JsonArray* text_body = member == nullptr ? nullptr : member->if_array();
    if (text_body == nullptr) return;
    JsonArray kept;
    for (Json& part : *text_body) {
        const JsonString* id = part_id(part);
        if (is_html_part(part) || (id != nullptr && contains(html_ids, *id))) continue;
        kept.push_back(std::move(part));
    }
    *text_body = std::move(kept);
}

// Removes the body value of every text/html part and of every "htmlBody"
// part that "textBody" does not name.
void drop_html_body_values(JsonObject& email, const Json& html_body,
                           const std::vector<std::string>& html_ids) {
    JsonObject* values = member_object(email, "bodyValues");
    if (values == nullptr) return;
    for (const auto& id : html_ids) values->erase(id);
    const JsonArray* parts = html_body.if_array();
    if (parts == nullptr) return;
    std::vector<std::string_view> text_ids;
    if (const JsonArray* text_body = member_array(email, "textBody")) {
        for (const Json& part : *text_body) {
            if (const JsonString* id = part_id(part)) text_ids.emplace_back(*id);
        }
    }
    for (const Json& part : *parts) {
        const JsonString* id = part_id(part);
        if (id == nullptr) continue;
        bool named = false;
        for (const std::string_view t : text_ids) named = named || t == std::string_view(*id);
        if (!named) values->erase(*id);
    }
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
    const std::vector<std::string> html_ids = html_part_ids(*obj, html_body);
    Conversion conversion;
    if (!has_usable_text_body(*obj, html_ids))
        conversion = converted_html(*obj, html_body, html_ids);
    const bool converted = !conversion.text.empty();
    // The mail server made the preview of such a message from its HTML, and
    // some servers (Cyrus) cut it from the markup itself.
    if (conversion.had_html) {
        if (auto* preview = obj->if_contains("preview"); preview != nullptr && preview->is_string())
            *preview = preview_of(conversion.text);
    }
    if (converted) {
        (*obj)["textBody"] =
            JsonArray{JsonObject{{"partId", sanitized_part_id}, {"type", "text/plain"}}};
    } else {
        drop_html_text_parts(*obj, html_ids);
    }
    drop_html_body_values(*obj, html_body, html_ids);
    if (converted) {
        Json& values = (*obj)["bodyValues"];
        if (!values.is_object()) values = JsonObject{};
        values.get_object()[sanitized_part_id] =
            JsonObject{{"isTruncated", false}, {"value", std::move(conversion.text)}};
        (*obj)["htmlConverted"] = true;
    }
    return email;
}

}  // namespace keldmarch_mail
