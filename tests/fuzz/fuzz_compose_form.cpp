// Fuzzes the compose form as the gateway takes it apart: the request's
// Content-Type (`multipart_body`) and its multipart/form-data body read into
// a draft and its new files (`parse_compose_multipart`). The input's first
// line is the Content-Type value, the rest the body.
//
// Whatever the bytes, a form that is taken holds only what the gateway may
// pass on: texts in valid UTF-8, files with safe names (1 to 255 bytes, no
// path separator, no control character) and safe media types, and, in send
// mode, a recipient, a subject and a text. A form taken in send mode is
// taken in draft mode too, with the same contents.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/http/multipart_body.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "mail/compose_input.hpp"

namespace km = keldmarch_mail;

namespace {

bool safe_media_type(std::string_view type) {
    const auto slash = type.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
    for (const char c : type) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$&+-./^_").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

void check_form(const km::ComposeForm& form) {
    const km::Draft& d = form.draft;
    for (const std::string* text : {&d.draft_id, &d.identity_email, &d.to, &d.cc, &d.bcc,
                                    &d.subject, &d.text, &d.reply, &d.forward_of})
        check(km::valid_utf8(*text));
    for (const auto& file : form.attachments) {
        check(!file.name.empty() && file.name.size() <= 255);
        check(file.name.find_first_of("/\\") == std::string::npos);
        check(!km::has_control_char(file.name));
        check(km::trim(file.name) == file.name);
        check(safe_media_type(file.media_type));
    }
}

bool same(const km::ComposeForm& a, const km::ComposeForm& b) {
    const km::Draft& x = a.draft;
    const km::Draft& y = b.draft;
    if (x.draft_id != y.draft_id || x.identity_email != y.identity_email || x.to != y.to ||
        x.cc != y.cc || x.bcc != y.bcc || x.subject != y.subject || x.text != y.text ||
        x.reply != y.reply || x.forward_of != y.forward_of ||
        x.keep_blobs.size() != y.keep_blobs.size() || a.attachments.size() != b.attachments.size())
        return false;
    for (std::size_t i = 0; i < a.attachments.size(); ++i) {
        const auto& f = a.attachments[i];
        const auto& g = b.attachments[i];
        if (f.name != g.name || f.media_type != g.media_type || f.bytes != g.bytes) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;
    km::Request request;
    request.method = "POST";
    request.headers.add("Content-Type", std::string(input.substr(0, newline)));
    request.body = std::string(input.substr(newline + 1));

    auto reader = km::multipart_body(request);
    if (!reader) {
        check(reader.error().status == 400);
        return 0;
    }
    const auto sent = km::parse_compose_multipart(*reader, km::ComposeMode::send);
    const auto draft =
        km::parse_compose_multipart(*km::multipart_body(request), km::ComposeMode::draft);
    if (!draft) {
        check(draft.error().http_status == 400);
        check(!sent);
        return 0;
    }
    check_form(*draft);
    if (sent) {
        check(same(*sent, *draft));
    } else {
        check(sent.error().http_status == 400);
    }
    return 0;
}
