/*
 * Writes the cookie that ties a browser to its sign-in, and reads a cookie back only when its name
 * occurs exactly once.
 */
#include "oauth/handshake_cookie.hpp"

#include "core/text.hpp"

namespace keldmarch_mail::oauth {
std::string handshake_cookie(std::string_view value, std::uint64_t max_age) {
    std::string cookie(handshake_cookie_name);
    cookie += '=';
    cookie += value;
    cookie += "; Secure; HttpOnly; SameSite=Lax; Path=/; Max-Age=";
    cookie += std::to_string(max_age);
    return cookie;
}

std::optional<std::string> single_cookie(const Headers& headers, std::string_view name) {
    std::optional<std::string> found;
    std::size_t matches = 0;
    for (std::string_view header : headers.all("cookie")) {
        if (!visible_ascii(header)) continue;
        std::size_t start = 0;
        // At the last piece `end` is the header's size and `start` moves one past it, which ends
        // the loop.
        while (start <= header.size()) {
            const std::size_t end = std::min(header.find(';', start), header.size());
            const std::string_view piece = trim(header.substr(start, end - start));
            start = end + 1;
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos || piece.substr(0, eq) != name) continue;
            // Only the first value is kept, but counting goes on across all headers, so a later
            // duplicate still voids the result.
            if (++matches == 1) found.emplace(piece.substr(eq + 1));
        }
    }
    if (matches != 1) return std::nullopt;
    return found;
}

}  // namespace keldmarch_mail::oauth
