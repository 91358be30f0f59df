#include "core/http/answer_head.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace keldmarch_mail {
namespace {

namespace http = boost::beast::http;

bool token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_field_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!token_char(static_cast<unsigned char>(c))) return false;
    return true;
}

// One pass over the bytes: every answer's header values pass here.
bool valid_field_value(std::string_view value) {
    for (const char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

bool server_owned_field(std::string_view name) {
    return iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
           iequals(name, "connection");
}

std::string_view trimmed(std::string_view value) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = value.find_last_not_of(" \t");
    return value.substr(first, last - first + 1);
}

void append_number(std::string& out, std::uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

}  // namespace

bool bodiless_status(unsigned status) {
    return status < 200 || status == 204 || status == 304;
}

void write_answer_head(std::string& out, const Answer& answer, unsigned version, bool keep_alive) {
    if (answer.status > 999) throw std::invalid_argument("invalid status-code");
    constexpr std::size_t field_limit = 65535 - 2;
    out.clear();
    out.append("HTTP/");
    out.push_back(static_cast<char>('0' + version / 10));
    out.push_back('.');
    out.push_back(static_cast<char>('0' + version % 10));
    out.push_back(' ');
    append_number(out, answer.status);
    out.push_back(' ');
    out.append(http::obsolete_reason(static_cast<http::status>(answer.status)));
    out.append("\r\n");
    for (const auto& field : answer.headers) {
        if (!valid_field_name(field.name) || !valid_field_value(field.value))
            throw std::invalid_argument("answer header cannot be sent: " + field.name);
        if (server_owned_field(field.name)) continue;
        if (field.name.size() > field_limit || field.value.size() > field_limit)
            throw std::length_error("answer header too large: " + field.name);
        out.append(field.name);
        out.append(": ");
        out.append(trimmed(field.value));
        out.append("\r\n");
    }
    if (!bodiless_status(answer.status)) {
        out.append("Content-Length: ");
        append_number(out, answer.body.size());
        out.append("\r\n");
    }
    if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
    if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
}

}  // namespace keldmarch_mail
