/*
 * Validates the escapes before decoding, then checks UTF-8 on the decoded bytes, since one
 * character may be spread over several escapes, as `%C3%A9` is.
 */
#include "core/http/percent.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "core/text.hpp"

namespace keldmarch_mail {

std::optional<std::string> percent_decode(std::string_view encoded, bool plus_as_space) {
    auto checked = boost::urls::make_pct_string_view(encoded);
    if (!checked) return std::nullopt;
    boost::urls::encoding_opts opts;
    opts.space_as_plus = plus_as_space;
    std::string out = checked->decode(opts);
    if (!valid_utf8(out)) return std::nullopt;
    return out;
}

}  // namespace keldmarch_mail
