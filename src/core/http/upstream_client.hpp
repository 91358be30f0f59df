#pragma once
// The one HTTP client for every request to the mail server and its OAuth
// issuer, on Beast: each exchange runs on the event loop of the awaiting
// coroutine without blocking it, over a keep-alive connection of that loop's
// own pool for the origin (or a new one), HTTP/1.1, TLS 1.2/1.3 with peer and
// host-name verification and server name indication, no proxy whatever the
// environment says, no redirects, and one time limit on each whole exchange
// (name resolution and connecting until the last body byte).
//
// A request is sent at most once: a pooled connection is checked before it
// carries one, and a connection that fails once the request was handed to it
// fails the exchange; it is never tried again elsewhere.
//
// The Authorization value travels separately from the other headers, as a
// secret: it is never printed, and the bytes that carried it are wiped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "core/task.hpp"

namespace keldmarch_mail {

struct UpstreamRequest {
    std::string method = "GET";                                // "GET", "POST" or "HEAD"
    std::string url;                                           // absolute http or https URL
    std::vector<std::pair<std::string, std::string>> headers;  // Authorization excluded
    SecretString authorization;  // the whole header value ("Basic ...", "Bearer ..."), if any
    std::string body;            // sent when method is POST
    // Bodies longer than this fail the request with an error of their own
    // (checked against Content-Length and while reading).
    std::optional<std::uint64_t> max_body;
};

struct UpstreamResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    std::optional<std::string_view> header(std::string_view lower_name) const;
};

class UpstreamClient {
  public:
    struct Options {
        std::chrono::milliseconds timeout{8000};
        // PEM text of extra trusted roots, added to the built-in public roots.
        std::optional<std::string> extra_roots_pem;
    };

    // Builds the client. The request URL's user information is never sent
    // (neither as credentials nor otherwise): only `authorization` is.
    // Fails with "parse organization CA certificate" over
    // the cause when the extra roots hold no usable certificate.
    static Result<std::shared_ptr<UpstreamClient>> create(Options options);

    virtual ~UpstreamClient() = default;

    // Sends one request. Transport failures (a host that does not resolve, a
    // refused connection, a failed handshake or certificate check, a
    // connection that closes before the whole answer arrived) and the time
    // limit are errors of the kind `transport`, a body past `max_body` one of
    // the kind `too_large`, an unusable URL, method or header one of the kind
    // `invalid` (nothing sent); every HTTP status, redirects and 5xx
    // included, is a response.
    virtual Task<Result<UpstreamResponse>> send(UpstreamRequest request) = 0;
};

// The standard reason phrase of a status ("Unauthorized"), empty when unknown.
std::string_view reason_phrase(unsigned status);

// The client's status error (kind `http_status`) for a status from 400 to
// 599, e.g. "HTTP status client error (401 Unauthorized) for url
// (https://mail.example/jmap)"; nothing for every other status. The URL is
// shown without user information.
std::optional<Error> status_error(unsigned status, std::string_view url);

}  // namespace keldmarch_mail
