#pragma once
// The route table: method and path to handler.
//
// A pattern is a path whose segments are literal text or "{name}", a
// parameter that matches exactly one non-empty segment. Matching works on the
// raw path bytes, exactly and case-sensitively: nothing is normalised, so
// "/api/%6Dail", "//api/mail", "/api/./mail" and "/api/mail/" match no route
// registered as "/api/mail". Parameters are percent-decoded after the match
// ("%2F" inside a segment becomes "/" in the value).
//
// Literal patterns are tried before patterns with parameters; among these,
// the first registered that matches wins. On the matched path:
//   - the method of the request selects the handler; a GET route also answers
//     HEAD (the server then leaves out the body);
//   - no handler for the method: empty 405 with "allow" listing the methods;
//   - a parameter that does not decode to UTF-8: the undecodable-parameter
//     rejection (400);
//   - a route that takes a body (`Body::whole`, `Body::to_limit`) has it read
//     now, before its handler runs: so a request that the layer around the
//     router refused, or that matches no route or method, never has its body
//     read. A body past the limit on a `Body::whole` route gets the 413
//     rejection; one the memory for bodies could not take in time, the 503
//     rejection; a body whose framing is broken, an empty 400 (the server
//     closes the connection after it).
// No matching path: empty 404.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/message.hpp"
#include "core/task.hpp"

namespace keldmarch_mail {

class Router {
  public:
    using Handler = std::function<Task<Answer>(Request&)>;

    // Registers `handler` for `method` ("GET", "POST", ...) on `pattern`,
    // taking the body as `body` says (message.hpp). Throws std::invalid_argument for a pattern that
    // does not start with "/", has a "{" or "}" that is not a whole "{name}" segment, or repeats a
    // parameter name, and for a method already registered on that pattern.
    void add(std::string method, std::string_view pattern, Handler handler, Body body = Body::none);

    // Answers `request`, filling `request.params` on a match.
    [[nodiscard]] Task<Answer> dispatch(Request& request) const;

  private:
    struct Piece {
        bool parameter;
        std::string text;  // literal bytes, or the parameter's name
    };
    struct Route {
        std::string method;
        Handler handler;
        Body body;
    };
    struct Path {
        std::string pattern;
        std::vector<Piece> pieces;
        bool literal;
        std::vector<Route> routes;
    };

    // The path whose pattern matches `raw`, with the raw parameter values.
    const Path* match(std::string_view raw, std::vector<std::string_view>& values) const;
    static bool match_one(const Path& path, std::string_view raw,
                          std::vector<std::string_view>& values);

    std::vector<Path> paths_;
};

// The "allow" value of a path registered with `methods`, in registration
// order, with "HEAD" after "GET" when HEAD is not registered itself.
[[nodiscard]] std::string allow_header(const std::vector<std::string_view>& methods);

}  // namespace keldmarch_mail
