/*
 * Walks a multipart/form-data body held in memory and hands out its parts as views, and parses and
 * writes media types on the way. `next` and `content` share one state and one position: a head
 * leads to its content, and reading the content moves past the delimiter behind it to the next
 * head or to the end. `next` therefore skips content that was not asked for by calling `content`
 * itself. Once the state is done or failed, `next` keeps answering false.
 */
#include "core/http/multipart.hpp"

#include <cstring>

namespace keldmarch_mail {
namespace {

constexpr std::string_view crlf = "\r\n";

bool tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The view's length leaves out the literal's terminating NUL, so a NUL byte in the input is
    // not taken for a token character.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!tchar(c)) return false;
    return true;
}

bool ows(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && ows(text.front())) text.remove_prefix(1);
    while (!text.empty() && ows(text.back())) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The first occurrence of `needle` in `text` from `from` on, or npos.
std::size_t find(std::string_view text, std::string_view needle, std::size_t from) {
    // Keeps `text.size() - from` below from wrapping around; `from` equal to the size is allowed
    // and searches an empty range.
    if (from > text.size()) return std::string_view::npos;
    const void* hit =
        ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
               : std::string_view::npos;
}

// The name and filename parameters of a Content-Disposition value. Browsers
// write them as quoted strings in which a quote is percent-encoded and a
// backslash is an ordinary character (Windows paths keep theirs), so a quoted
// value runs to the next quote. A value that is not closed ends the reading
// with what came before it.
void disposition_parameters(std::string_view value, MultipartPart& part) {
    // An empty name is a legitimate value, so `part.name` alone cannot tell whether one was
    // already taken; `file_name` is optional and needs no such flag.
    bool have_name = false;
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;  // past ';'
        while (i < value.size() && ows(value[i])) ++i;
        const std::size_t eq = value.find_first_of("=;", i);
        // A parameter without "=" is passed over: `i` lands on its semicolon, or on npos, which
        // ends the loop.
        if (eq == std::string_view::npos || value[eq] == ';') {
            i = eq;
            continue;
        }
        const auto name = trim_ows(value.substr(i, eq - i));
        std::size_t v = eq + 1;
        while (v < value.size() && ows(value[v])) ++v;
        std::string_view parameter;
        if (v < value.size() && value[v] == '"') {
            const std::size_t close = value.find('"', v + 1);
            if (close == std::string_view::npos) return;
            parameter = value.substr(v + 1, close - v - 1);
            i = value.find(';', close + 1);
        } else {
            const std::size_t end = value.find(';', v);
            parameter = trim_ows(value.substr(v, end == std::string_view::npos ? end : end - v));
            i = end;
        }
        if (iequals(name, "name") && !have_name) {
            part.name = parameter;
            have_name = true;
        } else if (iequals(name, "filename") && !part.file_name) {
            part.file_name = parameter;
        }
    }
}

}  // namespace

// The view points into this object's own strings, so it lasts no longer than the MediaType and its
// parameter list stay unchanged.
std::optional<std::string_view> MediaType::parameter(std::string_view name) const {
    for (const auto& [n, v] : parameters)
        if (n == name) return v;
    return std::nullopt;
}

std::string MediaType::text() const {
    std::string out = essence;
    for (const auto& [name, value] : parameters) {
        out.append("; ").append(name).push_back('=');
        // An empty value is no token and comes out as `""`, which `parse_media_type` accepts,
        // while it refuses a bare `name=`.
        if (token(value)) {
            out.append(value);
            continue;
        }
        out.push_back('"');
        for (char c : value) {
            // Quote and backslash get a backslash, the pair that `parse_media_type` undoes: `a"b`
            // is written `"a\"b"`.
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    return out;
}

// For `text/html; charset=UTF-8` the slash is at 4 and `end` at 9, so the essence is `text/html`;
// the parameter name spans 11 to 18 and the value 19 to 24, the end of the text. Names are
// lower-cased, values keep their case.
std::optional<MediaType> parse_media_type(std::string_view value) {
    value = trim_ows(value);
    const std::size_t slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::size_t end = slash + 1;
    while (end < value.size() && tchar(value[end])) ++end;
    const auto type = value.substr(0, slash);
    const auto subtype = value.substr(slash + 1, end - slash - 1);
    // The slash may have been found inside a parameter, as in `text; a=b/c`; the part before it
    // then holds a semicolon and a blank and fails as a token. An empty type or subtype fails here
    // too.
    if (!token(type) || !token(subtype)) return std::nullopt;
    MediaType media;
    media.essence = lower(value.substr(0, end));

    std::size_t i = end;
    // Each round starts just after the subtype or a value, where only white space, a semicolon or
    // the end may follow; `a=b c` is refused here.
    for (;;) {
        while (i < value.size() && ows(value[i])) ++i;
        if (i == value.size()) return media;
        if (value[i] != ';') return std::nullopt;
        ++i;
        while (i < value.size() && ows(value[i])) ++i;
        if (i == value.size()) return media;  // a trailing ";" is allowed
        if (value[i] == ';') continue;        // so is an empty parameter
        std::size_t name_end = i;
        while (name_end < value.size() && tchar(value[name_end])) ++name_end;
        // No white space is accepted around "=", unlike around the semicolons.
        if (name_end == i || name_end == value.size() || value[name_end] != '=')
            return std::nullopt;
        std::string name = lower(value.substr(i, name_end - i));
        i = name_end + 1;
        std::string parameter;
        if (i < value.size() && value[i] == '"') {
            ++i;
            // qdtext and quoted-pair: tab, space, visible ASCII and bytes
            // from 0x80 (a quote or backslash only after a backslash).
            const auto text_byte = [](char c) {
                return c == '\t' || (c >= ' ' && c != 0x7F) ||
                       static_cast<unsigned char>(c) >= 0x80;
            };
            for (;;) {
                // Running out of input before the closing quote, or right after a backslash,
                // refuses the whole value.
                if (i == value.size()) return std::nullopt;
                char c = value[i++];
                if (c == '"') break;
                if (c == '\\') {
                    if (i == value.size()) return std::nullopt;
                    c = value[i++];
                }
                if (!text_byte(c)) return std::nullopt;
                parameter.push_back(c);
            }
        } else {
            const std::size_t start = i;
            while (i < value.size() && tchar(value[i])) ++i;
            if (i == start) return std::nullopt;
            parameter.assign(value.substr(start, i - start));
        }
        media.parameters.emplace_back(std::move(name), std::move(parameter));
    }
}

bool valid_multipart_boundary(std::string_view boundary) {
    // The reader skips blanks after a delimiter, so a boundary ending in one would be hard to tell
    // from that padding.
    if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') return false;
    for (char c : boundary) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') ||
                        std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// The boundary is copied into `delimiter_` and may go away after the call; the body is kept as a
// view. The boundary is not checked here, so callers run `valid_multipart_boundary` first.
MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : body_(body), delimiter_(std::string(crlf) + "--" + std::string(boundary)) {}

bool MultipartReader::after_delimiter(std::size_t at) {
    // Tested before the line ending because the close delimiter needs no CRLF after it.
    if (body_.substr(at, 2) == "--") {
        state_ = State::done;
        return false;
    }
    while (at < body_.size() && ows(body_[at])) ++at;
    // Also catches a longer word that merely starts with the boundary: with boundary `b`, a line
    // `--bc` leaves `c` here and fails the form.
    if (body_.substr(at, 2) != crlf) {
        state_ = State::failed;
        return false;
    }
    pos_ = at + 2;
    state_ = State::head;
    return true;
}

// Expects `pos_` at the first header line and leaves it at the first content byte, after the empty
// line.
bool MultipartReader::read_head(MultipartPart& part) {
    // Callers reuse one part object, so values from the previous part must not show through.
    part = MultipartPart{};
    bool have_disposition = false;
    bool have_type = false;
    for (;;) {
        const std::size_t end = find(body_, crlf, pos_);
        if (end == std::string_view::npos) break;
        const auto line = body_.substr(pos_, end - pos_);
        pos_ = end + 2;
        if (line.empty()) {
            state_ = State::content;
            // Drops the previous part's cached content, which `content` would otherwise return for
            // this part.
            content_.reset();
            return true;
        }
        const std::size_t colon = line.find(':');
        // `token` refuses an empty name and one with blanks, so `Name : x` and a folded
        // continuation line such as ` more` are both read errors.
        if (colon == std::string_view::npos || !token(line.substr(0, colon))) break;
        // The line was cut at the first CRLF, so a CR or LF still in it stands alone.
        if (line.find_first_of("\r\n") != std::string_view::npos) break;
        const auto name = line.substr(0, colon);
        const auto value = trim_ows(line.substr(colon + 1));
        if (iequals(name, "content-disposition") && !have_disposition) {
            have_disposition = true;
            disposition_parameters(value, part);
        } else if (iequals(name, "content-type") && !have_type) {
            // Set before parsing, so a first header that does not parse still counts and a later
            // one is ignored. A failed parse leaves `content_type` empty without failing the part.
            have_type = true;
            part.content_type = parse_media_type(value);
        }
    }
    // Reached by the breaks above; clears what was filled in so far, so a failed head leaves no
    // partial result.
    part = MultipartPart{};
    state_ = State::failed;
    return false;
}

bool MultipartReader::next(MultipartPart& part) {
    switch (state_) {
        case State::start: {
            // The first delimiter may open the body without the CRLF before it.
            const std::string_view first = std::string_view(delimiter_).substr(2);
            std::size_t at;
            if (body_.substr(0, first.size()) == first) {
                at = first.size();
            } else {
                const std::size_t hit = find(body_, delimiter_, 0);
                if (hit == std::string_view::npos) {
                    state_ = State::failed;
                    return false;
                }
                at = hit + delimiter_.size();
            }
            if (!after_delimiter(at)) return false;
            return read_head(part);
        }
        case State::head:
            return read_head(part);
        case State::content:
            // Skips the unread content and moves the state on; when that fails, `content` has
            // already recorded the error.
            if (!content()) return false;
            // The close delimiter followed the content, so the state is done and there is no
            // further head.
            if (state_ != State::head) return false;
            return read_head(part);
        case State::done:
        case State::failed:
            return false;
    }
    return false;
}

std::optional<std::string_view> MultipartReader::content() {
    // Comes before the state check because the first successful call has already moved the state
    // to head or done.
    if (content_) return content_;
    if (state_ != State::content) return std::nullopt;
    // The CRLF before the boundary belongs to the delimiter, so content ends before it; a
    // delimiter found right at `pos_` gives empty content, which is not an error.
    const std::size_t hit = find(body_, delimiter_, pos_);
    if (hit == std::string_view::npos) {
        state_ = State::failed;
        return std::nullopt;
    }
    const auto content = body_.substr(pos_, hit - pos_);
    after_delimiter(hit + delimiter_.size());
    // The state may be done here: the last part's content is still returned, and `next` then
    // reports the end.
    if (state_ == State::failed) return std::nullopt;
    content_ = content;
    return content_;
}

}  // namespace keldmarch_mail
