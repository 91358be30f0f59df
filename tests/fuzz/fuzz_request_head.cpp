// Fuzzes the server's reading of requests (`replay_connection`): the bytes a
// client sends on one connection, read with the server's parser and framing
// checks. The first byte picks the head and body limits and a piece size,
// the rest is what the client sends.
//
// Whatever the bytes: the requests are the same whether the bytes arrive at
// once, one by one or in pieces of the chosen size (no request may depend on
// how the client's bytes were cut); and every request read is one a handler
// can take: a method, a target that is its path and query, no CR, LF or NUL
// in a header, a body within the limit and of its announced length, never
// both a Content-Length and a Transfer-Encoding, and only the last request of
// the connection over the limit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/http/server.hpp"
#include "fuzz_check.hpp"

namespace km = keldmarch_mail;

namespace {

bool same(const km::Request& a, const km::Request& b) {
    if (a.method != b.method || a.target != b.target || a.path != b.path || a.query != b.query ||
        a.body != b.body || a.body_over_limit != b.body_over_limit ||
        a.headers.size() != b.headers.size())
        return false;
    auto x = a.headers.begin();
    for (auto y = b.headers.begin(); y != b.headers.end(); ++x, ++y)
        if (x->name != y->name || x->value != y->value) return false;
    return true;
}

// The refusal is left out: Beast judges the fields of a head as they arrive
// when they come at once and only once the head has ended when they trickle,
// so a head that is both malformed and too long may get 400 or 431, and a
// broken head cut off by the client's close an empty 400 or nothing (the
// client has stopped sending either way). What the handlers get must be the
// same.
bool same(const km::Replay& a, const km::Replay& b) {
    if (a.requests.size() != b.requests.size()) return false;
    for (std::size_t i = 0; i < a.requests.size(); ++i) {
        const auto& x = a.requests[i];
        const auto& y = b.requests[i];
        if (x.version != y.version || x.keep_alive != y.keep_alive || !same(x.request, y.request))
            return false;
    }
    return true;
}

void describe(const char* what, const km::Replay& r) {
    std::fprintf(stderr, "%s: refusal %u, %zu requests\n", what, r.refusal, r.requests.size());
    for (const auto& x : r.requests)
        std::fprintf(stderr, "  %s %s (%zu headers, %zu body bytes%s)\n", x.request.method.c_str(),
                     x.request.target.c_str(), x.request.headers.size(), x.request.body.size(),
                     x.request.body_over_limit ? ", over the limit" : "");
}

bool sendable(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void check_request(const km::ReplayedRequest& replayed, const km::ReplayLimits& limits, bool last) {
    const km::Request& r = replayed.request;
    check(!r.method.empty() && sendable(r.method) && r.method.find(' ') == std::string::npos);
    check(!r.target.empty() && sendable(r.target));
    check(r.target == r.path + (r.query ? "?" + *r.query : std::string()));
    check(r.path.find('?') == std::string::npos);
    check(replayed.version == 10 || replayed.version == 11);
    for (const auto& field : r.headers) {
        check(!field.name.empty() && sendable(field.name) && sendable(field.value));
        check(field.name.find(':') == std::string::npos);
    }
    check(!(r.headers.count("content-length") > 0 && r.headers.count("transfer-encoding") > 0));
    check(r.body.size() <= limits.body);
    if (r.body_over_limit) check(last && !replayed.keep_alive);
    if (!replayed.keep_alive) check(last);
    if (const auto length = r.headers.first("content-length"); length && !r.body_over_limit) {
        const std::string text(*length);
        if (!text.empty() && text.size() < 19 &&
            text.find_first_not_of("0123456789") == std::string::npos)
            check(std::stoull(text) == r.body.size());
    }
    if (r.headers.count("content-length") == 0 && r.headers.count("transfer-encoding") == 0)
        check(r.body.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::array<std::uint32_t, 4> head_limits{64, 300, 4096,
                                                              km::request_head_limit};
    static constexpr std::array<std::uint64_t, 4> body_limits{0, 10, 1000, 1024 * 1024};
    const std::uint8_t choice = data[0];
    const km::ReplayLimits limits{head_limits[choice & 3], body_limits[(choice >> 2) & 3]};
    const std::size_t piece = 2 + (choice >> 4);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const km::Replay whole = km::replay_connection(bytes, 0, limits);
    check(whole.refusal == 0 || whole.refusal == 400 || whole.refusal == 431);
    for (std::size_t i = 0; i < whole.requests.size(); ++i)
        check_request(whole.requests[i], limits, i + 1 == whole.requests.size() && !whole.refusal);

    for (const std::size_t cut : {std::size_t{1}, piece}) {
        const km::Replay pieces = km::replay_connection(bytes, cut, limits);
        if (!same(whole, pieces)) {
            describe("at once", whole);
            std::fprintf(stderr, "in pieces of %zu bytes:\n", cut);
            describe("in pieces", pieces);
            std::abort();
        }
    }
    return 0;
}
