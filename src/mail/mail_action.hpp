#pragma once
// POST /api/mail/action: one action on up to 100 messages of one mailbox.
//
//     action    target                          patch of each message
//     read      -                               keywords/$seen: true
//     unread    -                               keywords/$seen: null
//     flag      -                               keywords/$flagged: true
//     unflag    -                               keywords/$flagged: null
//     move      the mailbox named by `target`   mailboxIds: {target: true}
//     archive   Archive (created when missing)  mailboxIds: {target: true}
//     trash     Trash (created when missing)    mailboxIds: {target: true}
//     junk      Junk (created when missing)     mailboxIds: {target: true},
//                                               keywords/$junk: true, keywords/$notjunk: null
//     notJunk   the Inbox (never created)       mailboxIds: {target: true},
//                                               keywords/$junk: null, keywords/$notjunk: true
//     restore   the Inbox (never created)       mailboxIds: {target: true}
//     destroy   -                               permanent deletion (permanent_deletion.hpp)
//
// Every action but "destroy" is one Email/set update (call id "set") with the
// same patch for each distinct id; a new "mailboxIds" replaces the whole set,
// so a moved message leaves every mailbox it was in. A move, archive, trash
// or restore onto the mailbox the messages are shown in changes nothing and
// sends nothing; junk and not-junk still set their keywords there.
#include <string>
#include <vector>

#include "core/http/message.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail {

// The body, members in this order (the array form follows it).
struct MailAction {
    std::vector<std::string> ids;  // 1 to 100 Email ids, each 1 to 512 bytes, no control character
    std::string action;            // one of the names above, case-sensitive
    std::string source;            // the mailbox shown: an id or a role name; empty means the Inbox
    std::string target;            // for "move": an id or a role name
};

// The most messages of one action.
inline constexpr std::size_t max_action_messages = 100;

// The handler (behind the request boundary): {"updated": n}, or
// {"destroyed": true, "updated": n} for "destroy"; n counts `ids` as
// received, repeats included, and is 0 when nothing needed to change.
[[nodiscard]] Task<Answer> mail_action(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail
