/*
 * Starts the gateway on a runtime inside the test process and talks to it over plain blocking
 * sockets. The constructor settles the port, builds the gateway and spawns its serving task.
 * Requests then pass from the GET and POST helpers through `request`, which writes out the
 * message, to `raw_exchange`, which sends it and re-parses the growing data until the answer is
 * whole. Secrets are noted in the registry before the traffic that carries them, so that the check
 * at the end of an exchange can know them. Teardown stops the server, then drops the gateway, then
 * the runtime.
 */
#include "support/gateway_harness.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fstream>

#include "core/http/upstream_client.hpp"
#include "support/secret_registry.hpp"

namespace keldmarch_test {
namespace km = keldmarch_mail;

namespace {

// Notes every string member of a JSON request body whose name holds
// "password" ("password", "new_password") as a password of the run.
void note_passwords(const km::Json& value) {
    if (const auto* a = value.if_array()) {
        for (const auto& e : *a) note_passwords(e);
    } else if (const auto* o = value.if_object()) {
        for (const auto& m : *o) {
            // The match is case-sensitive and on any part of the name. A value that is not a
            // string is not noted itself.
            if (std::string_view(m.key()).find("password") != std::string_view::npos &&
                m.value().is_string())
                note_secret(SecretKind::password, std::string_view(m.value().get_string()));
            // Runs for matching members too, so {"password":{"password":"x"}} still notes the
            // inner "x".
            note_passwords(m.value());
        }
    }
}

void note_body_passwords(const std::string& body) {
    // With an error code the parser does not throw, so an empty or malformed body is passed over
    // here and `request` can still send it.
    boost::system::error_code ec;
    const auto json = boost::json::parse(body, ec);
    if (!ec) note_passwords(json);
}

std::string lower(std::string s) {
    // Touches ASCII capitals only, whatever the locale: 'A' is 65 and becomes 97, 'a'.
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Bounds each `recv`, not the whole exchange: ten seconds without data make it fail, which
    // ends the read loop of `raw_exchange` instead of hanging the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Parses one answer out of `data`; false while it is incomplete.
bool parse_answer(const std::string& data, bool head, HttpAnswer& out) {
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    HttpAnswer a;
    std::size_t line_end = data.find("\r\n");
    const std::string status_line = data.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code is the three characters from index 9.
    a.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end + 2;
    std::optional<std::size_t> length;
    // `end` is where the last header line's own line break starts, so that line is still read;
    // `pos` then becomes `end` + 2 and the loop stops. Without headers it starts there.
    while (pos < end) {
        line_end = data.find("\r\n", pos);
        const std::string line = data.substr(pos, line_end - pos);
        const auto colon = line.find(':');
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") length = std::stoul(value);
        a.headers.emplace_back(std::move(name), std::move(value));
        pos = line_end + 2;
    }
    const std::size_t body_start = end + 4;
    // An answer to HEAD may state a length although no body follows, so waiting for those bytes
    // would only run into the timeout. Otherwise, with `body_start` 120 and a length of 30, the
    // answer is complete at 150 bytes.
    const std::size_t want = head ? 0 : length.value_or(0);
    if (data.size() < body_start + want) return false;
    a.body = data.substr(body_start, want);
    // Written only for a complete answer; if the connection ends early, the caller's answer keeps
    // status 0.
    out = std::move(a);
    return true;
}

}  // namespace

// Gives the first match. Names were lower-cased while parsing, so a `lower_name` with capitals
// finds nothing.
std::optional<std::string> HttpAnswer::header(std::string_view lower_name) const {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return v;
    return std::nullopt;
}

std::vector<std::string> HttpAnswer::all(std::string_view lower_name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (k == lower_name) out.push_back(v);
    return out;
}

km::Json HttpAnswer::json() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    // Does not stop the test: the caller goes on with the null value that a failed parse returns.
    EXPECT_FALSE(ec) << "not JSON: " << body;
    return v;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0 from the zeroed address, which asks the kernel to pick one; `getsockname`
    // writes the choice back into `addr`.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

HttpAnswer raw_exchange(std::uint16_t port, const std::string& raw) {
    HttpAnswer answer;
    const int fd = connect_to(port);
    if (fd < 0) {
        ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
        return answer;
    }
    std::size_t sent = 0;
    while (sent < raw.size()) {
        // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the server into an error, where SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        // Goes on to read after a failed send, since the server may have answered before it
        // closed.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    const bool head = raw.starts_with("HEAD ");
    std::string data;
    char buf[65536];
    for (;;) {
        // Tried before each `recv`, so a complete answer ends the loop without waiting for the
        // server to close.
        if (parse_answer(data, head, answer)) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    check_answer_secrets(answer);
    return answer;
}

GatewayHarness::GatewayHarness(EnvVars env) {
    if (const auto file = env.find("MAIL_PASSWORD_FILE"); file != env.end())
        note_secret_file(SecretKind::password, file->second);
    if (const auto file = env.find("MAIL_OAUTH_SECRET_FILE"); file != env.end())
        note_secret_file(SecretKind::client_secret, file->second);
    if (!env.contains("MAIL_WEB_PORT")) env["MAIL_WEB_PORT"] = std::to_string(free_port());
    // Read before `env` is moved into the start-up call below.
    port_ = static_cast<std::uint16_t>(std::stoul(env["MAIL_WEB_PORT"]));
    auto runtime = km::Runtime::create(2);
    if (!runtime) {
        error_ = runtime.error().joined();
        ADD_FAILURE() << error_;
        return;
    }
    runtime_ = std::move(*runtime);
    auto built = km::build_gateway(*runtime_, km::testing_support::fake_env(std::move(env)));
    // Records the message without failing the test at this point; `serving_` stays empty, so
    // `started()` is false.
    if (!built) {
        error_ = built.error().joined();
        return;
    }
    serving_ = std::move(*built);
    note_secret(SecretKind::csrf, serving_->state->gateway_csrf);
    // The serving task is made here, on this thread, so that it holds the
    // listener's shared state from the start: a harness destroyed before the
    // task first runs must not leave it reaching into a freed server.
    runtime_->spawn([](km::Task<km::Result<void>> serving) -> km::Task<void> {
        (void)co_await std::move(serving);
    }(serving_->server->serve()));
}

GatewayHarness::~GatewayHarness() {
    // The gateway was built on `*runtime_`, so the runtime goes last. After a failed start there
    // is nothing to stop.
    if (serving_) serving_->server->stop();
    serving_.reset();
    runtime_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

EnvVars GatewayHarness::fixed_lab_env(const FakeMailServer& mail, const std::string& password) {
    static int counter = 0;
    // Process id and counter keep names apart between parallel test processes and repeated calls,
    // as in "keldmarch-pw-4711-0" and "keldmarch-pw-4711-1".
    auto file = std::filesystem::temp_directory_path() /
                ("keldmarch-pw-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // The temporary stream closes at the end of the statement, so the password is on file before
    // the path is handed out.
    std::ofstream(file) << password << "\n";
    return {{"MAIL_ALLOWED_TO", "*@example.test"},
            {"MAIL_JMAP", mail.session_url()},
            {"MAIL_FIXED_PILOT", "1"},
            {"MAIL_EMAIL", "user@example.test"},
            {"MAIL_PASSWORD_FILE", file.string()}};
}

EnvVars GatewayHarness::lab_env(const FakeMailServer& mail, const std::string& domain) {
    return {{"MAIL_ALLOWED_TO", "*@" + domain},
            {"MAIL_JMAP", mail.session_url()},
            {"MAIL_ORG_DOMAIN", domain}};
}

HttpAnswer GatewayHarness::request(const std::string& method, const std::string& target,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   const std::string& body) {
    // Lower-cases the caller's names only, so `name` must be given in lower case.
    auto has = [&](std::string_view name) {
        for (const auto& [k, v] : headers)
            if (lower(k) == name) return true;
        return false;
    };
    note_body_passwords(body);
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    if (!has("host")) raw += "Host: " + host() + "\r\n";
    if (method == "POST") {
        if (!has("origin")) raw += "Origin: " + origin() + "\r\n";
        // `serving_` holds the token, so without a started gateway the header is left out.
        if (!has("x-mail-csrf") && started())
            raw += "x-mail-csrf: " + serving_->state->gateway_csrf + "\r\n";
        if (!has("content-type")) raw += "Content-Type: application/json\r\n";
    }
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    // A POST with an empty body still states "Content-Length: 0"; a GET without a body has no such
    // line.
    if (!body.empty() || method == "POST")
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n";
    raw += body;
    return raw_exchange(port_, raw);
}

HttpAnswer GatewayHarness::get(const std::string& target,
                               std::vector<std::pair<std::string, std::string>> headers) {
    return request("GET", target, std::move(headers));
}

HttpAnswer GatewayHarness::post_json(const std::string& target, const std::string& body,
                                     std::vector<std::pair<std::string, std::string>> headers) {
    return request("POST", target, std::move(headers), body);
}

}  // namespace keldmarch_test
