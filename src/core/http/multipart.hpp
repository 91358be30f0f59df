#pragma once
// Reading a multipart/form-data body (RFC 7578 over RFC 2046) that is already
// in memory, part by part, without copying: every name, value and content is
// a view into the body, which must outlive the reader and what it gives.
//
//     MultipartReader form(body, boundary);
//     MultipartPart part;
//     while (form.next(part)) {
//         auto content = form.content();          // nullopt: the part cannot be read
//         ...
//     }
//     if (form.failed()) ...                      // a read error, not the end
//
// The grammar, strictly: an optional preamble, then "--" boundary at the start
// of the body or after CRLF; each delimiter line is "--" boundary, optional
// spaces or tabs, CRLF; each part is header lines ending in CRLF, an empty
// line, and content up to the next CRLF "--" boundary; the close delimiter
// "--" boundary "--" ends the form and whatever follows it is ignored. A
// delimiter followed by anything else, a bare LF where CRLF belongs, a header
// line without a colon or a name, and a body that ends before the close
// delimiter (a form cut off by the request-body limit included) are read
// errors. Each search goes forward only, so reading a form is linear in its
// length.
//
// Needs nothing but the standard library, so the fuzz targets build it alone.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldmarch_mail {

// A media type as a header gives it: "type/subtype" and parameters.
struct MediaType {
    std::string essence;  // "type/subtype", lower-cased
    // Parameter names lower-cased, values unquoted, in the order given.
    std::vector<std::pair<std::string, std::string>> parameters;

    // The first parameter of that (lower-case) name.
    [[nodiscard]] std::optional<std::string_view> parameter(std::string_view name) const;
    // The essence followed by "; name=value" for each parameter (a value that
    // is not a token written as a quoted string).
    [[nodiscard]] std::string text() const;
};

// Parses a Content-Type value (RFC 9110): a token, "/", a token, then any
// number of ";" name "=" value, with optional white space around the
// semicolons; a value is a token or a quoted string (with backslash pairs).
// Nothing when it does not parse.
[[nodiscard]] std::optional<MediaType> parse_media_type(std::string_view value);

// Whether `boundary` may delimit a multipart body (RFC 2046): 1 to 70 bytes
// of letters, digits and ' ( ) + _ , - . / : = ? and space, not ending in a
// space.
[[nodiscard]] bool valid_multipart_boundary(std::string_view boundary);

// The head of one part.
struct MultipartPart {
    // The name parameter of the first Content-Disposition header; empty when
    // there is none. Byte for byte as sent.
    std::string_view name;
    // The filename parameter of that header, when it has one (possibly empty).
    std::optional<std::string_view> file_name;
    // The first Content-Type header as parsed; nothing when the part has none
    // or it does not parse.
    std::optional<MediaType> content_type;
};

class MultipartReader {
  public:
    MultipartReader(std::string_view body, std::string_view boundary);

    // Reads the head of the next part into `part` and answers true; false at
    // the end of the form or on a read error (`failed` tells them apart). The
    // content of a part that was not asked for is skipped.
    [[nodiscard]] bool next(MultipartPart& part);

    // The content of the part that `next` gave last, as a view into the body;
    // nothing when it cannot be read (no delimiter after it, or the delimiter
    // is followed by something else), which also ends the form with a read
    // error. Asked twice, it gives the same view.
    [[nodiscard]] std::optional<std::string_view> content();

    // True once a read error has ended the form.
    [[nodiscard]] bool failed() const { return state_ == State::failed; }

  private:
    enum class State { start, head, content, done, failed };

    // Moves past a delimiter whose "--" boundary ends at `at`: the close
    // delimiter ends the form, a delimiter line leads to the next head.
    bool after_delimiter(std::size_t at);
    bool read_head(MultipartPart& part);

    std::string_view body_;
    std::string delimiter_;  // CRLF "--" boundary
    State state_ = State::start;
    std::size_t pos_ = 0;  // start of the next head, or of the current content
    std::optional<std::string_view> content_;
};

}  // namespace keldmarch_mail
