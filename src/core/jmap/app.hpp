#pragma once
// The JMAP client core: one signed-in user's connection to the mail server
// (`App`), the validated session resource of one request (`Session`), and the
// calls made through it.
//
//     auto session = co_await app.session();                 // Result<Session>
//     auto answer = co_await session->call(calls, false);    // Result<Json>
//     auto list = method(*answer, "m", "Mailbox/get");        // Result<const Json*>
//
// Nothing here answers the browser: every error is internal, and handlers
// turn it into `Failure::backend` (or a sign-in refusal of their own).
#include <boost/url/url.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/attachment_limits.hpp"
#include "core/error.hpp"
#include "core/http/upstream_client.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"
#include "core/task.hpp"

namespace keldmarch_mail {

// A mailbox password (sent as HTTP Basic with the login address) or an OAuth
// access token (sent as Bearer). The secret is wiped when released.
class Credential {
  public:
    enum class Kind { Password, Bearer };

    static Credential password(SecretString secret) { return {Kind::Password, std::move(secret)}; }
    static Credential bearer(SecretString secret) { return {Kind::Bearer, std::move(secret)}; }

    Kind kind() const { return kind_; }
    std::string_view secret_text() const { return secret_.view(); }

    // Puts the Authorization value on the request (kept secret by the client).
    void apply(UpstreamRequest& request, std::string_view login_address) const;

  private:
    Credential(Kind kind, SecretString secret) : kind_(kind), secret_(std::move(secret)) {}
    Kind kind_;
    SecretString secret_;
};

class Session;

// One user's connection to the mail server. Filled in by its builder, then
// shared (std::shared_ptr<const App>) and never changed again.
struct App {
    Credential credential;
    boost::urls::url session_url;
    std::string login_address;
    std::vector<std::string> allowed_to;
    std::shared_ptr<UpstreamClient> http_client;
    AttachmentLimits limits;

    // Fetches and validates the JMAP session resource with this credential.
    Task<Result<Session>> session() const;

    // Sends `request` with this credential applied; its answer must be JSON.
    // Fails on a transport error or time-out, a status from 400 to 599 (whose
    // body is not read) and a body that does not parse. Every other status, a
    // redirect included, goes on to the body.
    Task<Result<Json>> exchange_json(UpstreamRequest request) const;
    // The same exchange, giving the answer's body unparsed.
    Task<Result<std::string>> exchange_body(UpstreamRequest request) const;
};

// The validated session resource of one request; refers to its App and never
// outlives it.
class Session {
  public:
    boost::urls::url api_url;
    std::string account_id;
    std::vector<std::string> capabilities;  // sorted ascending by byte value
    boost::urls::url upload_url;
    std::optional<std::string> username;
    std::optional<std::string> download_template;  // "downloadUrl" as received, unexpanded
    std::map<std::string, std::string, std::less<>> primary_accounts;
    const App* app = nullptr;

    // One API request with "using" core and mail (and submission when `submission`).
    Task<Result<Json>> call(Json method_calls, bool submission) const;
    // One API request with the given capability list, in order.
    Task<Result<Json>> call_using(std::vector<std::string> capabilities, Json method_calls) const;
    // The same request as `call`, giving the answer's body unparsed: read it
    // with `read_api_answer` (core/jmap/api_answer.hpp), which fails where
    // `call` fails after the exchange.
    Task<Result<std::string>> call_body(Json method_calls, bool submission) const;
    // Mailbox/get (call id "m") with the properties the mailbox helpers read.
    Task<Result<Json>> roles() const;

    // The account for a capability: its primaryAccounts entry, else the mail
    // account when the capability is advertised, else nothing.
    std::optional<std::string_view> account_for(std::string_view capability) const;
    // The download URL of a blob, from the session's template.
    Result<boost::urls::url> download_url(std::string_view blob_id, std::string_view name,
                                          std::string_view type) const;
};

// `parse_json` of an upstream document, the tree in an arena of its own.
Result<Json> parse_upstream_json(std::string_view text);

// Fails with "invalid JMAP response" unless `answer` is an object with a
// "methodResponses" array.
Result<void> check_api_answer(const Json& answer);

// The arguments of the method response with that call id and name: the first
// response with the call id decides ("mail server rejected method <name>" when
// it has another name, "method missing", "response missing").
Result<const Json*> method(const Json& response, std::string_view call_id, std::string_view name);

// A required string member: "missing <name>" when absent or not a string.
Result<std::string_view> str_key(const Json& value, std::string_view name);

}  // namespace keldmarch_mail
