// Every route that talks to the mail server, against every way the mail
// server can fail it: an error status, a redirect, a body that is not JSON, a
// connection cut in the middle of the answer or before its first byte, a
// trickled body, an answer that never comes, and a TLS handshake that must be
// refused. Each case checks what the gateway answered, that the request that
// changes mail reached the server exactly once, that a broken connection was
// closed by the gateway, and that the route works again once the fault is gone.
//
// The assembled gateway's limit on one exchange is 8 seconds, so the cases
// that need it to run out (a stall, a trickle past the limit) are separate
// tests for a few routes, which ctest runs side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_mail_server.hpp"
#include "support/fake_mail_store.hpp"
#include "support/fake_management_store.hpp"
#include "support/gateway_harness.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using keldmarch_test::EnvVars;
using keldmarch_test::FakeMailServer;
using keldmarch_test::FakeMailStore;
using keldmarch_test::FakeManagementStore;
using keldmarch_test::Fault;
using keldmarch_test::GatewayHarness;
using keldmarch_test::HttpAnswer;
using keldmarch_test::Json;
using keldmarch_test::JsonArray;
using keldmarch_test::JsonObject;
using keldmarch_test::RawAnswer;
using keldmarch_test::RecordedRequest;

const std::string backend_text =
    "The mail server could not complete the request. Check the mailbox and server queue before "
    "retrying.";
const std::string login_text =
    "Sign-in failed. Check this workspace, address, and mailbox password.";
constexpr std::string_view form_boundary = "faultform";
const std::string download_path = "/jmap/download/acc1/B1/figures.txt";

std::string form_body(bool with_recipient) {
    std::string body;
    const auto part = [&](const std::string& name, const std::string& value) {
        body += "--" + std::string(form_boundary) + "\r\nContent-Disposition: form-data; name=\"" +
                name + "\"\r\n\r\n" + value + "\r\n";
    };
    part("to", with_recipient ? "friend@example.test" : "");
    part("subject", "Report");
    part("text", "See the file.");
    body += "--" + std::string(form_boundary) +
            "\r\nContent-Disposition: form-data; name=\"attachments\"; filename=\"r.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\nnumbers\r\n--" +
            std::string(form_boundary) + "--\r\n";
    return body;
}

// One route and the upstream request that its fault cases break.
struct Route {
    std::string name;
    std::string method;
    std::string target;
    std::string body{};  // POST only; JSON unless `form`
    bool form = false;
    // The request broken by the "decisive request" cases: the first to this
    // path whose body holds `marker`.
    std::string upstream_path = "/jmap/api";
    std::string marker{};
    bool changes_mail = false;  // the broken request changes mail: it must go out once
    // The answer when the decisive request fails: the status, and the "error"
    // text (empty: an answer without "error").
    int status = 502;
    std::string error = backend_text;
    bool lab_sign_in = false;  // through the lab sign-in gateway, not the fixed lab one
    // The broken request carries bytes that the route passes on as they are:
    // a body that is not JSON is no failure there.
    bool passes_bytes = false;
    // Text that the 200 answer to a failed decisive request holds.
    std::string holds{};
};

const std::vector<Route>& routes() {
    static const std::vector<Route> all = [] {
        std::vector<Route> r;
        r.push_back({"lab sign-in", "POST", "/api/login",
                     R"({"email":"user@example.test","password":"pw"})", false, "/jmap/session", "",
                     false, 401, login_text, true});
        r.push_back({"message list", "GET", "/api/mail?mailbox=inbox&filter=all"});
        r.push_back({"message list, first load's Sent slice", "GET", "/api/mail", "", false,
                     "/jmap/api", R"("mb-sent")"});
        r.push_back({"message details", "GET", "/api/mail/details?id=m1"});
        r.push_back({"attachment download, its lookup", "GET", "/api/attachments/m1/B1"});
        r.push_back({"attachment download, its transfer", "GET", "/api/attachments/m1/B1", "",
                     false, download_path, "", false, 502, backend_text, false, true});
        r.push_back({"draft save", "POST", "/api/drafts",
                     R"({"to":"","subject":"Plans","text":"Draft text"})", false, "/jmap/api",
                     R"("Email/set")", true});
        r.push_back({"draft save with a file", "POST", "/api/drafts/attachments", form_body(false),
                     true, "/jmap/api", R"("Email/set")", true});
        r.push_back({"draft save with a file, its upload", "POST", "/api/drafts/attachments",
                     form_body(false), true, "/jmap/upload/acc1"});
        r.push_back({"draft discard", "POST", "/api/drafts/delete", R"({"id":"d1"})", false,
                     "/jmap/api", R"("Email/set")", true});
        r.push_back({"send", "POST", "/api/send",
                     R"({"to":"friend@example.test","subject":"Hello","text":"Body"})", false,
                     "/jmap/api", R"("EmailSubmission/set")", true});
        r.push_back({"send with a file", "POST", "/api/send/attachments", form_body(true), true,
                     "/jmap/api", R"("EmailSubmission/set")", true});
        r.push_back({"folder create", "POST", "/api/folders", R"({"name":"Plans"})", false,
                     "/jmap/api", R"("Mailbox/set")", true});
        r.push_back({"folder rename", "POST", "/api/folders/update",
                     R"({"id":"f1","name":"Renamed"})", false, "/jmap/api", R"("Mailbox/set")",
                     true});
        r.push_back({"folder delete", "POST", "/api/folders/delete", R"({"id":"f1"})", false,
                     "/jmap/api", R"("Mailbox/set")", true});
        r.push_back({"mark read", "POST", "/api/mail/action", R"({"ids":["m1"],"action":"read"})",
                     false, "/jmap/api", R"("Email/set")", true});
        r.push_back({"move to trash", "POST", "/api/mail/action",
                     R"({"ids":["m1"],"action":"trash"})", false, "/jmap/api", R"("Email/set")",
                     true});
        r.push_back({"permanent deletion", "POST", "/api/mail/action",
                     R"({"ids":["d1"],"action":"destroy","source":"drafts"})", false, "/jmap/api",
                     R"("Email/set")", true});
        // Each source of suggestions that fails is left out.
        r.push_back({"recipient suggestions", "GET", "/api/directory?q=fr", "", false, "/jmap/api",
                     "", false, 200, "", false, false, R"("entries":[],"sources":[])"});
        r.push_back({"delivery diagnostics", "GET", "/api/submissions"});
        // The gateway part, without the management part.
        r.push_back({"administrator diagnostics", "GET", "/api/admin/diagnostics", "", false,
                     "/jmap/api", "", false, 200, "", false, false,
                     R"("admin":{"authorized":false,"reason":"Management probe could not be )"
                     R"(executed with the current user-delegated token."})"});
        r.push_back({"account list", "GET", "/api/admin/accounts"});
        r.push_back({"account create", "POST", "/api/admin/accounts",
                     R"({"username":"bob","password":"password1"})", false, "/jmap/api",
                     R"("x:Account/set")", true});
        r.push_back({"account update", "POST", "/api/admin/accounts/update",
                     R"({"id":"A1","enabled":false})", false, "/jmap/api", R"("x:Account/set")",
                     true});
        r.push_back({"account delete", "POST", "/api/admin/accounts/delete", R"({"id":"A1"})",
                     false, "/jmap/api", R"("x:Account/set")", true});
        r.push_back({"queue cancel", "POST", "/api/admin/queue/action",
                     R"({"id":"Q1","action":"cancel"})", false, "/jmap/api",
                     R"("x:QueuedMessage/set")", true});
        r.push_back({"directory policy", "POST", "/api/admin/policy/directory",
                     R"({"allow_directory_queries":false})", false, "/jmap/api",
                     R"("x:Sharing/set")", true});
        return r;
    }();
    return all;
}

const Route& route(std::string_view name) {
    for (const auto& r : routes())
        if (r.name == name) return r;
    throw std::invalid_argument("no route case " + std::string(name));
}

// How the mail server fails, and whether the failure leaves the connection
// unusable (the gateway must then close its end).
struct FaultCase {
    std::string name;
    Fault fault;
    bool breaks_connection = false;
    bool only_spoils_json = false;  // a whole answer of status 200, just not usable JSON
};

void PrintTo(const FaultCase& f, std::ostream* out) {
    *out << f.name;
}

RawAnswer raw(int status, std::string body, std::string type,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    return {status, std::move(body), std::move(type), std::move(headers)};
}

std::vector<FaultCase> quick_faults() {
    return {
        {"ServerError",
         {Fault::Kind::Answer, {}, {}, raw(503, "down for maintenance", "text/plain")}},
        {"Redirect",
         {Fault::Kind::Answer,
          {},
          {},
          raw(302, "moved", "text/plain", {{"Location", "/elsewhere"}})}},
        {"NotJson",
         {Fault::Kind::Answer, {}, {}, raw(200, "<html>busy</html>", "text/html")},
         false,
         true},
        {"JsonOfNoUse",
         {Fault::Kind::Answer, {}, {}, raw(200, R"({"methodResponses":{}})", "application/json")},
         false,
         true},
        {"CutMidAnswer", {Fault::Kind::Cut}, true},
        {"CutBeforeAnswer", {Fault::Kind::Drop}, true},
        {"ShortTrickle", {Fault::Kind::Trickle, 100ms, 25ms}, false, true},
    };
}

// The TCP state (as /proc/net/tcp numbers it) of this process's socket from
// 127.0.0.1:`local` to 127.0.0.1:`remote`; nothing when there is none.
std::optional<int> tcp_state(int local, int remote) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state;
        fields >> slot >> local_address >> remote_address >> state;
        const auto port_of = [](const std::string& a) {
            return std::stoi(a.substr(a.find(':') + 1), nullptr, 16);
        };
        if (port_of(local_address) == local && port_of(remote_address) == remote)
            return std::stoi(state, nullptr, 16);
    }
    return std::nullopt;
}

// Whether the gateway still holds its end of the connection from `client_port`
// to the fake open (established, or closed by the fake but not by the gateway),
// a few seconds at most after the answer.
bool gateway_keeps_connection(int client_port, int server_port) {
    constexpr int established = 0x01, close_wait = 0x08;
    for (int i = 0; i < 300; ++i) {
        const auto state = tcp_state(client_port, server_port);
        if (!state || (*state != established && *state != close_wait)) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::size_t count_holding(const std::vector<RecordedRequest>& log, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : log) n += r.body.find(text) != std::string::npos ? 1 : 0;
    return n;
}

class UpstreamFaults : public testing::Test {
  protected:
    void SetUp() override { serve(std::make_unique<FakeMailServer>(), {}); }

    // Starts `server` with the stores and both gateways against it; `extra`
    // is added to the gateways' environment.
    void serve(std::unique_ptr<FakeMailServer> server, const EnvVars& extra) {
        mail = std::move(server);
        mail->start();
        reset();
        EnvVars fixed = GatewayHarness::fixed_lab_env(*mail);
        fixed["MAIL_ALLOWED_TO"] = "*@example.test";
        EnvVars signing_in = GatewayHarness::lab_env(*mail);
        for (const auto& [name, value] : extra) fixed[name] = signing_in[name] = value;
        gateway.emplace(fixed);
        ASSERT_TRUE(gateway->started()) << gateway->error();
        lab.emplace(signing_in);
        ASSERT_TRUE(lab->started()) << lab->error();
    }

    void TearDown() override {
        gateway.reset();
        lab.reset();
        if (mail) mail->stop();
    }

    // The fake answers normally again, over fresh contents; the log starts afresh.
    void reset() {
        mail->clear_scripts();
        store.install(*mail);
        admin.install(*mail);
        store.seed(contents());
        admin.seed(JsonObject{
            {"domains", JsonArray{JsonObject{{"id", "D1"}, {"name", "example.test"}}}},
            {"accounts", JsonArray{JsonObject{{"id", "A1"},
                                              {"name", "alice"},
                                              {"domainId", "D1"},
                                              {"description", "Alice"},
                                              {"@type", "individual"},
                                              {"enabled", true}}}},
            {"queued", JsonArray{JsonObject{{"id", "Q1"}, {"from", "user@example.test"}}}}});
        mail->clear_requests();
    }

    static Json contents() {
        Json c = FakeMailStore::standard_contents();
        auto& o = c.as_object();
        o["mailboxes"].as_array().push_back(JsonObject{{"id", "f1"}, {"name", "Projects"}});
        o["emails"] =
            JsonArray{JsonObject{{"id", "m1"},
                                 {"mailboxIds", JsonObject{{"mb-inbox", true}}},
                                 {"subject", "Figures"},
                                 {"from", JsonArray{JsonObject{{"email", "friend@example.test"}}}},
                                 {"text", "See attached."},
                                 {"attachments", JsonArray{JsonObject{{"blobId", "B1"},
                                                                      {"name", "figures.txt"},
                                                                      {"type", "text/plain"},
                                                                      {"size", 7}}}}},
                      JsonObject{{"id", "d1"},
                                 {"mailboxIds", JsonObject{{"mb-drafts", true}}},
                                 {"keywords", JsonObject{{"$draft", true}}},
                                 {"subject", "Unfinished"},
                                 {"text", "Draft"}}};
        o["blobs"] = JsonArray{JsonObject{{"blobId", "B1"}, {"content", "1 2 3 4"}}};
        return c;
    }

    HttpAnswer send(const Route& r) {
        GatewayHarness& gw = r.lab_sign_in ? *lab : *gateway;
        if (r.method == "GET") return gw.get(r.target);
        if (!r.form) return gw.post_json(r.target, r.body);
        return gw.request(
            "POST", r.target,
            {{"Content-Type", "multipart/form-data; boundary=" + std::string(form_boundary)}},
            r.body);
    }

    // Breaks every upstream request to `path` whose body holds `marker` as
    // `f` says, sends `r`, and checks the answer (`status`, and the "error"
    // text, or no "error" when `error` is empty, and the text `holds`), that a change went out
    // once, that no redirect was followed, that a broken connection was
    // closed by the gateway, and that the route works again without the fault.
    void check(const Route& r, const FaultCase& f, const std::string& path,
               const std::string& marker, int status, const std::string& error,
               const std::string& holds = "") {
        reset();
        Fault fault = f.fault;
        fault.body_contains = marker;
        mail->fault(path, fault);
        const HttpAnswer a = send(r);
        const auto log = mail->requests();

        EXPECT_EQ(a.status, status) << a.body;
        if (a.status != 0) {
            if (error.empty()) {
                EXPECT_EQ(a.body.find(R"("error")"), std::string::npos) << a.body;
            } else {
                EXPECT_EQ(a.body, R"({"error":")" + error + R"("})");
            }
            EXPECT_NE(a.body.find(holds), std::string::npos) << a.body;
        }
        std::vector<RecordedRequest> broken;
        for (const auto& q : log) {
            if (q.path == path && q.body.find(marker) != std::string::npos) broken.push_back(q);
            EXPECT_NE(q.path, "/elsewhere") << "a redirect was followed";
        }
        EXPECT_FALSE(broken.empty()) << "the fault was never met";
        if (r.changes_mail && path == r.upstream_path) {
            EXPECT_EQ(count_holding(log, r.marker), 1u) << "a change went out more than once";
        }
        if (path == "/jmap/session") {
            for (const auto& q : log) EXPECT_EQ(q.path, path) << "sent past the failed session";
        }
        if (f.breaks_connection) {
            for (const auto& q : broken) {
                EXPECT_FALSE(gateway_keeps_connection(q.client_port, mail->port()))
                    << "the broken connection from port " << q.client_port << " stays open";
            }
        }

        reset();
        const HttpAnswer again = send(r);
        EXPECT_EQ(again.status, 200) << "once the fault is gone: " << again.body;
    }

    // The route's decisive request fails.
    void check_decisive(const Route& r, const FaultCase& f) {
        SCOPED_TRACE(r.name + " / decisive request / " + f.name);
        if (r.passes_bytes && f.only_spoils_json)
            check(r, f, r.upstream_path, r.marker, 200, "");
        else
            check(r, f, r.upstream_path, r.marker, r.status, r.error, r.holds);
    }

    // The session resource fails: no route goes on without it.
    void check_session(const Route& r, const FaultCase& f) {
        SCOPED_TRACE(r.name + " / session resource / " + f.name);
        if (r.lab_sign_in)
            check(r, f, "/jmap/session", "", 401, login_text);
        else
            check(r, f, "/jmap/session", "", 502, backend_text);
    }

    FakeMailStore store;  // before `mail`: the server calls into both until it stops
    FakeManagementStore admin;
    std::unique_ptr<FakeMailServer> mail;
    std::optional<GatewayHarness> gateway;  // fixed lab mode
    std::optional<GatewayHarness> lab;      // lab sign-in mode
};

TEST_F(UpstreamFaults, EveryRouteWorksWithoutAFault) {
    for (const auto& r : routes()) {
        SCOPED_TRACE(r.name);
        reset();
        const HttpAnswer a = send(r);
        EXPECT_EQ(a.status, 200) << a.body;
        const auto log = mail->requests();
        std::size_t met = 0;
        for (const auto& q : log)
            met += q.path == r.upstream_path && q.body.find(r.marker) != std::string::npos;
        EXPECT_GE(met, 1u) << "the route never sends its decisive request";
        if (r.changes_mail) {
            EXPECT_EQ(count_holding(log, r.marker), 1u);
        }
    }
}

class QuickFault : public UpstreamFaults, public testing::WithParamInterface<FaultCase> {};

TEST_P(QuickFault, OfTheDecisiveRequest) {
    for (const auto& r : routes()) check_decisive(r, GetParam());
}

TEST_P(QuickFault, OfTheSessionResource) {
    for (const auto& r : routes()) check_session(r, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Faults, QuickFault, testing::ValuesIn(quick_faults()),
                         [](const auto& info) { return info.param.name; });

// The exchanges that only the limit on one exchange ends, for a few routes:
// the sending of mail, the sign-in and a download whose body keeps coming.
struct SlowCase {
    std::string name;
    std::string route;
    FaultCase fault;
};

void PrintTo(const SlowCase& c, std::ostream* out) {
    *out << c.name;
}

class SlowFault : public UpstreamFaults, public testing::WithParamInterface<SlowCase> {};

TEST_P(SlowFault, EndsWithTheRoutesAnswer) {
    check_decisive(route(GetParam().route), GetParam().fault);
}

const FaultCase stall{"Stall", {Fault::Kind::Stall, 12s}, true};
const FaultCase long_trickle{"TricklePastTheLimit", {Fault::Kind::Trickle, 12s, 200ms}, true};

INSTANTIATE_TEST_SUITE_P(PastTheLimit, SlowFault,
                         testing::Values(SlowCase{"StalledSend", "send", stall},
                                         SlowCase{"StalledSignIn", "lab sign-in", stall},
                                         SlowCase{"TrickledDownload",
                                                  "attachment download, its transfer",
                                                  long_trickle}),
                         [](const auto& info) { return info.param.name; });

// A mail server whose certificate the gateway must refuse: nothing reaches
// it, and every route answers as for an unreachable server.
struct TlsCase {
    std::string name;
    std::vector<std::string> server_names;  // of the server certificate
    bool trusted_ca;                        // the CA given as MAIL_PRIVATE_CA_FILE
    bool accepted;
};

void PrintTo(const TlsCase& c, std::ostream* out) {
    *out << c.name;
}

class TlsFault : public UpstreamFaults, public testing::WithParamInterface<TlsCase> {
  protected:
    void SetUp() override {
        ca.emplace(GetParam().server_names);
        EnvVars extra;
        if (GetParam().trusted_ca) extra["MAIL_PRIVATE_CA_FILE"] = ca->ca_file().string();
        serve(std::make_unique<FakeMailServer>(*ca), extra);
    }

    std::optional<keldmarch_test::TestCa> ca;
};

TEST_P(TlsFault, EveryRoute) {
    for (const auto& r : routes()) {
        SCOPED_TRACE(r.name);
        reset();
        const HttpAnswer a = send(r);
        if (GetParam().accepted) {
            EXPECT_EQ(a.status, 200) << a.body;
            continue;
        }
        if (r.lab_sign_in) {
            EXPECT_EQ(a.status, 401);
            EXPECT_EQ(a.body, R"({"error":")" + login_text + R"("})");
        } else {
            EXPECT_EQ(a.status, 502);
            EXPECT_EQ(a.body, R"({"error":")" + backend_text + R"("})");
        }
        EXPECT_EQ(mail->request_count(), 0u) << "a request passed a refused handshake";
    }
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsFault,
                         testing::Values(TlsCase{"Trusted", {"IP:127.0.0.1"}, true, true},
                                         TlsCase{
                                             "WrongName", {"DNS:mail.elsewhere.test"}, true, false},
                                         TlsCase{"UnknownCa", {"IP:127.0.0.1"}, false, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
