// Lookups in a validated session: the account of a capability and the
// download URL of a blob.
#include "core/helpers.hpp"
#include "core/jmap/app.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace keldmarch_mail {
namespace {

// A value that is a whole dot segment ("." or "..") would be removed by URL
// resolution and move the request to another path; its dots are written
// percent-encoded so that the value stays one ordinary segment.
std::string segment_value(std::string_view text) {
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    return percent_segment(text);
}

}  // namespace

std::optional<std::string_view> Session::account_for(std::string_view capability) const {
    if (auto it = primary_accounts.find(capability); it != primary_accounts.end())
        return it->second;
    if (std::ranges::find(capabilities, capability) != capabilities.end()) return account_id;
    return std::nullopt;
}

Result<boost::urls::url> Session::download_url(std::string_view blob_id, std::string_view name,
                                               std::string_view type) const {
    if (!download_template) return fail("mail server does not advertise a download endpoint");
    std::string text = *download_template;
    text = replace_all(text, "{accountId}", segment_value(account_id));
    text = replace_all(text, "{blobId}", segment_value(blob_id));
    text = replace_all(text, "{name}", segment_value(name));
    text = replace_all(text, "{type}", segment_value(type));
    auto url = resolve_reference(app->session_url, text);
    if (!url) return pass_up(url);
    if (!same_origin(*url, app->session_url) || has_credentials(*url))
        return fail("unexpected JMAP download origin");
    return std::move(*url);
}

}  // namespace keldmarch_mail
