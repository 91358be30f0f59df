#pragma once
// Chooses the stand-in's answer to one HTTP request: the session resource for
// GET /jmap/session, the bytes of a canned attachment for GET /jmap/download/,
// and for POST /jmap/api the canned JMAP response that matches the method
// calls of the request body, or what the mail store (mail_store.hpp) answers
// to them. Every canned answer is held as complete HTTP/1.1 response bytes,
// built once, so answering the first load costs a pointer copy.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "canned_mailbox.hpp"
#include "mail_store.hpp"

namespace bench {

using Reply = std::shared_ptr<const std::string>;

class JmapAnswers {
  public:
    explicit JmapAnswers(CannedMailbox mailbox);

    // `credential`: the request's Authorization header value, empty when it
    // carried none.
    [[nodiscard]] Reply answer(std::string_view method, std::string_view target,
                               std::string_view credential, std::string_view body) const;

    // The mail store's counts (drafts created, destroyed and kept).
    [[nodiscard]] boost::json::object store_counts() const { return store_->counts(); }

    [[nodiscard]] static Reply response(int status, std::string_view reason,
                                        std::string_view content_type, std::string_view body);

  private:
    struct Call {
        std::string_view name, id;
        const boost::json::object* args;
    };

    [[nodiscard]] Reply from_store(std::string_view credential,
                                   const std::vector<Call>& calls) const;
    [[nodiscard]] Reply api(std::string_view credential, std::string_view body) const;
    [[nodiscard]] Reply download(std::string_view path) const;

    CannedMailbox mailbox_;
    std::unique_ptr<MailStore> store_;  // changes under the answers' const
    std::map<std::string, Reply, std::less<>> blobs_;
    Reply session_, mailboxes_, identities_, unknown_mailbox_, heavy_;
    Reply not_found_, unauthorized_, bad_request_, method_not_allowed_;
    // Email/query + Email/get answers by mailbox id, with and without "total".
    std::map<std::string, Reply> pages_with_total_, pages_without_total_;
};

}  // namespace bench
