/*
 * Compiles route patterns into literal and parameter pieces, then walks those pieces along a
 * request's raw path to pick a handler. Registration builds the table; dispatch reads it, fills
 * the request's parameters and returns either the handler's Task or one holding an answer made
 * here. The table has no lock, and a waiting Task may hold a reference to a handler inside it, so
 * routes must be registered before requests are dispatched.
 */
#include "core/http/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/http/percent.hpp"
#include "core/http/rejection.hpp"

namespace keldmarch_mail {
namespace {

bool invalid_pattern_char(char c) {
    return c == '{' || c == '}';
}

}  // namespace

void Router::add(std::string method, std::string_view pattern, Handler handler, Body body) {
    if (pattern.empty() || pattern.front() != '/')
        throw std::invalid_argument("route pattern must start with /: " + std::string(pattern));

    std::vector<Piece> pieces;
    std::vector<std::string> names;
    std::string literal;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        // pattern[pos] is '/', the start of a segment.
        const auto next = pattern.find('/', pos + 1);
        // On the last segment next is npos; the count then wraps to a huge number, which substr
        // clamps to the end of the pattern.
        const std::string_view segment = pattern.substr(pos + 1, next - pos - 1);
        literal.push_back('/');
        // "{}" is too short for this branch and is refused below for its braces.
        if (segment.size() >= 3 && segment.front() == '{' && segment.back() == '}') {
            const std::string name(segment.substr(1, segment.size() - 2));
            // "/{a}{b}" gets here as one segment with the name "a}{b", so the inner braces refuse
            // it.
            if (std::any_of(name.begin(), name.end(), invalid_pattern_char) ||
                std::find(names.begin(), names.end(), name) != names.end())
                throw std::invalid_argument("bad route parameter in " + std::string(pattern));
            // Literal text gathers across segments up to a parameter: "/api/{id}/raw" becomes
            // "/api/", id, "/raw".
            pieces.push_back({false, std::move(literal)});
            literal.clear();
            pieces.push_back({true, name});
            names.push_back(name);
        } else {
            if (std::any_of(segment.begin(), segment.end(), invalid_pattern_char))
                throw std::invalid_argument("bad route parameter in " + std::string(pattern));
            literal.append(segment);
        }
        if (next == std::string_view::npos) break;
        pos = next;
    }
    if (!literal.empty()) pieces.push_back({false, std::move(literal)});

    // Patterns are compared as text, so "/a/{x}" and "/a/{y}" are two paths. The first registered
    // takes every request both match, and a method found only on the second gets 405.
    auto path = std::find_if(paths_.begin(), paths_.end(),
                             [&](const Path& p) { return p.pattern == pattern; });
    if (path == paths_.end()) {
        paths_.push_back({std::string(pattern), std::move(pieces), names.empty(), {}});
        path = std::prev(paths_.end());
    }
    // A path just added has no routes, so this throws only for an existing one and a refused
    // duplicate leaves the table unchanged.
    for (const auto& route : path->routes)
        if (route.method == method)
            throw std::invalid_argument("route registered twice: " + method + " " +
                                        std::string(pattern));
    path->routes.push_back({std::move(method), std::move(handler), body});
}

bool Router::match_one(const Path& path, std::string_view raw,
                       std::vector<std::string_view>& values) {
    // A path tried earlier may have failed after storing some values.
    values.clear();
    std::size_t pos = 0;
    for (const auto& piece : path.pieces) {
        if (!piece.parameter) {
            // pos grows only by matched bytes, so it never passes the end of raw; a remainder that
            // is too short compares unequal.
            if (raw.substr(pos, piece.text.size()) != piece.text) return false;
            pos += piece.text.size();
        } else {
            const auto end = std::min(raw.find('/', pos), raw.size());
            if (end == pos) return false;
            values.push_back(raw.substr(pos, end - pos));
            pos = end;
        }
    }
    // Bytes left over refuse the path: "/api/{id}" on "/api/42/" stops at 7 of 8.
    return pos == raw.size();
}

const Router::Path* Router::match(std::string_view raw,
                                  std::vector<std::string_view>& values) const {
    for (const auto& path : paths_)
        if (path.literal && path.pattern == raw) {
            values.clear();
            return &path;
        }
    for (const auto& path : paths_)
        if (!path.literal && match_one(path, raw, values)) return &path;
    return nullptr;
}

std::string allow_header(const std::vector<std::string_view>& methods) {
    const bool has_head = std::find(methods.begin(), methods.end(), "HEAD") != methods.end();
    std::string out;
    for (const auto method : methods) {
        if (!out.empty()) out.append(", ");
        out.append(method);
        // GET and POST give "GET, HEAD, POST".
        if (method == "GET" && !has_head) out.append(", HEAD");
    }
    return out;
}

namespace {

// An answer the router gives itself, as a Task like a handler's.
Task<Answer> ready(Answer answer) {
    co_return answer;
}

// Reads the body that the route takes, then runs its handler.
Task<Answer> read_then(const Router::Handler& handler, Body how, Request& request) {
    // The handler and request are held by reference across this wait, so both must outlive the
    // Task.
    const BodyRead read = co_await request.read_body(how);
    switch (read) {
        case BodyRead::whole:
            break;
        case BodyRead::cut:
            // A Body::to_limit route goes on to its handler with the part that was read.
            if (how == Body::whole) co_return reject(Rejection::body_too_large);
            break;
        case BodyRead::busy:
            co_return reject(Rejection::bodies_busy);
        case BodyRead::unreadable:
            co_return Answer::empty(400);
    }
    auto answer = co_await handler(request);
    co_return answer;
}

}  // namespace

// Not a coroutine: a matched request's Task is the handler's own, so that a
// request goes through one coroutine less.
Task<Answer> Router::dispatch(Request& request) const {
    std::vector<std::string_view> values;
    const Path* path = match(request.path, values);
    if (!path) return ready(Answer::empty(404));

    const Route* chosen = nullptr;
    for (const auto& route : path->routes)
        if (route.method == request.method) chosen = &route;
    // A registered HEAD handler wins over this fallback to GET, whose handler still sees "HEAD" as
    // the method.
    if (!chosen && request.method == "HEAD")
        for (const auto& route : path->routes)
            if (route.method == "GET") chosen = &route;
    if (!chosen) {
        std::vector<std::string_view> methods;
        for (const auto& route : path->routes) methods.push_back(route.method);
        Answer answer = Answer::empty(405);
        answer.headers.add("allow", allow_header(methods));
        return ready(std::move(answer));
    }

    request.params.clear();
    std::size_t index = 0;
    for (const auto& piece : path->pieces) {
        if (!piece.parameter) continue;
        // match stored one value per parameter piece in the same order, so index keeps step with
        // the pieces. The values are views into request.path, which must not change before they
        // are decoded.
        auto decoded = percent_decode(values[index++], false);
        if (!decoded) return ready(reject(Rejection::undecodable_path_parameter, piece.text));
        request.params.emplace_back(piece.text, std::move(*decoded));
    }
    if (chosen->body == Body::none) return chosen->handler(request);
    return read_then(chosen->handler, chosen->body, request);
}

}  // namespace keldmarch_mail
