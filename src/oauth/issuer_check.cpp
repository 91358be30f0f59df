/*
 * Parses the response's issuer only to accept or refuse it, then compares the raw text, so the
 * parser's normalization cannot make two spellings equal.
 */
#include "oauth/issuer_check.hpp"

#include "oauth/https_url.hpp"
#include "tenant/flow.hpp"

namespace keldmarch_mail::oauth {
namespace {

std::string_view without_final_solidi(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool issuer_matches(const tenant::Flow& flow, std::string_view iss) {
    if (!https_url(iss)) return false;
    return without_final_solidi(iss) == without_final_solidi(flow.issuer.buffer());
}

}  // namespace keldmarch_mail::oauth
