#pragma once
// A small stateful mail account for the fake mail server: mailboxes, messages,
// threads and sender identities, read and changed through JMAP methods that it
// registers on a FakeMailServer with its public method hooks.
//
//     FakeMailServer server;
//     FakeMailStore store;
//     store.seed(contents);      // or keep the standard mailboxes, empty
//     store.install(server);     // Mailbox/get, Email/query, Email/get, ...
//     server.start();
//
// Methods served (RFC 8620 / 8621, as far as a test needs them):
//   Mailbox/get    every mailbox or the given ids; totalEmails, unreadEmails,
//                  totalThreads and unreadThreads counted from the messages
//   Email/query    filter (conditions below, AND / OR / NOT operators), sort
//                  (receivedAt, sentAt, subject, size, from, to), position
//                  (negative counts from the end), limit, calculateTotal
//   Email/get      ids or every message; properties (the default set when
//                  absent), "header:Name[:asText|:asRaw][:all]" from the
//                  stored "headers", body values as fetchTextBodyValues,
//                  fetchHTMLBodyValues, fetchAllBodyValues and
//                  maxBodyValueBytes ask
//   Thread/get     the thread's messages, oldest first
//   Identity/get   the seeded identities
//   Email/set      update (whole "keywords" or "mailboxIds", or patches of
//                  "keywords/<k>" and "mailboxIds/<id>"), destroy, ifInState;
//                  create (see `create_email`)
//   EmailSubmission/set  create, with onSuccessUpdateEmail (see
//                  `email_submission_set`)
//   EmailSubmission/query, EmailSubmission/get  the submissions created or
//                  seeded, in that order; filter "emailIds", limit
//   Mailbox/set    create, update (name, parentId, role, sortOrder,
//                  isSubscribed) and destroy with onDestroyRemoveEmails, in
//                  that order, and ifInState; refused as a mail server does:
//                  a name taken by a sibling, a missing parent, a role held
//                  by another mailbox, a parent inside the mailbox itself
//                  (invalidProperties), a mailbox with children
//                  (mailboxHasChild) or, without onDestroyRemoveEmails, with
//                  messages (mailboxHasEmail)
// Filter conditions: inMailbox, inMailboxOtherThan, hasKeyword, notKeyword,
// hasAttachment, text, from, to, cc, bcc, subject, body, before, after,
// minSize, maxSize; any other is an "unsupportedFilter" error.
//
// Every change raises the account's Email state (and the Mailbox state, whose
// counts it changes). Result references ("#ids") are resolved by the server
// before a method runs. All members are safe to call from any thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_mail_server.hpp"

namespace keldmarch_test {

class FakeMailStore {
  public:
    explicit FakeMailStore(std::string account_id = std::string(FakeMailServer::account_id));

    // Registers this store's methods on `server`, in place of its default answers.
    void install(FakeMailServer& server);

    // Replaces the whole contents with `contents`:
    //   {"mailboxes":  [{"id", "name", "parentId"?, "role"?, "sortOrder"?}],
    //    "emails":     [{"id", "mailboxIds", ...any other Email property...,
    //                    "headers"?: [{"name", "value"}]}],
    //    "identities": [{"id", "email", "name"?, ...}]}
    // A mailbox's "parentId" is served as given, also when it names no mailbox
    // (the client copes with such servers). An email's "text" and "html" are
    // shorthands for a text/plain and a text/html body part with that value.
    // Members left out of an email take defaults: "threadId" its id, "keywords"
    // {}, "receivedAt" a fixed time, address lists and bodies empty,
    // "hasAttachment" whether "attachments" is non-empty, "preview" the start
    // of its first text body value, "size" the length of its body values.
    // Optional too:
    //    "submissions": [{"id", "emailId", ...any other EmailSubmission
    //                     property...}]   ("undoStatus" "final" when left out)
    //    "blobs":       [{"blobId", "content", "type"?}]   stored on the
    //                     server for download (the seeded attachments' bytes)
    // Earlier submissions go; earlier blobs stay. Throws std::invalid_argument
    // naming what is wrong; the old contents stay.
    void seed(const Json& contents);
    // The current contents in the form that `seed` takes (defaults filled in).
    Json contents() const;
    // The six standard mailboxes (inbox, drafts, sent, junk, trash, archive)
    // and no messages: the contents of a new store.
    static Json standard_contents();

    std::string email_state() const;

    // The methods, given the arguments and the call id; each gives its method
    // responses: [name, arguments, id] or ["error", {"type", ...}, id].
    JsonArray mailbox_get(const Json& args, const std::string& call_id) const;
    JsonArray email_query(const Json& args, const std::string& call_id) const;
    JsonArray email_get(const Json& args, const std::string& call_id) const;
    JsonArray thread_get(const Json& args, const std::string& call_id) const;
    JsonArray identity_get(const Json& args, const std::string& call_id) const;
    JsonArray email_set(const Json& args, const std::string& call_id);
    // Creates EmailSubmissions (ids "S1", "S2", ...) for an "emailId" that
    // names a stored message, or "#" and the creation id of a message the
    // latest Email/set created, and an "identityId" of a seeded identity
    // (else notCreated invalidProperties); no envelope is looked at, and
    // nothing is delivered. "onSuccessUpdateEmail" ("#" and a creation id of
    // this call, to an Email/set patch) is then applied as Email/set update,
    // whose answer follows the submission's under the same call id, as RFC
    // 8621 has it.
    JsonArray email_submission_set(const Json& args, const std::string& call_id);
    // Every submission created, oldest first: {"id", "emailId", "identityId",
    // "undoStatus": "final"}.
    JsonArray submissions() const;
    JsonArray email_submission_query(const Json& args, const std::string& call_id) const;
    JsonArray email_submission_get(const Json& args, const std::string& call_id) const;

    JsonArray mailbox_set(const Json& args, const std::string& call_id);

    // --- failures on purpose, for failure tests ---------------------------------
    // Each counts the calls of `method` from the moment it is set: the `nth`
    // (1 = the next one) is treated as said, once. They work once the store
    // is installed, also for methods that this store does not serve.
    //
    // The call is answered ["error", error, call id] and changes nothing.
    void refuse_call(std::string method, std::size_t nth,
                     JsonObject error = JsonObject{{"type", "serverFail"}});
    // The /set call changes nothing and reports each creation, update and
    // destruction it asks for as refused with `set_error` (in notCreated,
    // notUpdated and notDestroyed).
    void refuse_changes(std::string method, std::size_t nth,
                        JsonObject set_error = JsonObject{{"type", "forbidden"}});
    // `action` runs right before the call is served (another client's change
    // in between, say); the store is not locked while it runs.
    void before_call(std::string method, std::size_t nth, std::function<void()> action);

  private:
    struct Scripted {
        enum class Kind { refuse_call, refuse_changes, before };
        std::string method;
        std::size_t remaining;  // calls of `method` until this one applies
        Kind kind;
        JsonObject error;
        std::function<void()> action;
    };
    // What the scripts above make of one call: its method responses, or
    // nothing to let it be served.
    std::optional<JsonArray> scripted(const std::string& method, const Json& args,
                                      const std::string& call_id);
    bool mailbox_inside(std::string_view id, std::string_view ancestor) const;
    // One Email/set create: the stored message, or its notCreated entry.
    // Takes "mailboxIds" (stored mailboxes, each true), "keywords" (each
    // true), the address lists, "subject", "sentAt", "receivedAt",
    // "messageId", "inReplyTo", "references", "bodyValues" and a
    // "bodyStructure" of one text/plain part or multipart/mixed of it and
    // attachment parts whose "blobId" the server holds (an upload) or a
    // stored message lists; any other property is invalidProperties. The
    // text becomes the message's text body, the parts its "attachments".
    // Called with `lock_` held.
    std::expected<JsonObject, JsonObject> create_email(const JsonObject& create);

    // Checks the account id; an error response when it is not this account's.
    std::optional<JsonArray> wrong_account(const Json& args, const std::string& call_id) const;
    const JsonObject* find_email(std::string_view id) const;
    JsonObject* find_email(std::string_view id);
    bool has_mailbox(std::string_view id) const;
    void changed();

    const std::string account_id_;
    FakeMailServer* server_ = nullptr;  // its blobs back created attachments; set by `install`
    mutable std::mutex lock_;           // "fake store lock": guards everything below
    JsonArray mailboxes_;               // in the order served
    JsonArray emails_;                  // in insertion order
    JsonArray identities_;
    std::uint64_t email_state_ = 1;
    std::uint64_t mailbox_state_ = 1;
    // Creation id to message id, of the latest Email/set that created any
    // since the last `seed`.
    std::map<std::string, std::string> created_ids_;
    JsonArray submissions_;
    std::uint64_t next_created_ = 1;
    std::uint64_t next_mailbox_ = 1;  // for the ids of created mailboxes

    std::mutex script_lock_;  // "fake script lock": guards `scripts_`; never held with lock_
    std::vector<Scripted> scripts_;
};

}  // namespace keldmarch_test
