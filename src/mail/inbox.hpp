#pragma once
// GET /api/mail: one page of one mailbox, newest first, optionally narrowed
// by a free-text search and one filter, with everything the main screen shows
// around it (the mailbox summary, the sender identities, the signed-in
// address, the organization name, the download switch, the CSRF token and the
// session's remaining time).
//
// A request with no mailbox, no search, no filter and position 0 is a first
// load: its answer also carries "inbox", "junk" and "sent", the newest
// messages of those mailboxes.
//
// Every message passes the sanitizer before it leaves the gateway.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http/message.hpp"
#include "core/http/rejection.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail {

// The query string of GET /api/mail; every member optional.
struct MailQuery {
    std::string mailbox;         // an id or a role name; empty means the Inbox
    std::uint64_t position = 0;  // index of the page's first message
    std::string search;          // free text
    std::string filter;          // "", "all", "unread", "flagged" or "attachments"
    std::uint64_t limit = 0;     // requested page size; 0 means the default

    // The members from the request's query string. A repeated member, or a
    // `position` or `limit` that is no unsigned 64-bit decimal number, is the
    // framework's rejection; other names are ignored.
    [[nodiscard]] static Extracted<MailQuery> extract(const Request& request);
};

// The newest messages (at most 25) of the mailbox, each sanitized, written
// as the answer writes them; the empty list without any request when there
// is no mailbox. `mailbox_id` must outlive the task.
[[nodiscard]] Task<Result<std::string>> query_folder_slice(
    const Session& session, std::optional<std::string_view> mailbox_id);

// The handler of GET /api/mail (behind the request boundary).
[[nodiscard]] Task<Answer> inbox(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail
