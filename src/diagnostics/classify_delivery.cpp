#include "diagnostics/classify_delivery.hpp"

#include "core/text.hpp"

namespace keldmarch_mail::diagnostics {
namespace {

// The first character of the reply's first token, or 0 when the token is
// empty. A vertical tab does not end the token.
char reply_class(std::string_view reply) {
    if (reply.starts_with("Code:")) reply.remove_prefix(5);
    const std::string_view text = trim(reply);
    const std::string_view token = text.substr(0, text.find_first_of("\t\n\f\r ,"));
    return token.empty() ? '\0' : token.front();
}

}  // namespace

std::string_view classify_delivery(std::string_view delivered, std::string_view reply) {
    if (delivered == "no") return "failed";
    if (delivered == "yes") return "delivered";
    const char type = reply_class(reply);
    if (delivered == "queued") {
        if (type == '4') return "deferred";
        if (type == '5') return "failed";
        return "queued";
    }
    switch (type) {
        case '2':
            return "accepted";
        case '4':
            return "deferred";
        case '5':
            return "failed";
        default:
            return "queued";
    }
}

}  // namespace keldmarch_mail::diagnostics
