#pragma once
// A small stateful stand-in for the mail server's management extension
// ("urn:stalwart:jmap"), served through a FakeMailServer's method hooks:
//
//   x:Account/query, x:Account/get, x:Account/set
//   x:Domain/query, x:Domain/get
//   x:QueuedMessage/query, x:QueuedMessage/get, x:QueuedMessage/set
//   x:Sharing/get, x:Sharing/set            (the one object "singleton")
//   x:DkimSignature/query, x:DkimSignature/get
//   x:Certificate/query, x:OAuthClient/query
//
// What it models:
// - /query answers {"ids", "position": 0, "queryState"} with the ids in
//   insertion order, at most "limit" of them, and "total" when
//   "calculateTotal" is true.
// - /get takes "ids", a "#ids" back-reference {"resultOf", "name", "path":
//   "/ids"} to a query answered earlier (the latest one under that call id and
//   name; tests check that the reference is sent in the same request), or
//   neither (every object); "properties" narrows the members ("id" always kept). Account
//   credentials are never given out. Unknown ids go to "notFound".
// - /set creates ("created": {creation id: {"id"}}), updates (patch members
//   replace the stored ones; "updated": {id: null}) and destroys
//   ("destroyed": [id]); unknown ids go to "notUpdated"/"notDestroyed"
//   {"type": "notFound"}. A new account needs a string "name" and the
//   "domainId" of a known domain, and its name must be new in that domain
//   ("notCreated" {"type": "alreadyExists"} / "invalidProperties").
// - A call that carries "accountId" is answered "invalidArguments" (the
//   extension's calls take none).
// - `refuse` makes every call of one method an "error" response, as the mail
//   server answers a user without the right to it.
//
//     FakeMailServer mail; mail.start();
//     FakeManagementStore store;
//     const auto domain = store.add_domain("example.test");
//     store.add_account({{"name", "alice"}, {"domainId", domain}, {"roles", "Admin"}});
//     store.install(mail);
//     store.refuse("x:Account/set");   // "forbidden"
//
// Thread-safe: the server's thread answers while the test thread seeds and
// inspects. The store must outlive the server's use of it.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_mail_server.hpp"

namespace keldmarch_test {

class FakeManagementStore {
  public:
    // Every method name the store answers.
    static const std::vector<std::string>& methods();

    // Registers the store's methods on the server (replacing earlier handlers
    // of those names).
    void install(FakeMailServer& server);

    // --- seeding; each gives the new object's id ("A1", "D1", "Q1", ...) ----
    std::string add_domain(std::string name, std::string description = "");
    // `account` as the server keeps it: "name", "domainId", "description",
    // "@type", "roles" (object or text), "enabled", "quota", "credentials".
    std::string add_account(JsonObject account);
    std::string add_queued(JsonObject message);
    std::string add_dkim_signature(JsonObject signature);
    std::string add_certificate(JsonObject certificate);
    std::string add_oauth_client(JsonObject client);
    void set_directory_queries(bool allowed);
    // Replaces every object and the directory flag, and drops the refusals:
    //   {"domains": [...], "accounts": [...], "queued": [...],
    //    "dkimSignatures": [...], "certificates": [...], "oauthClients": [...],
    //    "directoryQueries": true}
    // Each list holds objects in the form add_* takes (an object's own "id" is
    // kept, else one is given); a list left out is empty, the flag true.
    // Throws std::invalid_argument naming what is wrong; the old contents stay.
    void seed(const Json& contents);
    // The contents in the form `seed` takes, every id and the account
    // credentials included.
    Json contents() const;

    // --- state ----------------------------------------------------------------
    std::optional<JsonObject> account(std::string_view id) const;  // credentials included
    std::vector<JsonObject> accounts() const;
    // The secret of the account's first password credential.
    std::optional<std::string> password_of(std::string_view id) const;
    bool queued(std::string_view id) const;
    bool directory_queries() const;

    // --- refusals -----------------------------------------------------------------
    // Every call of `method` answers ["error", {"type", "description"}, id]
    // ("description" only when not empty) until `allow`.
    void refuse(std::string method, std::string type = "forbidden", std::string description = "");
    void allow(const std::string& method);
    // An ordinary mailbox user: every method of the extension refused.
    void refuse_all(std::string type = "forbidden", std::string description = "");

  private:
    struct Refusal {
        std::string type, description;
    };
    struct Collection {
        std::string prefix;               // of new ids
        std::vector<JsonObject> objects;  // in insertion order, each with "id"
        std::set<std::string> hidden;     // members /get never gives out
        int next = 1;
    };

    JsonArray answer(const std::string& method, const Json& arguments, const std::string& call_id);
    Json query(Collection& c, const std::string& method, const JsonObject& args,
               const std::string& call_id);
    Json get(Collection& c, const JsonObject& args);
    Json set(Collection& c, const JsonObject& args);
    Json sharing_get();
    Json sharing_set(const JsonObject& args);
    std::optional<std::string> creation_error(const Collection& c, const JsonObject& object) const;
    Collection* collection(std::string_view method);
    static JsonObject* find(Collection& c, std::string_view id);
    static const JsonObject* find(const Collection& c, std::string_view id);
    static std::string add(Collection& c, JsonObject object);

    mutable std::mutex lock_;  // "store lock": guards everything below
    Collection accounts_{"A", {}, {"credentials"}};
    Collection domains_{"D", {}, {}};
    Collection queue_{"Q", {}, {}};
    Collection dkim_{"K", {}, {}};
    Collection certificates_{"C", {}, {}};
    Collection oauth_clients_{"O", {}, {}};
    bool directory_queries_ = true;
    std::map<std::string, Refusal> refusals_;
    // The ids of the queries answered so far, by call id, for "#ids".
    std::map<std::string, std::pair<std::string, JsonArray>> results_;
};

}  // namespace keldmarch_test
