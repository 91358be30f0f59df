#pragma once
// The delivery state of one recipient of a submitted message, from what the
// mail server reports for it: its "delivered" flag ("yes", "no", "queued",
// "unknown" or anything else) and its last SMTP reply.
#include <string_view>

namespace keldmarch_mail::diagnostics {

// One of "accepted", "queued", "deferred", "failed" and "delivered".
//
// The reply's class is the first character of its first token: the reply
// without a leading "Code:" (exactly so, case-sensitive), trimmed of white
// space, up to the first TAB, LF, FF, CR, space or comma. Then, comparing the
// flag exactly:
//   "no"      failed
//   "yes"     delivered
//   "queued"  class 4 deferred, class 5 failed, else queued
//   other     class 2 accepted, 3 queued, 4 deferred, 5 failed, else queued
[[nodiscard]] std::string_view classify_delivery(std::string_view delivered,
                                                 std::string_view reply);

}  // namespace keldmarch_mail::diagnostics
