// The Content-Disposition value of a downloaded attachment.
#include "mail/content_disposition.hpp"

#include "core/helpers.hpp"

namespace keldmarch_mail {
namespace {

bool kept(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ' ';
}

}  // namespace

std::string ascii_file_name(std::string_view name) {
    std::string out;
    for (const unsigned char c : name) {
        // A UTF-8 continuation byte belongs to the character already written.
        if ((c & 0xC0) == 0x80) continue;
        out.push_back(kept(c) ? static_cast<char>(c) : '_');
    }
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::string content_disposition(std::string_view name) {
    return "attachment; filename=\"" + ascii_file_name(name) + "\"; filename*=UTF-8''" +
           percent_segment(name);
}

}  // namespace keldmarch_mail
