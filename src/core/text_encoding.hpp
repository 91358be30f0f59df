#pragma once
// Turning bytes in a named character encoding into UTF-8 text, as the WHATWG
// Encoding Standard decodes them (the labels and encodings of its table; the
// multipart form fields of the compose form are decoded so).
//
// UTF-8, UTF-16, windows-1252 (which "ascii", "us-ascii", "latin1" and
// "iso-8859-1" name), ISO-8859-16, x-user-defined and replacement are decoded
// here; every other encoding through ICU's converter for it. Decoding never fails: a malformed
// or unmapped byte sequence becomes U+FFFD. The result is always valid UTF-8
// and the work is linear in the input.
//
// Needs nothing but the standard library and ICU, so the fuzz targets build it
// alone.
#include <optional>
#include <string>
#include <string_view>

namespace keldmarch_mail {

// The Encoding Standard's name of the encoding that `label` names ("UTF-8",
// "windows-1252", "Shift_JIS", ...): the label with ASCII white space trimmed,
// ASCII letters compared without case. Nothing for a label of no encoding.
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

// The Encoding Standard's "decode" of `bytes`: a leading byte order mark
// (EF BB BF for UTF-8, FF FE for UTF-16LE, FE FF for UTF-16BE) decides the
// encoding and is dropped; otherwise the encoding that `label` names, UTF-8
// when there is no label or it names none.
[[nodiscard]] std::string decode_text(std::string_view bytes,
                                      std::optional<std::string_view> label);

// `bytes` decoded in the encoding of that Standard name (as
// `encoding_for_label` gives it), without looking for a byte order mark.
[[nodiscard]] std::string decode_in(std::string_view bytes, std::string_view encoding);

}  // namespace keldmarch_mail
