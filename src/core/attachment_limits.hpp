#pragma once
// The organization's attachment limits, fixed at start-up and copied into the
// gateway state and every user's App.
#include <cstdint>

namespace keldmarch_mail {

struct AttachmentLimits {
    std::uint64_t max_attachments = 10;                     // files of one message, at least 1
    std::uint64_t max_attachment_bytes = 10'485'760;        // bytes of one file, 1 to the total
    std::uint64_t max_total_attachment_bytes = 26'214'400;  // bytes of all files of one message
};

// The one request-body limit of every route, which also caps an attachment
// download: the total attachment limit plus 1 MiB, saturating.
[[nodiscard]] constexpr std::uint64_t request_body_limit(const AttachmentLimits& limits) {
    constexpr std::uint64_t slack = 1'048'576;
    constexpr std::uint64_t most = ~std::uint64_t{0};
    const std::uint64_t total = limits.max_total_attachment_bytes;
    return total > most - slack ? most : total + slack;
}

}  // namespace keldmarch_mail
