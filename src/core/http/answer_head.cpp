#include "core/http/answer_head.hpp"

#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace keldmarch_mail {
namespace {

namespace http = boost::beast::http;

// The bytes of an HTTP token (a field name), as a table: every answer's
// field names pass here.
constexpr auto token_table = [] {
    std::array<bool, 256> table{};
    for (unsigned c = '0'; c <= '9'; ++c) table[c] = true;
    for (unsigned c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

constexpr std::uint64_t ones = 0x0101010101010101u;
constexpr std::uint64_t highs = 0x8080808080808080u;

std::uint64_t load8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The high bit of each byte of `word` that is zero, exactly (no borrow
// between bytes).
constexpr std::uint64_t zero_bytes(std::uint64_t word) {
    return ~(((word & ~highs) + ~highs) | word) & highs;
}

// True when all eight bytes are lower-case letters or '-', as nearly every
// field name an answer carries is.
constexpr bool plain_name_word(std::uint64_t word) {
    if (word & highs) return false;  // no carry between bytes below 0x80
    const std::uint64_t from_a = (word + ones * (0x80 - 'a')) & highs;
    const std::uint64_t past_z = (word + ones * (0x80 - 'z' - 1)) & highs;
    return ((from_a & ~past_z) | zero_bytes(word ^ (ones * '-'))) == highs;
}

bool token_bytes(std::string_view bytes) {
    bool valid = true;
    for (const char c : bytes) valid &= token_table[static_cast<unsigned char>(c)];
    return valid;
}

// Names of eight bytes or more are looked at in eight-byte windows (the last
// one overlapping the one before), each checked byte by byte only when it is
// not all lower-case letters and dashes.
bool valid_field_name(std::string_view name) {
    if (name.size() < 8) return !name.empty() && token_bytes(name);
    for (std::size_t i = 0;; i += 8) {
        if (i + 8 > name.size()) i = name.size() - 8;
        if (!plain_name_word(load8(name.data() + i)) && !token_bytes(name.substr(i, 8)))
            return false;
        if (i + 8 == name.size()) return true;
    }
}

bool clean_value_byte(char c) {
    return c != '\r' && c != '\n' && c != '\0';
}

bool clean_value_word(std::uint64_t word) {
    return (zero_bytes(word) | zero_bytes(word ^ (ones * '\r')) |
            zero_bytes(word ^ (ones * '\n'))) == 0;
}

// No CR, LF or NUL in `value`. Every answer's field values pass here, so the
// bytes are looked at sixteen at a time where SSE2 is there, else eight, the
// last window overlapping the one before.
bool valid_field_value(std::string_view value) {
    const char* p = value.data();
    const std::size_t n = value.size();
#if defined(__SSE2__)
    if (n >= 16) {
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i nul = _mm_setzero_si128();
        for (std::size_t i = 0;; i += 16) {
            if (i + 16 > n) i = n - 16;
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i bad = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, nul));
            if (_mm_movemask_epi8(bad) != 0) return false;
            if (i + 16 == n) return true;
        }
    }
#endif
    if (n >= 8) {
        for (std::size_t i = 0;; i += 8) {
            if (i + 8 > n) i = n - 8;
            if (!clean_value_word(load8(p + i))) return false;
            if (i + 8 == n) return true;
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!clean_value_byte(p[i])) return false;
    return true;
}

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
        if (!valid_field_name(field.name) || !valid_field_value(field.value))
            throw std::invalid_argument("answer header cannot be sent: " + field.name);
        if (server_owned_field(field.name)) continue;
        if (field.name.size() > field_limit || field.value.size() > field_limit)
            throw std::length_error("answer header too large: " + field.name);
        fields_size += field.name.size() + trimmed(field.value).size() + 4;
    }
    const std::size_t fields_at = out.size();
    const std::size_t fields_end = fields_at + fields_size;
    // The length is ours, not the callback's second argument: g++ 12's
    // library passes the grown capacity there.
    out.resize_and_overwrite(fields_end, [&](char* data, std::size_t) {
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
