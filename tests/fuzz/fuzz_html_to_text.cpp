// Fuzzes the HTML-to-text converter: any byte string must convert without a
// memory or undefined-behaviour fault, and the result must keep the shape
// the browser relies on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/white_space.hpp"
#include "html_to_text_model.hpp"
#include "sanitize/html_to_text.hpp"

namespace {

// True when `s` is well-formed UTF-8 (no surrogates, nothing above U+10FFFF,
// shortest forms only).
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

void fail(const char* what) {
    std::fprintf(stderr, "broken invariant: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    const std::string text = keldmarch_mail::sanitize::html_to_plain_text(html);

    // Bounded growth: a list item ("<li>", 4 bytes) gives at most 4 bytes.
    if (!(text.size() <= 2 * html.size())) fail("text.size() <= 2 * html.size()");
    // No line break at either end, at most one empty line in a row.
    if (!(text.empty() || (text.front() != '\n' && text.back() != '\n')))
        fail("text.empty() || (text.front() != '\\n' && text.back() != '\\n')");
    if (!(text.find("\n\n\n") == std::string::npos))
        fail("text.find(\"\\n\\n\\n\") == std::string::npos");
    // No line ends in white space; only LF and TAB remain of the C0 controls.
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        if (!(keldmarch_mail::trailing_white_space_char(line) == 0))
            fail("keldmarch_mail::trailing_white_space_char(line) == 0");
        for (const char c : line) {
            const auto u = static_cast<unsigned char>(c);
            if (!(u == '\t' || (u >= 0x20 && u != 0x7F)))
                fail("u == '\\t' || (u >= 0x20 && u != 0x7F)");
        }
        start = end + 1;
    }
    // The same text as the plain model of the rules.
    if (text != model::html_to_plain_text(html)) fail("text == model::html_to_plain_text(html)");
    // Well-formed input stays well-formed: nothing cuts a character apart.
    if (valid_utf8(html))
        if (!(valid_utf8(text))) fail("valid_utf8(text)");
    return 0;
}
