// Lookups in a validated session: the account of a capability and the
// download URL of a blob.
#include "core/helpers.hpp"
#include "core/jmap/app.hpp"
#include "core/jmap/url_check.hpp"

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

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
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
    replace_all(text, "{accountId}", segment_value(account_id));
    replace_all(text, "{blobId}", segment_value(blob_id));
    replace_all(text, "{name}", segment_value(name));
    replace_all(text, "{type}", segment_value(type));
    auto url = jmap::resolve_reference(app->session_url, text);
    if (!url) return std::unexpected(std::move(url.error()));
    if (!jmap::same_origin(*url, app->session_url) || jmap::has_credentials(*url))
        return fail("unexpected JMAP download origin");
    return std::move(*url);
}

}  // namespace keldmarch_mail
