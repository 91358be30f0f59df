#pragma once
// Chooses the stand-in's answer to one HTTP request: the session resource for
// GET /jmap/session, and for POST /jmap/api the canned JMAP response that
// matches the method calls of the request body. Every canned answer is held
// as complete HTTP/1.1 response bytes, built once, so answering costs a
// pointer copy.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "canned_mailbox.hpp"

namespace bench {

using Reply = std::shared_ptr<const std::string>;

class JmapAnswers {
  public:
    explicit JmapAnswers(CannedMailbox mailbox);

    // `authorized`: the request carried an Authorization header.
    [[nodiscard]] Reply answer(std::string_view method, std::string_view target, bool authorized,
                               std::string_view body) const;

    [[nodiscard]] static Reply response(int status, std::string_view reason,
                                        std::string_view content_type, std::string_view body);

  private:
    [[nodiscard]] Reply api(std::string_view body) const;

    CannedMailbox mailbox_;
    Reply session_, mailboxes_, identities_, unknown_mailbox_;
    Reply not_found_, unauthorized_, bad_request_, method_not_allowed_;
    // Email/query + Email/get answers by mailbox id, with and without "total".
    std::map<std::string, Reply> pages_with_total_, pages_without_total_;
};

}  // namespace bench
