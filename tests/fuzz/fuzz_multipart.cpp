// Fuzzes the multipart/form-data reader and the decoding of its text parts.
// The input's first line is the boundary, the rest the body. Whatever the
// bytes: reading ends, every name and content is a view inside the body, the
// contents come in order and never hold the delimiter, a read error or the end
// is final, and every decoded text is valid UTF-8. A Content-Type that parses
// parses again to the same value from its own text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/http/multipart.hpp"
#include "core/text_encoding.hpp"
#include "fuzz_check.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
    if (part.empty()) return true;  // an absent name is a default view
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (c < lo || c > hi) return false;
            lo = 0x80, hi = 0xBF;
        }
        i += n + 1;
    }
    return true;
}

void check_media_type(std::string_view value) {
    const auto parsed = keldmarch_mail::parse_media_type(value);
    if (!parsed) return;
    const auto again = keldmarch_mail::parse_media_type(parsed->text());
    check(again && again->essence == parsed->essence && again->parameters == parsed->parameters);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    if (newline == std::string_view::npos) {
        check_media_type(input);
        check(valid_utf8(keldmarch_mail::decode_text(input, std::nullopt)));
        return 0;
    }
    const std::string_view boundary = input.substr(0, newline);
    const std::string_view body = input.substr(newline + 1);
    check_media_type(boundary);
    const std::string delimiter = "\r\n--" + std::string(boundary);

    keldmarch_mail::MultipartReader form(body, boundary);
    keldmarch_mail::MultipartPart part;
    const char* last_end = body.data();
    std::size_t parts = 0;
    while (form.next(part)) {
        check(++parts <= body.size());
        check(inside(part.name, body));
        if (part.file_name) check(inside(*part.file_name, body));
        const auto content = form.content();
        if (!content) {
            check(form.failed());
            break;
        }
        check(inside(*content, body));
        check(content->data() >= last_end);
        check(content->find(delimiter) == std::string_view::npos);
        last_end = content->data() + content->size();
        const auto again = form.content();
        check(again && again->data() == content->data() && again->size() == content->size());

        const auto charset = part.content_type ? part.content_type->parameter("charset")
                                               : std::optional<std::string_view>();
        check(valid_utf8(keldmarch_mail::decode_text(*content, charset)));
    }
    const bool failed = form.failed();
    check(!form.next(part) && form.failed() == failed);

    // Every decoder on the raw body.
    for (const char* label : {"utf-16be", "utf-16le", "latin1", "iso-8859-16", "shift_jis",
                              "iso-2022-jp", "gb18030", "big5", "euc-kr", "x-user-defined"})
        check(
            valid_utf8(keldmarch_mail::decode_text(body.substr(0, 4096), std::string_view(label))));
    return 0;
}
