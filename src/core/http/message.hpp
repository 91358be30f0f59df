#pragma once
// The plain request and answer types that handlers see. The HTTP server
// (server.cpp) turns Beast's messages into these and back; nothing outside
// src/core/http/ knows about Beast.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/authenticated_session.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace keldmarch_mail {

// Header fields in the order received; names compare case-insensitively.
class Headers {
  public:
    struct Field {
        std::string name;
        std::string value;
    };

    void add(std::string name, std::string value);
    // Replaces every field of that name with one field (appended at the end).
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);
    // Room for `n` fields in all, so that adding up to that many allocates once.
    void reserve(std::size_t n) { fields_.reserve(n); }
    // No fields, the room kept.
    void clear() { fields_.clear(); }

    // The first field of that name, if any.
    std::optional<std::string_view> first(std::string_view name) const;
    // Every value of that name, in order.
    std::vector<std::string_view> all(std::string_view name) const;
    std::size_t count(std::string_view name) const;

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }

  private:
    std::vector<Field> fields_;
};

// ASCII case-insensitive comparison of header names.
bool iequals(std::string_view a, std::string_view b);

// How a route takes the request's body.
enum class Body {
    none,      // not at all: the body is never read
    whole,     // read whole before the handler; a body past the request-body
               // limit is refused (413) and one announced past it is not read
    to_limit,  // read up to the limit; a longer body is handed on cut, with
               // `Request::body_over_limit` set, to a handler that reads it as
               // a stream and fails at the cut with an answer of its own
};

// What reading the body gave.
enum class BodyRead {
    whole,       // `Request::body` holds the whole body (empty when there is none)
    cut,         // the body went past the limit: `body` holds what came before the
                 // cut (nothing when it was announced past it and not asked for)
    busy,        // the memory set aside for bodies stayed taken by other requests'
                 // bodies for too long: nothing was read
    unreadable,  // the chunked framing is broken, or the connection failed meanwhile
};

struct Request;

// Where a request's body comes from when it is read on demand: the server's
// connection. The server judges the head first and hands the request on with
// its body still unread; only a route that takes a body reads it.
class BodySource {
  public:
    virtual ~BodySource() = default;
    // Reads the body into `request.body` (sets `body_over_limit` when it is cut).
    // `how` is `Body::whole` or `Body::to_limit`.
    [[nodiscard]] virtual Task<BodyRead> read(Request& request, Body how) = 0;
};

struct Request {
    std::string method;  // as received: "GET", "POST", ...
    std::string target;  // the raw request-target
    std::string path;    // the raw path of the target (before "?"), not percent-decoded
    std::optional<std::string> query;  // the raw query after "?", if the target has one
    Headers headers;
    // Empty until `read_body`; the router reads it for a route that takes one.
    std::string body;
    // Set when the body went past the request-body limit: `body` is then
    // incomplete.
    bool body_over_limit = false;
    // The unread body, if any (set by the server; none for a request built in
    // memory, whose `body` is all there is).
    BodySource* body_source = nullptr;

    // Reads the body, once: later calls give the first outcome again. Without
    // a source, the body as it stands (`cut` when `body_over_limit` is set).
    // Call it on the request's own coroutine.
    [[nodiscard]] Task<BodyRead> read_body(Body how);

    // Path parameters of the matched route, percent-decoded, in route order.
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<std::string_view> param(std::string_view name) const;

    // Put in by the request boundary on sign-in-gated paths.
    std::shared_ptr<const tenant::AuthenticatedSession> auth;

    // The outcome of `read_body` once it ran.
    std::optional<BodyRead> body_read;
};

struct Answer {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // A large body kept in the parts it was written in instead of joined:
    // the body is `body` and then `parts[i]` for each i of `pieces` in turn
    // (a part may stand in it more than once), sent with one gathered write.
    // Both empty for most answers.
    std::vector<std::string> parts;
    std::vector<std::size_t> pieces;

    // The bytes of the whole body.
    [[nodiscard]] std::size_t body_size() const;
    // The whole body as one text.
    [[nodiscard]] std::string whole_body() const;

    // 200 (or `status`) with "application/json" and the compact, key-sorted text.
    static Answer json(const Json& value, unsigned status = 200);
    // A status with no body and no content type.
    static Answer empty(unsigned status);
    // A status with a "text/plain; charset=utf-8" body (the framework's rejections).
    static Answer text(unsigned status, std::string message);
    // 200 with the given content type and bytes.
    static Answer bytes(std::string content_type, std::string body);
    // A redirect with a Location header and no body.
    static Answer redirect(unsigned status, std::string location);
};

}  // namespace keldmarch_mail
