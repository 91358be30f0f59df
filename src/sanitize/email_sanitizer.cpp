#include "sanitize/email_sanitizer.hpp"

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

[[nodiscard]] bool has_usable_text_body(const JsonObject& email) {
    const JsonArray* text_body = member_array(email, "textBody");
    if (text_body == nullptr) return false;
    const auto* values_member = email.if_contains("bodyValues");
    const JsonObject* values = values_member == nullptr ? nullptr : values_member->if_object();
    for (const Json& part : *text_body) {
        const JsonString* id = part_id(part);
        if (id == nullptr) continue;
        const JsonString* value = body_value(values, *id);
        if (value != nullptr && !trim_white_space(std::string_view(*value)).empty()) return true;
    }
    return false;
}

// Converts the HTML bodies into the synthetic text part when any of them
// gives text.
void convert_html(JsonObject& email, const JsonArray& html_body) {
    std::string joined;
    bool any = false;
    {
        const auto* values_member = email.if_contains("bodyValues");
        const JsonObject* values = values_member == nullptr ? nullptr : values_member->if_object();
        for (const Json& part : html_body) {
            const JsonString* id = part_id(part);
            if (id == nullptr) continue;
            const JsonString* html = body_value(values, *id);
            if (html == nullptr) continue;
            std::string text = sanitize::html_to_plain_text(std::string_view(*html));
            if (text.empty()) continue;
            if (any) joined.append("\n\n");
            joined.append(text);
            any = true;
        }
    }
    if (!any) return;
    email["textBody"] =
        JsonArray{JsonObject{{"partId", sanitized_part_id}, {"type", "text/plain"}}};
    Json& values = email["bodyValues"];
    if (!values.is_object()) values = JsonObject{};
    values.get_object()[sanitized_part_id] =
        JsonObject{{"isTruncated", false}, {"value", std::move(joined)}};
    email["htmlConverted"] = true;
}

// Removes the body value of every HTML part that "textBody" does not name.
void drop_html_body_values(JsonObject& email, const JsonArray& html_body) {
    JsonObject* values = member_object(email, "bodyValues");
    if (values == nullptr) return;
    std::vector<std::string_view> text_ids;
    if (const JsonArray* text_body = member_array(email, "textBody")) {
        for (const Json& part : *text_body) {
            if (const JsonString* id = part_id(part)) text_ids.emplace_back(*id);
        }
    }
    for (const Json& part : html_body) {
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
    if (const JsonArray* parts = html_body.if_array()) {
        if (!has_usable_text_body(*obj)) convert_html(*obj, *parts);
        drop_html_body_values(*obj, *parts);
    }
    return email;
}

JsonArray sanitize_email_list(const Json& list) {
    JsonArray out;
    const JsonArray* items = list.if_array();
    if (items == nullptr) return out;
    out.reserve(items->size());
    for (const Json& item : *items) out.push_back(sanitize_email_item(item));
    return out;
}

}  // namespace keldmarch_mail
