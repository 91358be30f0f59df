#pragma once
// What the stand-in answers beyond the canned first load: single messages
// and their threads (Email/get, Thread/get + Email/get), attachment bytes
// (the download URL) and drafts (Email/set create and destroy, Email/query +
// Email/get of the Drafts mailbox).
//
// The canned messages are the same for every user. Drafts are kept per
// credential (the Authorization header value), so that each signed-in user
// sees only the drafts that user saved; each credential has its own Email
// state, which every draft creation or destruction moves on, and a destroy
// with "ifInState" of another state is refused with "stateMismatch". Safe
// for concurrent use by the stand-in's worker threads.
#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "canned_mailbox.hpp"

namespace bench {

class MailStore {
  public:
    explicit MailStore(const CannedMailbox& mailbox);

    // The arguments of one answer to `name` (a method the store handles) for
    // the user `credential`, or null when the store does not handle it.
    // `previous` holds the arguments of the earlier answers of the same
    // request by call id, for "#ids" back-references.
    [[nodiscard]] boost::json::value call(
        std::string_view credential, std::string_view name, const boost::json::object& args,
        const std::map<std::string, boost::json::object, std::less<>>& previous);

    // Whether `filter` names the Drafts mailbox.
    [[nodiscard]] bool names_drafts(const boost::json::value& filter) const;

    // The bytes of every canned attachment by blob id.
    [[nodiscard]] const std::unordered_map<std::string, std::string>& blobs() const {
        return blobs_;
    }

    // Counts the store has seen, for the stand-in's statistics.
    [[nodiscard]] boost::json::object counts();

  private:
    struct Account {
        std::uint64_t state = 0;
        // Draft id -> Email object, in creation order of their numbers.
        std::map<std::uint64_t, boost::json::object> drafts;
    };

    boost::json::object email_get(std::string_view credential, const boost::json::object& args,
                                  const std::map<std::string, boost::json::object, std::less<>>&);
    boost::json::object thread_get(std::string_view credential, const boost::json::object& args);
    boost::json::value email_set(std::string_view credential, const boost::json::object& args);
    boost::json::value email_query(std::string_view credential, const boost::json::object& args);
    const boost::json::object* find_locked(const Account* account, std::string_view id) const;

    std::string account_id_;
    std::string drafts_id_;
    // Canned messages by id, and the ids of each canned thread.
    std::unordered_map<std::string, boost::json::object> canned_;
    std::unordered_map<std::string, std::vector<std::string>> threads_;
    std::unordered_map<std::string, std::string> blobs_;

    std::mutex lock_;  // guards everything below
    std::unordered_map<std::string, Account> accounts_;
    std::uint64_t next_draft_ = 1;
    std::uint64_t created_ = 0, destroyed_ = 0, state_mismatches_ = 0;
};

}  // namespace bench
