/*
 * Runs a scripted JMAP mail server inside the test process on a cpp-httplib server. The
 * constructors register one catch-all handler, start() binds the port and serves on its own
 * thread, and stop() wakes waiting handlers before joining it. A request is logged, checked
 * against the faults, then passed to dispatch(), which tries scripted hooks before the built-in
 * endpoints; api() answers the method calls in turn. Server threads and the test thread share the
 * scripts, blobs and log under one mutex, and scripts are copied out of it before they run. The
 * URLs contain the bound port, so start() must come before their use.
 */
#include "fake_mail_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <stdexcept>

#include "support/secret_registry.hpp"
#include "test_ca.hpp"

namespace keldmarch_test {
namespace {

// Compares header names without regard to case. The casts to unsigned char matter because
// std::tolower is undefined for negative char values.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

RawAnswer json_answer(const Json& value, int status = 200) {
    return {status, keldmarch_mail::write_json(value), "application/json", {}};
}

// Replaces each %XX by its byte and copies everything else unchanged, so an incomplete escape
// survives: "100%" stays "100%". A "+" is not turned into a blank, which keeps types such as
// "image/svg+xml" intact.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const std::string hex(s.substr(i + 1, 2));
            // Both digits are checked first because std::stoi alone would throw on "zz" and would
            // accept a sign or a blank, as in "+5".
            if (hex.size() == 2 && std::isxdigit(static_cast<unsigned char>(hex[0])) &&
                std::isxdigit(static_cast<unsigned char>(hex[1]))) {
                out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
                // Skips the two digits; the loop's own increment skips the "%". For "%2F" one
                // byte, "/", comes out of three.
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Splits first and decodes each part afterwards, so an escaped slash stays within its part:
// "/jmap/download/acc1/B1/a%2Fb.txt" gives five parts, the last being "a/b.txt". Decoding first
// would give six, and dispatch(), which goes by the number of parts, would not find the blob.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    // The "<=" keeps an empty last part after a trailing slash: "/a/" gives "a" and "". An empty
    // path gives no parts, as start begins at 1.
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        parts.push_back(
            percent_decode(path.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// The value at a result reference's path (a JSON pointer in which "*" maps
// over an array, flattening arrays that it yields), as RFC 8620 section 3.7
// evaluates it; nothing when the path does not lead anywhere.
std::optional<Json> at_reference_path(const Json& value, std::string_view path) {
    // End of the recursion: the whole path has been consumed, so the current value is the result.
    if (path.empty()) return value;
    if (path.front() != '/') return std::nullopt;
    const auto slash = path.find('/', 1);
    // Takes the first token and leaves its slash to the rest: for "/list/0" the next slash is at
    // 5, so the token is "list" and the rest "/0", again a valid path for the recursive call.
    std::string token(path.substr(1, slash == std::string_view::npos ? slash : slash - 1));
    const std::string_view rest =
        slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    // "~1" must be replaced before "~0". The token "~01" stands for the literal "~1"; in the
    // opposite order it would become "~1" and then, wrongly, "/".
    for (std::size_t at; (at = token.find("~1")) != std::string::npos;) token.replace(at, 2, "/");
    for (std::size_t at; (at = token.find("~0")) != std::string::npos;) token.replace(at, 2, "~");
    if (const auto* array = value.if_array()) {
        if (token == "*") {
            JsonArray out;
            for (const auto& item : *array) {
                auto found = at_reference_path(item, rest);
                // One item without the rest of the path fails the whole reference; no partial list
                // is returned.
                if (!found) return std::nullopt;
                // Flattens one level: items that yield ["a"] and ["b", "c"] give ["a", "b", "c"].
                if (found->is_array())
                    for (auto& element : found->get_array()) out.push_back(std::move(element));
                else
                    out.push_back(std::move(*found));
            }
            return Json(std::move(out));
        }
        // On an array, a token other than "*" must be a plain decimal index; a sign or a name
        // leads nowhere.
        if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const auto index = std::stoul(token);
        if (index >= array->size()) return std::nullopt;
        return at_reference_path((*array)[index], rest);
    }
    if (const auto* object = value.if_object()) {
        const auto* member = object->if_contains(token);
        if (!member) return std::nullopt;
        return at_reference_path(*member, rest);
    }
    return std::nullopt;
}

// The arguments with every result reference ("#name": {"resultOf", "name",
// "path"}) replaced by the value it names among the responses so far. A
// reference that does not resolve is left as it stands, for handlers that
// answer such calls themselves.
Json resolve_references(const Json& arguments, const JsonArray& responses) {
    // Arguments that are not an object are passed on unchanged. Only top-level keys are examined;
    // a "#" key nested deeper is copied as it is.
    const auto* object = arguments.if_object();
    if (!object) return arguments;
    JsonObject out;
    for (const auto& [key, value] : *object) {
        // For keys without "#", or whose value is not an object, this pointer is null, and so are
        // the three lookups below; the member is then copied through at the end of the loop.
        const auto* reference = key.starts_with("#") ? value.if_object() : nullptr;
        const auto* of = reference ? reference->if_contains("resultOf") : nullptr;
        const auto* name = reference ? reference->if_contains("name") : nullptr;
        const auto* path = reference ? reference->if_contains("path") : nullptr;
        std::optional<Json> resolved;
        if (of && of->is_string() && name && name->is_string() && path && path->is_string()) {
            for (const auto& r : responses) {
                const auto* triple = r.if_array();
                // Matches the call id at position 2 of an earlier response. Since api() passes
                // only the responses gathered so far, a call cannot refer to itself or to a later
                // one.
                if (!triple || triple->size() != 3 || (*triple)[2] != *of) continue;
                if ((*triple)[0] == *name)
                    resolved = at_reference_path((*triple)[1], path->get_string());
                // The first response with the call id decides, even if its name differs. A
                // reference to "Email/query" whose call was answered with "error" therefore stays
                // unresolved.
                break;
            }
        }
        // Drops the "#" on success: with ["Email/query", {"ids": ["e1", "e2"]}, "c0"] among the
        // responses, a "#ids" that names "c0" and the path "/ids" becomes "ids": ["e1", "e2"].
        if (resolved)
            out[key.substr(1)] = std::move(*resolved);
        else
            out[key] = value;
    }
    return out;
}

// Shuts down, in both directions, this process's socket of the connection
// from 127.0.0.1:`client_port` to `server_port`, so that the peer reads the
// end of the stream without a byte of an answer. The descriptor stays open
// for the server thread that owns it; what that thread writes next fails.
void close_connection(int server_port, int client_port) {
    // The request object carries only port numbers, so the socket is found by walking the
    // process's open descriptors in /proc, which ties this to Linux.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        // Descriptors that are files, pipes or the listening socket fail one of these calls, as
        // they have no local or no peer address, and are passed over.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
            local.sin_family != AF_INET || peer.sin_family != AF_INET)
            continue;
        // The direction of the match matters when the client runs in the same process: its own
        // socket has the two ports the other way round and must not be the one picked.
        if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

}  // namespace

// Returns a copy of the value, so the result outlives the request. When a name occurs more than
// once, the first one in the recorded order wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequal(n, name)) return v;
    return std::nullopt;
}

FakeMailServer::FakeMailServer() : server_(std::make_unique<httplib::Server>()) {
    install_routes();
}

// Loads the certificate and key while constructing the server, so a bad file shows up here as an
// exception and not later as failed handshakes. The routes are the same as for plain HTTP.
FakeMailServer::FakeMailServer(const TestCa& tls)
    : tls_(true),
      server_(std::make_unique<httplib::SSLServer>(tls.server_cert_file().c_str(),
                                                   tls.server_key_file().c_str())) {
    if (!server_->is_valid()) throw std::runtime_error("fake mail server: TLS setup failed");
    install_routes();
}

// Destroying a std::thread that is still joinable ends the process, so the server thread is joined
// here. After an explicit stop() this does nothing more to the server.
FakeMailServer::~FakeMailServer() {
    stop();
}

void FakeMailServer::start() {
    // A client that goes away mid-answer (or a dropped connection) must fail
    // the write, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    // The library closes a connection after this many requests; a high limit keeps it from
    // splitting a long test over several connections, which would change connection_count().
    server_->set_keep_alive_max_count(10'000);
    server_->set_keep_alive_timeout(2);
    // Answers go out in several writes; without TCP_NODELAY every keep-alive
    // exchange waits for the client's delayed acknowledgement (about 40 ms).
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    // Binding happens before the thread starts, so port_ is final by the time a request can be
    // handled; close_connection() relies on it. If binding throws, there is no thread for stop()
    // to join.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake mail server: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that is already running: wait for it, or a
    // test that stops at once would leave the listener blocked in accept().
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// May be called again, or without start(): the server is stopped and joined only while the thread
// is joinable. The caller must not hold lock_, which this takes itself and which handlers need to
// finish.
void FakeMailServer::stop() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    // Wakes handlers held in wait_stopping() before the join. The listener waits for its workers,
    // so a 30-second stall would otherwise delay the join by up to that time.
    stop_signal_.notify_all();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

// Returns true as soon as stop() has been called and false when the full duration has passed. The
// wait releases lock_, so other requests and the test thread go on meanwhile; the predicate covers
// spurious wake-ups and a stop that came first.
bool FakeMailServer::wait_stopping(std::chrono::milliseconds duration) {
    std::unique_lock lock(lock_);
    return stop_signal_.wait_for(lock, duration, [this] { return stopping_; });
}

std::string FakeMailServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Built from the current port, so the URLs are usable only after start(). The braces, as in
// "{accountId}", are URI template variables for the client to fill in and go out literally.
Json FakeMailServer::default_session() const {
    const std::string base = base_url();
    const std::string acc(account_id);
    return JsonObject{
        {"apiUrl", base + "/jmap/api"},
        {"uploadUrl", base + "/jmap/upload/{accountId}"},
        {"downloadUrl", base + "/jmap/download/{accountId}/{blobId}/{name}?type={type}"},
        {"eventSourceUrl", base + "/jmap/eventsource"},
        {"username", username},
        {"state", "s1"},
        {"primaryAccounts",
         JsonObject{{"urn:ietf:params:jmap:mail", acc}, {"urn:ietf:params:jmap:submission", acc}}},
        {"capabilities",
         JsonObject{{"urn:ietf:params:jmap:core", JsonObject{{"maxSizeUpload", 50'000'000}}},
                    {"urn:ietf:params:jmap:mail", JsonObject{}},
                    {"urn:ietf:params:jmap:submission", JsonObject{}}}},
        {"accounts", JsonObject{{acc, JsonObject{{"name", username}, {"isPersonal", true}}}}},
    };
}

void FakeMailServer::set_session(Json resource) {
    std::lock_guard lock(lock_);
    session_ = std::move(resource);
}

// Applies to the default session as well as to one given by set_session(); the body is sent with
// whatever status is set.
void FakeMailServer::set_session_status(int status) {
    std::lock_guard lock(lock_);
    session_status_ = status;
}

void FakeMailServer::on_method(std::string name, MethodHandler handler) {
    std::lock_guard lock(lock_);
    // A name has one handler of either kind, and the latest registration wins. Without this, an
    // earlier on_method_responses() handler would still be preferred by api().
    responses_.erase(name);
    methods_[std::move(name)] = std::move(handler);
}

void FakeMailServer::on_method_responses(std::string name, ResponsesHandler handler) {
    std::lock_guard lock(lock_);
    methods_.erase(name);
    responses_[std::move(name)] = std::move(handler);
}

void FakeMailServer::intercept_calls(CallInterceptor interceptor) {
    std::lock_guard lock(lock_);
    interceptor_ = std::move(interceptor);
}

// Ids and names derive from the role: "inbox" gives id "mb-inbox", name "Inbox" and sort order 1,
// up to "archive" with 6.
Json FakeMailServer::default_mailboxes() {
    JsonArray list;
    int order = 1;
    for (const char* role : {"inbox", "drafts", "sent", "junk", "trash", "archive"}) {
        std::string name(role);
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        list.push_back(JsonObject{{"id", "mb-" + std::string(role)},
                                  {"name", name},
                                  {"parentId", nullptr},
                                  {"role", role},
                                  {"sortOrder", order++},
                                  {"unreadEmails", 0},
                                  {"totalEmails", 0}});
    }
    return list;
}

void FakeMailServer::put_blob(std::string account, std::string blob_id, std::string bytes,
                              std::string type) {
    std::lock_guard lock(lock_);
    // The key is the account and id together, so the same blob id can exist in two accounts. An
    // existing entry is replaced along with its type.
    blobs_[{std::move(account), std::move(blob_id)}] = {std::move(bytes), std::move(type)};
}

std::optional<std::string> FakeMailServer::blob(const std::string& account,
                                                const std::string& blob_id) const {
    std::lock_guard lock(lock_);
    auto it = blobs_.find({account, blob_id});
    if (it == blobs_.end()) return std::nullopt;
    return it->second.first;
}

// Wraps the fixed answer in a hook that returns a copy for each request, so dispatch() has a
// single kind of script to run.
void FakeMailServer::answer(std::string path, RawAnswer raw) {
    answer(std::move(path), Hook([raw = std::move(raw)](const RecordedRequest&) { return raw; }));
}

void FakeMailServer::answer(std::string path, Hook hook) {
    std::lock_guard lock(lock_);
    answers_[std::move(path)] = std::move(hook);
}

void FakeMailServer::fault(std::string path, Fault fault) {
    std::lock_guard lock(lock_);
    // A path holds one fault at a time; a second one replaces the first, even if their
    // body_contains texts differ.
    faults_.insert_or_assign(std::move(path), fault);
}

// Stored blobs and the upload counter are kept, too. A request that has already copied its handler
// or fault still finishes with it.
void FakeMailServer::clear_scripts() {
    std::lock_guard lock(lock_);
    answers_.clear();
    faults_.clear();
    methods_.clear();
    responses_.clear();
    interceptor_ = nullptr;
    session_.reset();
    session_status_ = 200;
}

// Returns a snapshot, which stays valid while further requests are being logged.
std::vector<RecordedRequest> FakeMailServer::requests() const {
    std::lock_guard lock(lock_);
    return log_;
}

std::size_t FakeMailServer::request_count() const {
    std::lock_guard lock(lock_);
    return log_.size();
}

void FakeMailServer::clear_requests() {
    std::lock_guard lock(lock_);
    log_.clear();
    // A kept-alive connection is counted again with its next request, as the handler records the
    // connection each time.
    connections_.clear();
}

std::size_t FakeMailServer::connection_count() const {
    std::lock_guard lock(lock_);
    return connections_.size();
}

void FakeMailServer::install_routes() {
    // Runs on the library's worker threads, possibly several at once, so shared members are
    // touched only under lock_. It captures this, which is one reason the object must stay where
    // it was built.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        r.target = req.target;
        r.path = req.target.substr(0, req.target.find('?'));
        for (const auto& [name, value] : req.headers) {
            r.headers.emplace_back(name, value);
            if (iequal(name, "authorization")) note_authorization(value);
        }
        r.body = req.body;
        r.client_port = req.remote_port;
        std::optional<Fault> fault;
        {
            std::lock_guard lock(lock_);
            // Logging comes before the faults, so a request that is dropped, cut or stalled still
            // appears in requests().
            log_.push_back(r);
            connections_.emplace(req.remote_addr, req.remote_port);
            if (auto it = faults_.find(r.path);
                it != faults_.end() && r.body.find(it->second.body_contains) != std::string::npos)
                fault = it->second;
        }
        // The fault was copied out of the map, so what follows needs no lock and is unaffected by
        // clear_scripts(). A Drop or Answer fault returns before dispatch(): no hook or method
        // handler runs.
        if (fault && fault->kind == Fault::Kind::Drop) {
            close_connection(port_, r.client_port);
            return;
        }
        if (fault && fault->kind == Fault::Kind::Answer) {
            res.status = fault->answer.status;
            for (const auto& [name, value] : fault->answer.headers) res.set_header(name, value);
            res.set_content(fault->answer.body, fault->answer.content_type.c_str());
            return;
        }
        if (fault && fault->kind == Fault::Kind::Stall) {
            // After the full wait, control falls through to dispatch(), which looks up the scripts
            // only then: an answer set during the stall is the one served. If the server is
            // stopping, the request ends with 503 instead.
            if (wait_stopping(fault->duration)) {
                res.status = 503;
                return;
            }
        }
        if (fault && fault->kind == Fault::Kind::Trickle) {
            const auto f = *fault;
            const auto until = std::chrono::steady_clock::now() + f.duration;
            res.status = 200;
            // The provider is called after this handler has returned, so it holds its own copy of
            // the fault and a fixed end time. It waits before each byte: with the defaults of 100
            // ms and 30 s, at most about 300 blanks go out, the first after 100 ms.
            res.set_chunked_content_provider(
                "application/json", [this, f, until](std::size_t, httplib::DataSink& sink) {
                    if (wait_stopping(f.interval) || std::chrono::steady_clock::now() >= until) {
                        // Ends the chunked body properly, so the client sees a complete answer
                        // that holds nothing but blanks.
                        sink.done();
                        return true;
                    }
                    sink.write(" ", 1);
                    return true;
                });
            return;
        }
        if (fault && fault->kind == Fault::Kind::Cut) {
            res.status = 200;
            res.set_content_provider(1000, "application/json",
                                     [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         // Ten bytes of the announced 1000, so a client that
                                         // trusts Content-Length still waits for 990 when the
                                         // connection closes.
                                         sink.write("{\"partial\"", 10);
                                         return false;  // closes the connection
                                     });
            return;
        }
        RawAnswer answer = dispatch(r);
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers) res.set_header(name, value);
        // An answer with neither body nor type, such as the plain 404 of dispatch(), goes out
        // without a Content-Type header.
        if (!answer.body.empty() || !answer.content_type.empty())
            res.set_content(answer.body, answer.content_type.c_str());
    };
    // One pattern for all paths lets unknown ones reach the log, the faults and the scripts too;
    // dispatch() does the routing.
    for (const char* pattern : {".*"}) {
        server_->Get(pattern, handler);
        server_->Post(pattern, handler);
        server_->Put(pattern, handler);
        server_->Delete(pattern, handler);
        server_->Options(pattern, handler);
    }
}

RawAnswer FakeMailServer::dispatch(const RecordedRequest& r) {
    // Copies are taken under the lock and the hook runs after its release. lock_ is not recursive,
    // so a hook that calls requests() or on_method() would otherwise deadlock.
    Hook hook;
    std::optional<Json> session;
    int session_status = 200;
    {
        std::lock_guard lock(lock_);
        if (auto it = answers_.find(r.path); it != answers_.end()) hook = it->second;
        session = session_;
        session_status = session_status_;
    }
    // A hook replaces the built-in endpoint for whatever HTTP method the request has, and its path
    // is compared undecoded.
    if (hook) return hook(r);
    if (r.path == "/jmap/session" && r.method == "GET")
        return json_answer(session ? *session : default_session(), session_status);
    if (r.path == "/jmap/api" && r.method == "POST") return api(r);

    const auto parts = split_path(r.path);
    if (parts.size() == 3 && parts[0] == "jmap" && parts[1] == "upload" && r.method == "POST") {
        const std::string type = r.header("Content-Type").value_or("application/octet-stream");
        std::string blob_id;
        {
            std::lock_guard lock(lock_);
            // The counter is shared by all accounts, so uploads get "B1", "B2" and so on, without
            // repeating an id in another account.
            blob_id = "B" + std::to_string(next_blob_++);
            blobs_[{parts[2], blob_id}] = {r.body, type};
        }
        return json_answer(JsonObject{{"accountId", parts[2]},
                                      {"blobId", blob_id},
                                      {"type", type},
                                      {"size", r.body.size()}},
                           201);
    }
    // The fifth part, the file name, must be present but is not compared with anything; account
    // and blob id alone find the blob.
    if (parts.size() == 5 && parts[0] == "jmap" && parts[1] == "download" && r.method == "GET") {
        std::optional<std::pair<std::string, std::string>> found;
        {
            std::lock_guard lock(lock_);
            if (auto it = blobs_.find({parts[2], parts[3]}); it != blobs_.end()) found = it->second;
        }
        if (!found) return {404, "", "", {}};
        std::string type = found->second;
        // A type in the query overrides the stored one, but only as the first parameter. The
        // offset 6 is the length of "?type=": from "?type=text%2Fplain&x=1" the part up to "&" is
        // taken and decoded to "text/plain".
        if (const auto q = r.target.find("?type="); q != std::string::npos) {
            const auto end = r.target.find('&', q + 6);
            type = percent_decode(
                r.target.substr(q + 6, end == std::string::npos ? end : end - q - 6));
        }
        return {200, found->first, type, {}};
    }
    return {404, "", "", {}};
}

RawAnswer FakeMailServer::api(const RecordedRequest& r) {
    boost::system::error_code ec;
    // With an error code, the parser reports bad JSON without throwing. Bad JSON, a request that
    // is no object and a missing or non-array "methodCalls" all end in the same 400 answer.
    Json request = boost::json::parse(r.body, ec);
    const auto* object = ec ? nullptr : request.if_object();
    const auto* calls = object ? object->if_contains("methodCalls") : nullptr;
    if (!calls || !calls->is_array())
        return json_answer(JsonObject{{"type", "urn:ietf:params:jmap:error:notRequest"}}, 400);
    JsonArray responses;
    for (const auto& call : calls->get_array()) {
        const auto* triple = call.if_array();
        // A malformed call is skipped without a response, and the calls after it are still
        // answered.
        if (!triple || triple->size() != 3 || !(*triple)[0].is_string() ||
            !(*triple)[2].is_string())
            continue;
        const std::string name((*triple)[0].get_string());
        const Json args = resolve_references((*triple)[1], responses);
        const std::string id((*triple)[2].get_string());
        MethodHandler single;
        ResponsesHandler many;
        CallInterceptor intercept;
        {
            // Looked up anew for each call, so a handler may script the calls that follow it in
            // the same request. As in dispatch(), the copies run without the lock.
            std::lock_guard lock(lock_);
            if (auto it = methods_.find(name); it != methods_.end()) single = it->second;
            if (auto it = responses_.find(name); it != responses_.end()) many = it->second;
            intercept = interceptor_;
        }
        // Precedence runs from the interceptor through the two kinds of handler to the built-in
        // answers. An interceptor passes a call on by returning nullopt; an empty array counts as
        // an answer and leaves the call without any response.
        if (auto answered = intercept ? intercept(name, args, id) : std::nullopt) {
            for (auto& element : *answered) responses.push_back(std::move(element));
        } else if (many) {
            for (auto& element : many(args, id)) responses.push_back(std::move(element));
        } else if (single) {
            responses.push_back(JsonArray{name, single(args, id), id});
        } else if (name == "Mailbox/get") {
            // Echoes the requested account, or "acc1" if none is given. Other arguments, such as a
            // list of ids, do not narrow the result: all six mailboxes are returned.
            const auto* a = args.if_object();
            const Json account =
                a && a->contains("accountId") ? a->at("accountId") : Json(account_id);
            responses.push_back(JsonArray{name,
                                          JsonObject{{"accountId", account},
                                                     {"state", "m1"},
                                                     {"list", default_mailboxes()},
                                                     {"notFound", JsonArray{}}},
                                          id});
        } else if (name == "Identity/get") {
            responses.push_back(JsonArray{
                name,
                JsonObject{
                    {"accountId", account_id},
                    {"state", "i1"},
                    {"list", JsonArray{JsonObject{
                                 {"id", "id1"}, {"name", "Test User"}, {"email", username}}}},
                    {"notFound", JsonArray{}}},
                id});
        } else {
            // The error keeps the call's id, so the client can match it, and the remaining calls
            // still run.
            responses.push_back(JsonArray{"error", JsonObject{{"type", "unknownMethod"}}, id});
        }
    }
    return json_answer(
        JsonObject{{"methodResponses", std::move(responses)}, {"sessionState", "s1"}});
}

}  // namespace keldmarch_test
