/*
 * Holds header fields in a plain list that is searched from the front, reads a request's body once
 * on demand, and builds the common kinds of answer. Lookups return views into the stored fields
 * and parameters, so a view must not be used after its list has changed. The outcome of a body
 * read is stored in the request, and later callers get that instead of a second read.
 */
#include "core/http/message.hpp"

#include <algorithm>
#include <utility>

namespace keldmarch_mail {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Folds just A to Z: 'A' is 65 and becomes 97. Other pairs that lie 32 apart, such as '['
        // and '{', stay different.
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

void Headers::add(std::string name, std::string value) {
    fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string_view name, std::string value) {
    if (!first(name)) {  // the usual case: nothing to replace
        fields_.push_back({std::string(name), std::move(value)});
        return;
    }
    std::string n(name);  // `name` may be one of the fields removed
    remove(name);
    fields_.push_back({std::move(n), std::move(value)});
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
    for (const auto& f : fields_)
        if (iequals(f.name, name)) return std::string_view(f.value);
    return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_)
        if (iequals(f.name, name)) out.emplace_back(f.value);
    return out;
}

std::size_t Headers::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); }));
}

std::optional<std::string_view> Request::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

Task<BodyRead> Request::read_body(Body how) {
    if (body_read) co_return *body_read;
    if (!body_source) {
        // A request without a source already has all the body it will get, so the flag alone
        // decides the outcome.
        body_read = body_over_limit ? BodyRead::cut : BodyRead::whole;
        co_return *body_read;
    }
    // Taking the pointer out before the wait leaves the request without a source while the read
    // fills it, so the source is asked at most once.
    BodySource* source = std::exchange(body_source, nullptr);
    const BodyRead read = co_await source->read(*this, how);
    body_read = read;
    co_return read;
}

std::size_t Answer::body_size() const {
    std::size_t size = body.size();
    // Each piece is an index into `parts` and must be below its size, which is not checked. A body
    // of 2 bytes with parts of 3 and 5 and pieces 0, 1, 0 gives 2 + 3 + 5 + 3 = 13.
    for (const std::size_t piece : pieces) size += parts[piece].size();
    return size;
}

std::string Answer::whole_body() const {
    std::string whole;
    // Reserving the exact total first spares the joins below from reallocating a large text.
    whole.reserve(body_size());
    whole += body;
    for (const std::size_t piece : pieces) whole += parts[piece];
    return whole;
}

Answer Answer::json(const Json& value, unsigned status) {
    Answer a;
    a.status = status;
    a.headers.add("content-type", "application/json");
    a.body = write_json(value);
    return a;
}

Answer Answer::empty(unsigned status) {
    Answer a;
    a.status = status;
    return a;
}

Answer Answer::text(unsigned status, std::string message) {
    Answer a;
    a.status = status;
    a.headers.add("content-type", "text/plain; charset=utf-8");
    a.body = std::move(message);
    return a;
}

Answer Answer::bytes(std::string content_type, std::string body) {
    Answer a;
    // The status is left at the default of 200.
    a.headers.add("content-type", std::move(content_type));
    a.body = std::move(body);
    return a;
}

Answer Answer::redirect(unsigned status, std::string location) {
    Answer a;
    a.status = status;
    a.headers.add("location", std::move(location));
    return a;
}

}  // namespace keldmarch_mail
