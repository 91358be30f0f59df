#pragma once
// The OAuth token endpoint of the fake mail server, for single sign-on tests.
// It plays the issuer's side of the authorization-code grant with PKCE S256:
//
//     FakeIssuer issuer(server, {.client_id = "webmail", .redirect_uri = "https://..."});
//     issuer.saw_authorization(redirect_url);    // remembers the challenge
//     ... callback with code issuer.code ...
//     EXPECT_EQ(issuer.problems(), std::vector<std::string>{});
//
// Every POST /auth/token is checked: the form's grant type, redirect URI, code,
// the code verifier against the challenges of the authorization URLs, and the
// client authentication (client_id in the form without a secret, HTTP Basic
// with one). A request that fails a check gets 400 {"error":"invalid_grant"}
// and its problems are kept. A request that passes gets `token` as JSON (or
// `raw` when set). Safe to use from the test thread while the server runs.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_mail_server.hpp"

namespace keldmarch_test {

// A scripted answer of that status with a JSON content type.
RawAnswer json_answer(int status, std::string body);

class FakeIssuer {
  public:
    struct Client {
        std::string client_id;
        std::string redirect_uri;
        std::optional<std::string> secret;  // expected as HTTP Basic when set
    };

    FakeIssuer(FakeMailServer& server, Client client);

    // Remembers the code challenge of an authorization URL; a verifier must
    // match one of the challenges seen.
    void saw_authorization(std::string_view url);

    // The code the fake expects back (the callback passes it on).
    void set_code(std::string code);
    std::string code() const;
    // The token answer: {"access_token","token_type","expires_in","scope"}.
    // Change or remove members to script lifetimes, types and failures.
    void set_token(JsonObject token);
    JsonObject token() const;
    // A whole answer instead of the token (a status, a broken body ...).
    void set_raw(std::optional<RawAnswer> raw);

    // The checks that failed so far, one text each.
    std::vector<std::string> problems() const;
    // The last verifier received (after a request has passed).
    std::string last_verifier() const;

    // application/x-www-form-urlencoded pairs, decoded, in order.
    static std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);
    // The S256 challenge of a verifier, computed independently of the gateway.
    static std::string s256(std::string_view verifier);
    // Standard Base64 with padding.
    static std::string base64(std::string_view bytes);

  private:
    RawAnswer handle(const RecordedRequest& request);

    Client client_;
    mutable std::mutex lock_;
    std::set<std::string> challenges_;  // of every authorization URL seen
    std::string code_ = "auth-code";
    JsonObject token_;
    std::optional<RawAnswer> raw_;
    std::vector<std::string> problems_;
    std::string last_verifier_;
};

}  // namespace keldmarch_test
