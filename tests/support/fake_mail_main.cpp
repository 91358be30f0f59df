// fake-mail-server: the fake mail server as a program of its own, for tests
// that drive the real gateway binary from outside (the browser tests).
//
//     fake-mail-server [--tls] [--user ADDRESS:PASSWORD]... [--token TOKEN:ADDRESS]...
//                      [--until-stdin-closes]
//
// It listens on 127.0.0.1 at a free port and prints one line of JSON on
// standard output: {"port", "baseUrl", "sessionUrl", and with --tls "caFile",
// "certFile", "keyFile"} (a throw-away CA that signed the server's
// certificate, removed again on exit). It serves a FakeMailStore account and
// a FakeManagementStore (the management extension, "urn:stalwart:jmap"):
// the session resource answers only the given credentials (HTTP Basic with a
// --user's password, or a --token as bearer token; any credential when none
// is given), with the credential's address as the user name. It ends on
// SIGTERM or SIGINT, or once standard input closes with --until-stdin-closes.
//
// Control API for the test (JSON; not part of the request log):
//   GET  /_control/requests        the request log: [{"method", "target",
//                                  "path", "headers": [[name, value]], "body"}]
//   POST /_control/requests/clear  empties the log
//   POST /_control/seed            replaces the store's contents (the body, in
//                                  FakeMailStore::seed's form) and empties the log
//   POST /_control/reset           the standard contents and an empty log
//   GET  /_control/contents        the store's contents
//   POST /_control/oauth           {"client_id", "redirect_uri", "secret"?}:
//                                  the OAuth client that /login and
//                                  /auth/token accept from now on
//   GET  /_control/oauth           {"problems": [...]} of the token requests
//   POST /_control/refuse          {"method", "nth"?, "changes"?}: the nth
//                                  next call of the method (1 when absent) is
//                                  refused: as a whole, or with "changes" true
//                                  each change it asks for (see FakeMailStore)
// The authorization endpoint GET /login approves at once: it redirects (303)
// to the registered redirect URI with "code", "state" and "iss".
//
// Control API of the management store (FakeManagementStore):
//   POST /_control/management/seed      replaces its contents (the body, in
//                                       FakeManagementStore::seed's form) and
//                                       its refusals, and empties the log
//   GET  /_control/management/contents  its contents, credentials included
//   POST /_control/management/refuse    {"methods"?: [...], "type"?,
//                                       "description"?}: those methods (every
//                                       one when left out) answer "error"
//   POST /_control/management/allow     {"methods": [...]}: answered again
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_issuer.hpp"
#include "support/fake_mail_server.hpp"
#include "support/fake_mail_store.hpp"
#include "support/fake_management_store.hpp"
#include "support/test_ca.hpp"

namespace {

using keldmarch_mail::write_json;
using keldmarch_test::FakeIssuer;
using keldmarch_test::FakeMailServer;
using keldmarch_test::FakeMailStore;
using keldmarch_test::FakeManagementStore;
using keldmarch_test::Json;
using keldmarch_test::JsonArray;
using keldmarch_test::JsonObject;
using keldmarch_test::RawAnswer;
using keldmarch_test::RecordedRequest;

constexpr std::string_view control_prefix = "/_control/";

RawAnswer json_reply(const Json& value, int status = 200) {
    return {status, write_json(value), "application/json", {}};
}

RawAnswer refusal(int status, std::string_view text) {
    return json_reply(JsonObject{{"error", text}}, status);
}

std::string percent_encoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string base64_decoded(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            break;  // "=" padding or anything else ends the data
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// Who may open a session, and as which address.
struct Credentials {
    std::map<std::string, std::string> passwords;  // address -> password
    std::map<std::string, std::string> tokens;     // bearer token -> address

    // The address that the Authorization header signs in as; the default user
    // name for any header when no credential is configured.
    std::optional<std::string> address(const std::optional<std::string>& header) const {
        if (passwords.empty() && tokens.empty()) return std::string(FakeMailServer::username);
        if (!header) return std::nullopt;
        if (header->starts_with("Basic ")) {
            const std::string pair = base64_decoded(std::string_view(*header).substr(6));
            const auto colon = pair.find(':');
            if (colon == std::string::npos) return std::nullopt;
            const auto it = passwords.find(pair.substr(0, colon));
            if (it == passwords.end() || it->second != pair.substr(colon + 1)) return std::nullopt;
            return it->first;
        }
        if (header->starts_with("Bearer ")) {
            const auto it = tokens.find(header->substr(7));
            if (it == tokens.end()) return std::nullopt;
            return it->second;
        }
        return std::nullopt;
    }
};

// The registered OAuth client and its token endpoint.
class OAuthClient {
  public:
    explicit OAuthClient(FakeMailServer& server) : server_(server) {}

    RawAnswer configure(const Json& body) {
        const auto* o = body.if_object();
        const auto text = [&](std::string_view name) -> std::optional<std::string> {
            const auto* m = o ? o->if_contains(name) : nullptr;
            if (!m || !m->is_string()) return std::nullopt;
            return std::string(m->get_string());
        };
        const auto id = text("client_id");
        const auto redirect = text("redirect_uri");
        if (!id || !redirect) return refusal(400, "client_id and redirect_uri are required");
        std::lock_guard lock(lock_);
        // Issuers are kept: a token request may still be running in an earlier one.
        issuers_.push_back(std::make_unique<FakeIssuer>(
            server_, FakeIssuer::Client{*id, *redirect, text("secret")}));
        client_id_ = *id;
        redirect_uri_ = *redirect;
        return json_reply(JsonObject{{"configured", true}});
    }

    RawAnswer problems() const {
        std::lock_guard lock(lock_);
        JsonArray list;
        if (!issuers_.empty())
            for (const auto& p : issuers_.back()->problems()) list.emplace_back(p);
        return json_reply(JsonObject{{"problems", std::move(list)}});
    }

    // GET /login: checks the authorization request and approves it at once.
    RawAnswer authorize(const RecordedRequest& r) {
        const auto q = r.target.find('?');
        std::map<std::string, std::string> query;
        for (auto& [name, value] :
             FakeIssuer::parse_form(q == std::string::npos ? "" : r.target.substr(q + 1)))
            query.emplace(std::move(name), std::move(value));
        std::lock_guard lock(lock_);
        if (issuers_.empty()) return refusal(400, "no OAuth client is registered");
        if (query["response_type"] != "code" || query["client_id"] != client_id_ ||
            query["redirect_uri"] != redirect_uri_ || query["state"].empty() ||
            query["code_challenge"].empty() || query["code_challenge_method"] != "S256")
            return refusal(400, "invalid authorization request");
        issuers_.back()->saw_authorization(r.target);
        const std::string location = redirect_uri_ +
                                     "?code=" + percent_encoded(issuers_.back()->code()) +
                                     "&state=" + percent_encoded(query["state"]) +
                                     "&iss=" + percent_encoded(server_.base_url());
        return {303, "", "", {{"Location", location}}};
    }

  private:
    FakeMailServer& server_;
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<FakeIssuer>> issuers_;
    std::string client_id_;
    std::string redirect_uri_;
};

std::optional<Json> body_json(const RecordedRequest& r) {
    boost::system::error_code ec;
    Json value = boost::json::parse(r.body, ec);
    if (ec) return std::nullopt;
    return value;
}

// Seeds a store with the request's body and empties the request log; the
// 400 answer when the body is no seed, the store keeping its contents.
template <class Seed>
std::optional<RawAnswer> seed_from(FakeMailServer& server, const RecordedRequest& r, Seed seed) {
    const auto contents = body_json(r);
    if (!contents) return refusal(400, "the seed is not JSON");
    try {
        seed(*contents);
    } catch (const std::invalid_argument& e) {
        return refusal(400, e.what());
    }
    server.clear_requests();
    return std::nullopt;
}

// The control routes of the management store.
void control_management(FakeMailServer& server, FakeManagementStore& store) {
    server.answer("/_control/management/seed", [&](const RecordedRequest& r) -> RawAnswer {
        if (auto refused = seed_from(server, r, [&](const Json& c) { store.seed(c); }))
            return *refused;
        return json_reply(JsonObject{{"seeded", true}});
    });
    server.answer("/_control/management/contents",
                  [&](const RecordedRequest&) { return json_reply(store.contents()); });
    // The methods named by the body's "methods" (a list of texts), or nothing
    // when the member is missing or malformed.
    const auto methods = [](const JsonObject& body) -> std::optional<std::vector<std::string>> {
        const auto* list = body.if_contains("methods");
        if (!list || !list->is_array()) return std::nullopt;
        std::vector<std::string> names;
        for (const auto& name : list->get_array()) {
            if (!name.is_string()) return std::nullopt;
            names.emplace_back(name.get_string());
        }
        return names;
    };
    server.answer("/_control/management/refuse", [&, methods](const RecordedRequest& r) {
        const auto body = body_json(r);
        if (!body || !body->is_object()) return refusal(400, "the refusal is not a JSON object");
        const auto& o = body->get_object();
        const auto text = [&](std::string_view name, std::string fallback) {
            const auto* m = o.if_contains(name);
            return m && m->is_string() ? std::string(m->get_string()) : fallback;
        };
        const std::string type = text("type", "forbidden");
        const std::string description = text("description", "");
        if (!o.contains("methods")) {
            store.refuse_all(type, description);
        } else if (const auto names = methods(o)) {
            for (const auto& name : *names) store.refuse(name, type, description);
        } else {
            return refusal(400, "\"methods\" is not a list of method names");
        }
        return json_reply(JsonObject{{"refused", true}});
    });
    server.answer("/_control/management/allow", [&, methods](const RecordedRequest& r) {
        const auto body = body_json(r);
        const auto names = body && body->is_object() ? methods(body->get_object()) : std::nullopt;
        if (!names) return refusal(400, "\"methods\" is not a list of method names");
        for (const auto& name : *names) store.allow(name);
        return json_reply(JsonObject{{"allowed", true}});
    });
}

Json request_log(const FakeMailServer& server) {
    JsonArray list;
    for (const auto& r : server.requests()) {
        if (r.path.starts_with(control_prefix)) continue;
        JsonArray headers;
        for (const auto& [name, value] : r.headers) headers.push_back(JsonArray{name, value});
        list.push_back(JsonObject{{"method", r.method},
                                  {"target", r.target},
                                  {"path", r.path},
                                  {"headers", std::move(headers)},
                                  {"body", r.body}});
    }
    return list;
}

int usage() {
    std::cerr << "usage: fake-mail-server [--tls] [--user ADDRESS:PASSWORD]... "
                 "[--token TOKEN:ADDRESS]... [--until-stdin-closes]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool tls = false;
    bool until_stdin_closes = false;
    Credentials credentials;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tls") {
            tls = true;
        } else if (arg == "--until-stdin-closes") {
            until_stdin_closes = true;
        } else if ((arg == "--user" || arg == "--token") && i + 1 < argc) {
            const std::string pair = argv[++i];
            const auto colon = pair.find(':');
            if (colon == std::string::npos) return usage();
            if (arg == "--user")
                credentials.passwords[pair.substr(0, colon)] = pair.substr(colon + 1);
            else
                credentials.tokens[pair.substr(0, colon)] = pair.substr(colon + 1);
        } else {
            return usage();
        }
    }

    // Every thread started below inherits the blocked signals; main waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        std::unique_ptr<keldmarch_test::TestCa> ca;
        std::unique_ptr<FakeMailServer> server;
        if (tls) {
            ca = std::make_unique<keldmarch_test::TestCa>();
            server = std::make_unique<FakeMailServer>(*ca);
        } else {
            server = std::make_unique<FakeMailServer>();
        }
        FakeMailStore store;
        store.install(*server);
        FakeManagementStore management;
        management.install(*server);
        control_management(*server, management);
        OAuthClient oauth(*server);

        server->answer("/jmap/session", [&](const RecordedRequest& r) -> RawAnswer {
            const auto address = credentials.address(r.header("Authorization"));
            if (!address)
                return {401,
                        R"({"detail":"You have to authenticate first.","status":401,)"
                        R"("title":"Unauthorized","type":"about:blank"})",
                        "application/problem+json",
                        {{"WWW-Authenticate", "Basic realm=\"fake mail server\""}}};
            Json session = server->default_session();
            session.as_object()["username"] = *address;
            return json_reply(session);
        });
        server->answer("/login", [&](const RecordedRequest& r) { return oauth.authorize(r); });

        server->answer("/_control/requests",
                       [&](const RecordedRequest&) { return json_reply(request_log(*server)); });
        server->answer("/_control/requests/clear", [&](const RecordedRequest&) {
            server->clear_requests();
            return json_reply(JsonObject{{"cleared", true}});
        });
        server->answer("/_control/seed", [&](const RecordedRequest& r) -> RawAnswer {
            if (auto refused = seed_from(*server, r, [&](const Json& c) { store.seed(c); }))
                return *refused;
            return json_reply(JsonObject{{"seeded", true}, {"state", store.email_state()}});
        });
        server->answer("/_control/reset", [&](const RecordedRequest&) {
            store.seed(FakeMailStore::standard_contents());
            server->clear_requests();
            return json_reply(JsonObject{{"seeded", true}, {"state", store.email_state()}});
        });
        server->answer("/_control/refuse", [&](const RecordedRequest& r) -> RawAnswer {
            const auto body = body_json(r);
            const auto* o = body ? body->if_object() : nullptr;
            const auto* method = o ? o->if_contains("method") : nullptr;
            if (!method || !method->is_string()) return refusal(400, "method is required");
            std::size_t nth = 1;
            if (const auto* n = o->if_contains("nth")) {
                if (!n->is_int64() || n->get_int64() < 1) return refusal(400, "nth is a count");
                nth = static_cast<std::size_t>(n->get_int64());
            }
            const auto* changes = o->if_contains("changes");
            if (changes && changes->is_bool() && changes->get_bool())
                store.refuse_changes(std::string(method->get_string()), nth);
            else
                store.refuse_call(std::string(method->get_string()), nth);
            return json_reply(JsonObject{{"refused", true}});
        });
        server->answer("/_control/contents",
                       [&](const RecordedRequest&) { return json_reply(store.contents()); });
        server->answer("/_control/oauth", [&](const RecordedRequest& r) -> RawAnswer {
            if (r.method == "GET") return oauth.problems();
            const auto body = body_json(r);
            if (!body) return refusal(400, "the client is not JSON");
            return oauth.configure(*body);
        });

        server->start();
        JsonObject ready{{"port", server->port()},
                         {"baseUrl", server->base_url()},
                         {"sessionUrl", server->session_url()}};
        if (ca) {
            ready["caFile"] = ca->ca_file().string();
            ready["certFile"] = ca->server_cert_file().string();
            ready["keyFile"] = ca->server_key_file().string();
        }
        std::cout << write_json(ready) << std::endl;

        if (until_stdin_closes) {
            std::thread([] {
                char buffer[256];
                while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
                }
                ::kill(::getpid(), SIGTERM);
            }).detach();
        }
        int received = 0;
        sigwait(&stop_signals, &received);
        server->stop();
    } catch (const std::exception& e) {
        std::cerr << "fake-mail-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
