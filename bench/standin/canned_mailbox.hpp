#pragma once
// The mailbox that the stand-in mail server serves: one account with the six
// standard folders, a few of the user's own, two sender identities and the
// newest messages of Inbox, Junk and Sent. Generated from a fixed seed, so
// every run serves byte-identical answers.
#include <cstdint>
#include <map>
#include <string>

namespace bench {

struct CannedMailbox {
    std::string account_id;
    std::string login_address;
    // Mailbox ids by role ("inbox", "junk", "sent", ...).
    std::map<std::string, std::string> role_ids;
    // Whole JMAP documents, ready to be sent as answer bodies.
    std::string session_resource;
    std::string mailbox_get;   // call id "m"
    std::string identity_get;  // call id "i"
    // Email/query ("q") + Email/get ("g") answers by mailbox id; the first
    // variant carries "total" (the request asked calculateTotal).
    std::map<std::string, std::string> page_with_total;
    std::map<std::string, std::string> page_without_total;
    // Answer to a search for "heavy" (Email/query + Email/get, with "total"):
    // five HTML-only messages of 160 HTML parts each, about 11 MB.
    std::string heavy_page;
    // Answer to an Email/query + Email/get pair naming no known mailbox.
    std::string unknown_mailbox_page;
};

// Builds the mailbox; `origin` ("http://127.0.0.1:PORT") goes into the
// session resource's API, upload and download URLs.
[[nodiscard]] CannedMailbox make_canned_mailbox(const std::string& origin);

}  // namespace bench
