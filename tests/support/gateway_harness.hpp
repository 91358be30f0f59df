#pragma once
// The whole gateway in-process: the same start-up wiring as the binary
// (configuration, mail-server client, gateway state, route table behind the
// request boundary, listener on a free 127.0.0.1 port), with an environment
// table instead of the process environment, and a small HTTP client that
// talks to it.
//
//     FakeMailServer mail; mail.start();
//     GatewayHarness gw(GatewayHarness::lab_env(mail));
//     auto answer = gw.post_json("/api/login", R"({"email":"a@example.test","password":"pw"})");
//     EXPECT_EQ(answer.status, 200);
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/runtime.hpp"
#include "startup/startup.hpp"
#include "support/fake_env.hpp"
#include "support/fake_mail_server.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_test {

using EnvVars = keldmarch_mail::testing_support::EnvVars;

struct HttpAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;

    std::optional<std::string> header(std::string_view lower_name) const;
    std::vector<std::string> all(std::string_view lower_name) const;
    keldmarch_mail::Json json() const;  // the body parsed; a test failure if it is not JSON
};

class GatewayHarness {
  public:
    // Builds and starts the gateway; MAIL_WEB_PORT is set to a free port
    // unless `env` names one. A start-up failure fails the test (see `error`).
    explicit GatewayHarness(EnvVars env);
    ~GatewayHarness();

    // Environments against a running fake mail server.
    static EnvVars fixed_lab_env(const FakeMailServer& mail,
                                 const std::string& password = "secret");
    static EnvVars lab_env(const FakeMailServer& mail, const std::string& domain = "example.test");

    bool started() const { return serving_.has_value(); }
    const std::string& error() const { return error_; }
    keldmarch_mail::tenant::Gateway& gateway() { return *serving_->state; }
    std::uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string origin() const { return "http://" + host(); }

    // One request on a fresh connection. `headers` are sent as given, after
    // the defaults: Host (unless `headers` has one) and, for POST, Origin and
    // x-mail-csrf with the gateway token (unless given) and the content type.
    HttpAnswer request(const std::string& method, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       const std::string& body = {});
    HttpAnswer get(const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {});
    HttpAnswer post_json(const std::string& target, const std::string& body,
                         std::vector<std::pair<std::string, std::string>> headers = {});

  private:
    std::filesystem::path dir_;  // password files and the like
    std::unique_ptr<keldmarch_mail::Runtime> runtime_;
    std::optional<keldmarch_mail::ServingGateway> serving_;
    std::uint16_t port_ = 0;
    std::string error_;
};

// A free TCP port on 127.0.0.1 (bound and released).
std::uint16_t free_port();

// Raw HTTP/1.1 exchange on a fresh connection: sends `raw` as given and reads
// the answer until the server closes or a complete answer has arrived.
HttpAnswer raw_exchange(std::uint16_t port, const std::string& raw);

}  // namespace keldmarch_test
