// Fuzzes the reading of Cookie headers: the session id of the gateway state
// (`Gateway::session_id`, and the sign-in gate and CSRF check built on it)
// and the handshake cookie of single sign-on (`oauth::single_cookie`).
//
// The input is header fields, one per line, "name:value" (a line without a
// colon is a Cookie value); in values, "$S" stands for the session cookie's
// name, "$H" for the handshake cookie's and "$K" for the id of the one live
// session. Both readings must give what a plain model of their rules gives,
// and the live session must be found exactly when the id read is its id.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/message.hpp"
#include "fuzz_check.hpp"
#include "oauth/handshake_cookie.hpp"
#include "tenant/gateway.hpp"

namespace km = keldmarch_mail;

namespace {

constexpr std::string_view live_id = "0123456789abcdefABCDEF0123456789";
constexpr std::string_view live_csrf = "c0ffee";

std::string lower(std::string_view s) {
    std::string out;
    for (const char c : s) out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return out;
}

std::string expand(std::string_view text, std::string_view session_name) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && i + 1 < text.size()) {
            const char c = text[i + 1];
            if (c == 'S' || c == 'H' || c == 'K') {
                out += c == 'S'   ? session_name
                       : c == 'H' ? km::oauth::handshake_cookie_name
                                  : live_id;
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The model: every "cookie" field (any case) whose bytes are all tab or
// 0x20..0x7E, cut at each ';', each piece without blanks and tabs at its
// ends, split at its first '='.
struct Piece {
    std::string name, value;
};

std::vector<Piece> model_pieces(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<Piece> pieces;
    for (const auto& [name, value] : fields) {
        if (lower(name) != "cookie") continue;
        bool usable = true;
        for (const unsigned char c : value)
            if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) usable = false;
        if (!usable) continue;
        std::string current;
        for (std::size_t i = 0; i <= value.size(); ++i) {
            if (i < value.size() && value[i] != ';') {
                current += value[i];
                continue;
            }
            std::size_t b = 0, e = current.size();
            while (b < e && (current[b] == ' ' || current[b] == '\t')) ++b;
            while (e > b && (current[e - 1] == ' ' || current[e - 1] == '\t')) --e;
            const std::string piece = current.substr(b, e - b);
            current.clear();
            const auto eq = piece.find('=');
            if (eq != std::string::npos)
                pieces.push_back({piece.substr(0, eq), piece.substr(eq + 1)});
        }
    }
    return pieces;
}

bool hex32(std::string_view s) {
    if (s.size() != 32) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// The one piece named `name` whose value is 32 hexadecimal digits.
std::optional<std::string> model_session_id(const std::vector<Piece>& pieces,
                                            std::string_view name) {
    std::optional<std::string> found;
    int count = 0;
    for (const auto& p : pieces) {
        if (p.name == name && hex32(p.value)) {
            found = p.value;
            ++count;
        }
    }
    return count == 1 ? found : std::nullopt;
}

// The value of the one piece named `name`, whatever it holds.
std::optional<std::string> model_single(const std::vector<Piece>& pieces, std::string_view name) {
    std::optional<std::string> found;
    int count = 0;
    for (const auto& p : pieces) {
        if (p.name == name) {
            found = p.value;
            ++count;
        }
    }
    return count == 1 ? found : std::nullopt;
}

std::shared_ptr<km::tenant::Gateway> make_gateway() {
    km::tenant::GatewaySettings settings;
    settings.jmap_url = boost::urls::url("https://mail.example.test/jmap/session");
    settings.public_origin = "http://127.0.0.1:8081";
    settings.public_host = "127.0.0.1:8081";
    settings.org_domain = "example.test";
    auto gateway = km::tenant::Gateway::create(std::move(settings), nullptr);
    gateway->sessions.with([](km::tenant::Gateway::SessionTable& table) {
        // Deadlines that no run outlives: the gate slides the idle one forward.
        const auto later = km::add_seconds(km::steady_clock()->now(), 1'000'000'000);
        table.emplace(std::string(live_id),
                      km::tenant::SessionRecord{std::string(live_csrf), later, later, nullptr});
    });
    return gateway;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto gateway = make_gateway();
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t start = 0;
    while (start <= input.size() && fields.size() < 64) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            fields.emplace_back("Cookie", expand(line, gateway->cookie_name));
        else
            fields.emplace_back(std::string(line.substr(0, colon)),
                                expand(line.substr(colon + 1), gateway->cookie_name));
    }
    km::Headers headers;
    for (const auto& [name, value] : fields) headers.add(name, value);
    const auto pieces = model_pieces(fields);

    const auto id = gateway->session_id(headers);
    check(id == model_session_id(pieces, gateway->cookie_name));
    for (const std::string_view name :
         {std::string_view(km::oauth::handshake_cookie_name),
          std::string_view(gateway->cookie_name), std::string_view("a"), std::string_view("")})
        check(km::oauth::single_cookie(headers, name) == model_single(pieces, name));

    // The gate and the CSRF check find the live session by exactly that id.
    const bool live = id && *id == live_id;
    check(gateway->authenticate(headers).has_value() == live);
    check(gateway->csrf_for_headers(headers) == (live ? live_csrf : gateway->gateway_csrf));
    check(gateway->valid_csrf(headers, live_csrf) == live);
    check(gateway->valid_csrf(headers, gateway->gateway_csrf) == !live);
    check(!gateway->valid_csrf(headers, std::nullopt));
    return 0;
}
