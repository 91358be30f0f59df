/*
 * Writes the head of an answer into a string supplied by the caller, in two passes over the
 * fields. The first pass checks the fields and adds up their exact size, and the second copies
 * them into space of that size. Both must skip the same fields and trim values alike, or the size
 * and the bytes written disagree. The framing fields are worked out from the status, body size,
 * version and connection state. A field that is refused leaves `out` holding just the status line,
 * so the string must not be sent after an exception.
 */
#include "core/http/answer_head.hpp"

#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace keldmarch_mail {
namespace {

namespace http = boost::beast::http;

// The bytes of an HTTP token (a field name).
constexpr auto token_table = [] {
    std::array<bool, 256> table{};
    for (unsigned c = '0'; c <= '9'; ++c) table[c] = true;
    // Marks both cases at once: for 'c' the second index is 99 - 97 + 65 = 67, which is 'C'.
    for (unsigned c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool valid_field_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!token_table[static_cast<unsigned char>(c)]) return false;
    return true;
}

// No CR, LF or NUL, which would end the field (or the head) early.
bool valid_field_value(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A handler's own copy of these fields could contradict the framing written at the end of the
// head, for example with a second, different length.
bool server_owned_field(std::string_view name) {
    switch (name.size()) {  // most names are none of the three lengths
        case 10:
            return iequals(name, "connection");
        case 14:
            return iequals(name, "content-length");
        case 17:
            return iequals(name, "transfer-encoding");
        default:
            return false;
    }
}

std::string_view trimmed(std::string_view value) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    return value;
}

void append_number(std::string& out, std::uint64_t n) {
    // The largest 64-bit number has 20 digits, so the conversion cannot run out of room and its
    // error code needs no check.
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
    // The version is two decimal digits in one number: 11 gives "1.1" and 10 gives "1.0".
    out.push_back(static_cast<char>('0' + version / 10));
    out.push_back('.');
    out.push_back(static_cast<char>('0' + version % 10));
    out.push_back(' ');
    if (answer.status >= 100) {  // every real status: three digits
        const char status[] = {static_cast<char>('0' + answer.status / 100),
                               static_cast<char>('0' + answer.status / 10 % 10),
                               static_cast<char>('0' + answer.status % 10), ' '};
        out.append(status, sizeof status);
    } else {
        append_number(out, answer.status);
        out.push_back(' ');
    }
    out.append(http::obsolete_reason(static_cast<http::status>(answer.status)));
    out.append("\r\n");
    // The fields are all checked first, then written in one go.
    std::size_t fields_size = 0;
    for (const auto& field : answer.headers) {
        // This comes before the server's own fields are skipped, so even a field that would be
        // left out makes the call throw when it is malformed.
        if (!valid_field_name(field.name) || !valid_field_value(field.value))
            throw std::invalid_argument("answer header cannot be sent: " + field.name);
        if (server_owned_field(field.name)) continue;
        if (field.name.size() > field_limit || field.value.size() > field_limit)
            throw std::length_error("answer header too large: " + field.name);
        // The 4 stands for the colon, the space, CR and LF. A field "ETag" with the value " x "
        // counts 4 + 1 + 4 = 9 bytes.
        fields_size += field.name.size() + trimmed(field.value).size() + 4;
    }
    const std::size_t fields_at = out.size();
    const std::size_t fields_end = fields_at + fields_size;
    // The length is ours, not the callback's second argument: g++ 12's
    // library passes the grown capacity there.
    out.resize_and_overwrite(fields_end, [&](char* data, std::size_t) {
        // The resize keeps the status line below `fields_at`, but the bytes after it are
        // indeterminate until written here, so the loop must fill each one up to `fields_end`.
        char* cursor = data + fields_at;
        const auto put = [&cursor](std::string_view bytes) {
            std::memcpy(cursor, bytes.data(), bytes.size());
            cursor += bytes.size();
        };
        for (const auto& field : answer.headers) {
            if (server_owned_field(field.name)) continue;
            put(field.name);
            *cursor++ = ':';
            *cursor++ = ' ';
            put(trimmed(field.value));
            *cursor++ = '\r';
            *cursor++ = '\n';
        }
        return fields_end;
    });
    // An empty body still gets "Content-Length: 0" under other statuses, which tells the client
    // not to wait for more.
    if (!bodiless_status(answer.status)) {
        out.append("Content-Length: ");
        append_number(out, answer.body_size());
        out.append("\r\n");
    }
    // HTTP/1.1 keeps a connection open by default and HTTP/1.0 closes it, so just the departure
    // from the default is announced.
    if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
    if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
}

}  // namespace keldmarch_mail
