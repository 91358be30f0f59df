#pragma once
// A fake JMAP mail server for integration tests, on cpp-httplib (independent
// of the gateway's own HTTP code). It listens on 127.0.0.1 at a free port,
// plain HTTP or TLS, and serves:
//
//   GET  /jmap/session                         the session resource (scriptable)
//   POST /jmap/api                             method calls, answered by method name
//   POST /jmap/upload/{accountId}              stores the body as a blob
//   GET  /jmap/download/{accountId}/{blobId}/{name}?type=...   a stored blob
//   GET  /login, POST /auth/token              OAuth hooks (404 until scripted)
//
// Every request is logged byte for byte; answers and faults are scriptable per
// path. All members are safe to call from the test thread while the server
// runs.
//
//     FakeMailServer server;
//     server.start();
//     server.on_method("Mailbox/get", [](const Json& args, const std::string& id) {
//         return Json{{"list", JsonArray{}}, {"accountId", args.at("accountId")}};
//     });
//     ... app.session_url = parse(server.session_url()) ...
//     EXPECT_EQ(server.requests().back().body, R"({"methodCalls":...})");
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace httplib {
class Server;
}

namespace keldmarch_test {

class TestCa;
using keldmarch_mail::Json;
using keldmarch_mail::JsonArray;
using keldmarch_mail::JsonObject;

// One request as the fake received it.
struct RecordedRequest {
    std::string method;
    std::string target;                                        // raw path and query, as sent
    std::string path;                                          // raw path (target before "?")
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    int client_port = 0;  // the peer's port: one value per connection

    // The first header of that name (ASCII case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// A whole answer, for scripted endpoints and overrides.
struct RawAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

// Faults, applied to every request to a path until cleared.
struct Fault {
    enum class Kind {
        Stall,    // waits `duration` (or until stop) before answering normally
        Trickle,  // sends status and headers, then one body byte every `interval` for `duration`
        Cut,      // announces a body of 1000 bytes, sends 10, and closes the connection
        Drop,     // closes the connection without sending a byte of an answer
        Answer,   // gives `answer` in place of the normal answer
    };
    Kind kind;
    std::chrono::milliseconds duration{30'000};
    std::chrono::milliseconds interval{100};
    RawAnswer answer{};
    // When not empty, only requests whose body contains this text meet the
    // fault; the others are answered normally.
    std::string body_contains{};
};

class FakeMailServer {
  public:
    using MethodHandler = std::function<Json(const Json& arguments, const std::string& call_id)>;
    // Answers one call with any number of method responses ([name, args, id] each).
    using ResponsesHandler =
        std::function<JsonArray(const Json& arguments, const std::string& call_id)>;
    using Hook = std::function<RawAnswer(const RecordedRequest&)>;

    static constexpr std::string_view account_id = "acc1";
    static constexpr std::string_view username = "user@example.test";

    FakeMailServer();                            // plain HTTP
    explicit FakeMailServer(const TestCa& tls);  // HTTPS with the CA's server certificate
    ~FakeMailServer();                           // stops the server
    FakeMailServer(const FakeMailServer&) = delete;
    FakeMailServer& operator=(const FakeMailServer&) = delete;

    // Binds 127.0.0.1 at a free port and serves on a thread of its own.
    void start();
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https), and the endpoints below it.
    std::string base_url() const;
    std::string session_url() const { return base_url() + "/jmap/session"; }
    std::string api_url() const { return base_url() + "/jmap/api"; }

    // --- session resource ---------------------------------------------------
    // The resource served until replaced: apiUrl, uploadUrl and downloadUrl
    // (with {accountId}, {blobId}, {name}, {type}) on this server, the mail and
    // submission accounts "acc1", capabilities core, mail and submission,
    // username, accounts and state.
    Json default_session() const;
    void set_session(Json resource);
    void set_session_status(int status);  // status of the session answer (default 200)

    // --- API ------------------------------------------------------------------
    // Calls without a handler of their own get the default answer of their
    // method: Mailbox/get lists inbox, drafts, sent, junk, trash and archive;
    // Identity/get one identity of `username`; every other method
    // ["error", {"type": "unknownMethod"}, id]. A handler gets its arguments
    // with every result reference ("#ids": {"resultOf", "name", "path"}) that
    // resolves against the responses before it replaced by its value ("ids").
    void on_method(std::string name, MethodHandler handler);
    void on_method_responses(std::string name, ResponsesHandler handler);
    static Json default_mailboxes();
    // Sees every call before its handler, with the method name, the resolved
    // arguments and the call id; method responses that it gives answer the
    // call in place of the handler. One at a time, replaced by the next.
    using CallInterceptor = std::function<std::optional<JsonArray>(
        const std::string& name, const Json& arguments, const std::string& call_id)>;
    void intercept_calls(CallInterceptor interceptor);

    // --- blobs ------------------------------------------------------------------
    void put_blob(std::string account, std::string blob_id, std::string bytes, std::string type);
    std::optional<std::string> blob(const std::string& account, const std::string& blob_id) const;

    // --- scripted answers and faults ------------------------------------------
    // Every request whose raw path equals `path` gets this answer instead
    // ("/jmap/session", "/jmap/api", "/login", "/auth/token", any path).
    void answer(std::string path, RawAnswer raw);
    void answer(std::string path, Hook hook);
    void fault(std::string path, Fault fault);
    // Removes every answer, fault, method handler and the call interceptor;
    // the log is kept.
    void clear_scripts();

    // --- log ----------------------------------------------------------------------
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();
    // Distinct client connections that sent at least one request.
    std::size_t connection_count() const;

  private:
    void install_routes();
    RawAnswer dispatch(const RecordedRequest& r);
    RawAnswer api(const RecordedRequest& r);
    bool wait_stopping(std::chrono::milliseconds duration);

    bool tls_ = false;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex lock_;  // "fake server lock": guards everything below
    std::condition_variable stop_signal_;
    bool stopping_ = false;
    std::optional<Json> session_;
    int session_status_ = 200;
    std::map<std::string, MethodHandler> methods_;
    std::map<std::string, ResponsesHandler> responses_;
    CallInterceptor interceptor_;
    std::map<std::string, Hook> answers_;
    std::map<std::string, Fault> faults_;
    std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> blobs_;
    std::vector<RecordedRequest> log_;
    std::set<std::pair<std::string, int>> connections_;
    int next_blob_ = 1;
};

}  // namespace keldmarch_test
