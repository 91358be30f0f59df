#include "sanitize/html_to_text.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/white_space.hpp"

namespace keldmarch_mail::sanitize {
namespace {

// The output buffer is reserved once at the smaller of the input length and
// this; it still grows past it as needed.
constexpr std::size_t output_reservation = 32768;

// How the scan treats a byte of text.
enum class ByteClass : std::uint8_t {
    plain,    // copied as is (part of a run)
    blank,    // TAB, LF, FF, CR, space: collapses to one space
    control,  // other C0 controls and DEL: dropped
    c2,       // lead byte of U+0080..U+00BF: the C1 controls among them are dropped
    amp,      // maybe an entity
    lt,       // a tag or a comment
};

constexpr std::array<ByteClass, 256> byte_classes = [] {
    std::array<ByteClass, 256> t{};
    for (auto& c : t) c = ByteClass::plain;
    for (int b = 0; b < 0x20; ++b) t[b] = ByteClass::control;
    t[0x7F] = ByteClass::control;
    for (unsigned char b : {'\t', '\n', '\f', '\r', ' '}) t[b] = ByteClass::blank;
    t[0xC2] = ByteClass::c2;
    t['&'] = ByteClass::amp;
    t['<'] = ByteClass::lt;
    return t;
}();

[[nodiscard]] ByteClass class_of(char c) {
    return byte_classes[static_cast<unsigned char>(c)];
}

// True for the second byte of U+00A0..U+00BF after a lead byte 0xC2.
[[nodiscard]] bool is_printable_c2_tail(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0xA0 && b <= 0xBF;
}

// Skips ahead from `j` over the bytes that the plain-run loop below would take
// one at a time: plain bytes, and spaces followed by a plain byte. Stops at
// or before the first byte that needs the loop's judgement, sixteen bytes at
// a time where SSE2 is there; the loop goes on from the result.
[[nodiscard]] std::size_t plain_run_end(const char* in, std::size_t j, std::size_t n) {
#if defined(__SSE2__)
    const __m128i below_space = _mm_set1_epi8(0x1F);
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i lead_c2 = _mm_set1_epi8(static_cast<char>(0xC2));
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i lt = _mm_set1_epi8('<');
    while (j + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j));
        // Bytes other than plain and space: controls and the other blanks
        // (v <= 0x1f unsigned), DEL, 0xC2, '&' and '<'.
        __m128i hard = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);
        hard = _mm_or_si128(hard, _mm_cmpeq_epi8(v, del));
        hard = _mm_or_si128(hard, _mm_cmpeq_epi8(v, lead_c2));
        hard = _mm_or_si128(hard, _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)));
        const auto hard_bits = static_cast<unsigned>(_mm_movemask_epi8(hard));
        const auto space_bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, space)));
        // A space is taken only before a plain byte; the last one of the
        // block is left to the loop, which sees the byte after it.
        const unsigned stops =
            hard_bits | (space_bits & ((hard_bits | space_bits) >> 1)) | (space_bits & 0x8000u);
        if (stops != 0) return j + static_cast<std::size_t>(__builtin_ctz(stops));
        j += 16;
    }
#endif
    (void)in;
    (void)n;
    return j;
}

[[nodiscard]] bool ends_in_blank(const std::string& out) {
    if (out.empty()) return false;
    const char c = out.back();
    return c == ' ' || c == '\n' || c == '\t';
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 2);
    } else if (cp < 0x10000) {
        const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[4] = {
            static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 4);
    }
}

[[nodiscard]] int digit_value(char c, unsigned radix) {
    int v = -1;
    if (c >= '0' && c <= '9') {
        v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
    }
    return v >= 0 && static_cast<unsigned>(v) < radix ? v : -1;
}

// The number of a numeric reference name ("#65", "#x41", "#+65"), if it is
// one: at least one digit, one optional '+' before them, at most 32 bits.
[[nodiscard]] std::optional<std::uint32_t> reference_number(std::string_view name) {
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    std::string_view digits = name.substr(1);
    unsigned radix = 10;
    if (digits[0] == 'x' || digits[0] == 'X') {
        radix = 16;
        digits.remove_prefix(1);
    }
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : digits) {
        const int d = digit_value(c, radix);
        if (d < 0) return std::nullopt;
        n = n * radix + static_cast<unsigned>(d);
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// Appends the character of the entity `name` (the bytes between '&' and ';')
// and answers true, or answers false with `out` unchanged.
[[nodiscard]] bool append_entity(std::string_view name, std::string& out) {
    struct Named {
        std::string_view name;
        std::string_view text;
    };
    static constexpr Named named[] = {
        {"lt", "<"},         {"LT", "<"},        {"gt", ">"},        {"GT", ">"},
        {"amp", "&"},        {"AMP", "&"},       {"quot", "\""},     {"QUOT", "\""},
        {"apos", "'"},       {"#39", "'"},       {"#039", "'"},      {"nbsp", " "},
        {"NBSP", " "},       {"bull", "\u2022"}, {"copy", "\u00A9"}, {"ndash", "\u2013"},
        {"mdash", "\u2014"},
    };
    for (const auto& e : named) {
        if (e.name == name) {
            out.append(e.text);
            return true;
        }
    }
    const auto number = reference_number(name);
    if (!number) return false;
    const std::uint32_t cp = *number;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp == 0x0A) {
        out.push_back('\n');
    } else if (cp >= 0x20 && (cp < 0x7F || cp > 0x9F)) {
        append_utf8(out, cp);
    }
    // Other control characters are consumed without output.
    return true;
}

enum class Skip : std::uint8_t { none, head, style, script };

[[nodiscard]] std::string_view end_text(Skip skip) {
    switch (skip) {
        case Skip::head:
            return "</head>";
        case Skip::style:
            return "</style>";
        case Skip::script:
            return "</script>";
        case Skip::none:
            break;
    }
    return {};
}

[[nodiscard]] bool equals_ignoring_ascii_case(const char* a, std::string_view lower) {
    for (std::size_t i = 0; i < lower.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The first position at or after `from` where `end` (lower case, starting
// with '<') stands in `in` ignoring ASCII case, or npos.
[[nodiscard]] std::size_t find_end_text(std::string_view in, std::size_t from,
                                        std::string_view end) {
    while (from + end.size() <= in.size()) {
        const void* lt = std::memchr(in.data() + from, '<', in.size() - end.size() + 1 - from);
        if (lt == nullptr) return std::string_view::npos;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(lt) - in.data());
        if (equals_ignoring_ascii_case(in.data() + at, end)) return at;
        from = at + 1;
    }
    return std::string_view::npos;
}

enum class TagAction : std::uint8_t {
    none,
    block,
    row,
    item,
    list,
    header,
    line,
    cell,
    skip_head,
    skip_style,
    skip_script
};

// Compares with a literal of known length; the compiler turns this into a few
// word compares instead of a call.
template <std::size_t N>
[[nodiscard]] bool is(std::string_view name, const char (&literal)[N]) {
    return std::memcmp(name.data(), literal, N - 1) == 0;
}

// The action of a lower-case tag name; dispatches on the length first since
// this runs for every tag.
[[nodiscard]] TagAction tag_action(std::string_view name) {
    switch (name.size()) {
        case 1:
            return name[0] == 'p' ? TagAction::block : TagAction::none;
        case 2:
            if (name[0] == 'h' && name[1] >= '1' && name[1] <= '6') return TagAction::block;
            if (is(name, "tr")) return TagAction::row;
            if (is(name, "li")) return TagAction::item;
            if (is(name, "ul") || is(name, "ol")) return TagAction::list;
            if (is(name, "br") || is(name, "hr")) return TagAction::line;
            if (is(name, "td") || is(name, "th")) return TagAction::cell;
            return TagAction::none;
        case 3:
            return is(name, "div") || is(name, "pre") ? TagAction::block : TagAction::none;
        case 4:
            return is(name, "head") ? TagAction::skip_head : TagAction::none;
        case 5:
            if (is(name, "table")) return TagAction::block;
            if (is(name, "style")) return TagAction::skip_style;
            return TagAction::none;
        case 6:
            if (is(name, "header") || is(name, "footer")) return TagAction::header;
            if (is(name, "script")) return TagAction::skip_script;
            return TagAction::none;
        case 7:
            return is(name, "section") || is(name, "article") ? TagAction::block : TagAction::none;
        case 10:
            return is(name, "blockquote") ? TagAction::block : TagAction::none;
        default:
            return TagAction::none;
    }
}

// Applies the tag whose text (between '<' and '>') is `inner`; answers the
// element whose end the scan must now skip to, if any.
[[nodiscard]] Skip apply_tag(std::string_view inner, std::string& out) {
    inner = trim_white_space(inner);
    const bool closing = !inner.empty() && inner.front() == '/';
    while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
    inner = trim_white_space(inner);
    const std::size_t name_end = inner.find_first_of("\t\n\f\r /");
    const std::string_view raw = inner.substr(0, name_end);
    // No listed name is longer than ten bytes.
    if (raw.empty() || raw.size() > 10) return Skip::none;
    char buf[10];
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        buf[i] = c;
    }
    const TagAction action = tag_action(std::string_view(buf, raw.size()));
    switch (action) {
        case TagAction::none:
            break;
        case TagAction::block:
            push_newline(out, 2);
            break;
        case TagAction::row:
            push_newline(out, closing ? 1 : 2);
            break;
        case TagAction::item:
            push_newline(out, 1);
            if (!closing) out.append("\u2022 ");
            break;
        case TagAction::list:
            if (closing) push_newline(out, 2);
            break;
        case TagAction::header:
            if (!closing) push_newline(out, 2);
            break;
        case TagAction::line:
            if (!closing) push_newline(out, 1);
            break;
        case TagAction::cell:
            if (!closing && !ends_in_blank(out)) out.push_back('\t');
            break;
        case TagAction::skip_head:
            return closing ? Skip::none : Skip::head;
        case TagAction::skip_style:
            return closing ? Skip::none : Skip::style;
        case TagAction::skip_script:
            return closing ? Skip::none : Skip::script;
    }
    return Skip::none;
}

// Splits `text` into lines at LF, drops trailing white space of each line,
// drops blank lines except one empty line after each non-blank line that is
// followed by more text, and joins with LF. Works in place: the output never
// overtakes the input.
void finish(std::string& text) {
    char* const data = text.data();
    const std::size_t n = text.size();
    std::size_t w = 0;
    bool wrote_any = false;
    bool after_text = false;     // the line before was a kept, non-blank line
    bool pending_empty = false;  // an empty line to write before the next text
    std::size_t start = 0;
    while (start <= n) {
        const void* lf = std::memchr(data + start, '\n', n - start);
        const std::size_t end =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : n;
        const std::string_view line =
            trim_white_space_end(std::string_view(data + start, end - start));
        if (!line.empty()) {
            if (wrote_any) data[w++] = '\n';
            if (pending_empty) data[w++] = '\n';
            std::memmove(data + w, line.data(), line.size());
            w += line.size();
            wrote_any = true;
            after_text = true;
            pending_empty = false;
        } else if (after_text) {
            pending_empty = true;
            after_text = false;
        }
        if (lf == nullptr) break;
        start = end + 1;
    }
    text.resize(w);
}

}  // namespace

void push_newline(std::string& text, std::size_t count) {
    if (text.empty()) return;
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    text.resize(end);
    if (end == 0) return;
    // Count only up to `count`: a long run of line feeds (from "&#10;") must
    // not be walked again at every block tag.
    std::size_t have = 0;
    while (have < count && have < end && text[end - 1 - have] == '\n') ++have;
    if (have < count) text.append(count - have, '\n');
}

std::string html_to_plain_text(std::string_view html) {
    std::string out;
    out.reserve(html.size() < output_reservation ? html.size() : output_reservation);
    const char* const in = html.data();
    const std::size_t n = html.size();
    std::size_t i = 0;
    while (i < n) {
        switch (class_of(in[i])) {
            case ByteClass::plain: {
                // Copy the longest stretch that converts to itself: plain
                // bytes, single spaces between them (the output then ends in
                // a plain byte, so the space is kept as is) and characters
                // U+00A0..U+00BF.
                std::size_t j = plain_run_end(in, i + 1, n);
                while (j < n) {
                    const ByteClass c = class_of(in[j]);
                    if (c == ByteClass::plain) {
                        ++j;
                    } else if (j + 1 < n &&
                               ((in[j] == ' ' && class_of(in[j + 1]) == ByteClass::plain) ||
                                (c == ByteClass::c2 && is_printable_c2_tail(in[j + 1])))) {
                        j += 2;
                    } else {
                        break;
                    }
                }
                out.append(in + i, j - i);
                i = j;
                break;
            }
            case ByteClass::blank:
                if (!ends_in_blank(out)) out.push_back(' ');
                // Blanks that follow add nothing: the output now ends in a blank.
                ++i;
                while (i < n && class_of(in[i]) == ByteClass::blank) ++i;
                break;
            case ByteClass::control:
                ++i;
                break;
            case ByteClass::c2:
                if (i + 1 < n && static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(in[i + 1]) <= 0x9F) {
                    i += 2;  // a C1 control character
                } else {
                    out.push_back(in[i]);
                    ++i;
                }
                break;
            case ByteClass::amp: {
                // The name runs to the first ';' among the next 11 bytes.
                const std::size_t window = n - i - 1 < 11 ? n - i - 1 : 11;
                const void* semi = std::memchr(in + i + 1, ';', window);
                if (semi != nullptr) {
                    const auto end = static_cast<std::size_t>(static_cast<const char*>(semi) - in);
                    if (append_entity(std::string_view(in + i + 1, end - i - 1), out)) {
                        i = end + 1;
                        break;
                    }
                }
                out.push_back('&');
                ++i;
                break;
            }
            case ByteClass::lt: {
                if (n - i >= 4 && in[i + 1] == '!' && in[i + 2] == '-' && in[i + 3] == '-') {
                    const std::size_t close = html.find("-->", i + 4);
                    if (close == std::string_view::npos) {
                        i = n;
                    } else {
                        i = close + 3;
                    }
                    break;
                }
                const void* gt = std::memchr(in + i + 1, '>', n - i - 1);
                if (gt == nullptr) {
                    i = n;
                    break;
                }
                const auto end = static_cast<std::size_t>(static_cast<const char*>(gt) - in);
                const Skip skip = apply_tag(std::string_view(in + i + 1, end - i - 1), out);
                i = end + 1;
                if (skip != Skip::none) {
                    const std::string_view until = end_text(skip);
                    const std::size_t at = find_end_text(html, i, until);
                    i = at == std::string_view::npos ? n : at + until.size();
                }
                break;
            }
        }
    }
    finish(out);
    return out;
}

}  // namespace keldmarch_mail::sanitize
