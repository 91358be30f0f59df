// The gateway binary from the outside: start-up refusals with their exact
// output and status, the successful start, the health-check mode, the
// boundary and the page in each sign-in mode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/env.hpp"
#include "support/fake_mail_server.hpp"
#include "support/gateway_harness.hpp"
#include "support/gateway_process.hpp"
#include "support/test_ca.hpp"

using namespace keldmarch_test;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// These texts are compared with the complete standard error of the gateway, so a change of wording
// in the program has to be repeated here.
const std::string not_found = "environment variable not found";
const std::string not_unicode = "environment variable was not valid unicode";
const std::string https_only = "JMAP requires HTTPS except for the local test on 127.0.0.1";
const std::string bad_rules = "invalid MAIL_ALLOWED_TO list";
const std::string bad_limits = "invalid attachment limits";

// What `main` writes for a failure: the outer message, then its causes.
std::string error_text(const std::string& outer, const std::vector<std::string>& causes = {}) {
    // With the outer text "set MAIL_JMAP" and the cause not_found this gives "Error: set
    // MAIL_JMAP", an empty line, "Caused by:", and the cause indented by four blanks. Without
    // causes the first line stands alone. Both forms end in one newline.
    std::string text = "Error: " + outer;
    if (!causes.empty()) text += "\n\nCaused by:";
    for (const auto& c : causes) text += "\n    " + c;
    return text + "\n";
}

std::string write_file(const std::string& name, const std::string& text) {
    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's files. Within one process a repeated name replaces the earlier file.
    const auto path = std::filesystem::path(::testing::TempDir()) /
                      ("startup-" + std::to_string(::getpid()) + "-" + name);
    // Binary mode keeps line ends such as "\r\n" as given. The stream is a temporary that closes
    // at the end of this statement, so the file is complete before a gateway is told its path.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

ProcessEnv with(ProcessEnv base, const ProcessEnv& changes,
                std::initializer_list<const char*> unset = {}) {
    // Changes are applied before removals, so a name in both lists ends up unset. The base is a
    // copy, which leaves the caller's environment as it was.
    for (const auto& [k, v] : changes) base[k] = v;
    for (const char* k : unset) base.erase(k);
    return base;
}

// The fixed lab mode; the JMAP URL need not answer, since start-up never
// contacts the mail server.
ProcessEnv fixed_lab(std::uint16_t port) {
    // Being static, the file is written on the first call and shared by later ones. It ends in a
    // line break, as a password file saved by an editor would.
    static const std::string password = write_file("password", "secret\r\n");
    return {{"MAIL_WEB_PORT", std::to_string(port)},
            {"MAIL_ALLOWED_TO", "*@example.test"},
            {"MAIL_JMAP", "http://127.0.0.1:1/jmap/session"},
            {"MAIL_FIXED_PILOT", "1"},
            {"MAIL_EMAIL", "user@example.test"},
            {"MAIL_PASSWORD_FILE", password}};
}

ProcessEnv lab(std::uint16_t port) {
    // Organization sign-in and a fixed mailbox exclude each other at start-up, so adding the
    // domain is not enough: the three mailbox settings have to go as well.
    return with(fixed_lab(port), {{"MAIL_ORG_DOMAIN", "example.test"}},
                {"MAIL_FIXED_PILOT", "MAIL_EMAIL", "MAIL_PASSWORD_FILE"});
}

ProcessEnv production(std::uint16_t port) {
    // The rule "*" is accepted here because a public origin is set, and the blanks around it show
    // that rules are trimmed. The issuer has the same HTTPS origin as the JMAP URL, which start-up
    // demands.
    return {{"MAIL_WEB_PORT", std::to_string(port)},
            {"MAIL_ALLOWED_TO", " * "},
            {"MAIL_JMAP", "https://mail.example.test/.well-known/jmap"},
            {"MAIL_PUBLIC_ORIGIN", "https://webmail.example.test"},
            {"MAIL_ORG_DOMAIN", "example.test"},
            {"MAIL_OAUTH_ISSUER", "https://mail.example.test/"},
            {"MAIL_OAUTH_CLIENT_ID", "webmail"}};
}

std::string dashboard(std::uint16_t port) {
    // The line is given without its newline, which the test of the whole standard output adds
    // itself.
    return "Mail dashboard: http://127.0.0.1:" + std::to_string(port);
}

// One request on a fresh connection, with exactly the headers given.
HttpAnswer http(std::uint16_t port, const std::string& method, const std::string& target,
                const Headers& headers) {
    // Host is not filled in, so a case can leave it out, repeat it or falsify it, which a normal
    // HTTP client would make difficult.
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    // A POST always carries the two-byte body "{}", matching the length of 2. Cases about the
    // boundary therefore never differ in their body.
    if (method == "POST") raw += "Content-Type: application/json\r\nContent-Length: 2\r\n";
    raw += "Connection: close\r\n\r\n";
    if (method == "POST") raw += "{}";
    return raw_exchange(port, raw);
}

bool has_security_headers(const HttpAnswer& a) {
    // The values are compared exactly, so a loosened content policy fails the tests and not just a
    // missing header.
    return a.header("cache-control") == "no-store" &&
           a.header("x-content-type-options") == "nosniff" &&
           a.header("referrer-policy") == "no-referrer" &&
           a.header("content-security-policy") ==
               "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
               "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'";
}

bool has_any_security_header(const HttpAnswer& a) {
    // True as soon as one of the four is present. It is no plain opposite of has_security_headers:
    // an answer with three of the four would make both differ from what a boundary refusal must
    // look like.
    return a.header("cache-control") || a.header("x-content-type-options") ||
           a.header("referrer-policy") || a.header("content-security-policy");
}

// The value of the page's <meta name="..." content="...">.
std::string meta(const std::string& page, const std::string& name) {
    const std::string start = "<meta name=\"" + name + "\" content=\"";
    const auto at = page.find(start);
    // The marker text stands for a missing tag. It is neither 32 hex digits nor one of the sign-in
    // modes, so the checks on the result fail and print it.
    if (at == std::string::npos) return "<missing>";
    const auto from = at + start.size();
    // The value runs from the character after the opening quote to the next quote. For
    // content="yes" the search starts at the y and the length comes out as 3.
    return page.substr(from, page.find('"', from) - from);
}

// Shifts the letters a to z by 32, so 'f' (102) becomes 'F' (70), and leaves digits alone. This
// turns a valid token into one that differs in case only.
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

bool lower_hex32(const std::string& s) {
    // The length is checked first because the character search alone would accept an empty string.
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A started gateway; the test fails when it does not print its line.
struct Serving {
    // Construction starts the gateway and then waits for its first line on standard output, so a
    // test that goes on after up() talks to a gateway that is listening. The environment must
    // contain MAIL_WEB_PORT, since at() throws without it. A leading plus sign in the port is
    // understood by stoul.
    explicit Serving(ProcessEnv env, const std::vector<std::string>& args = {})
        : port(static_cast<std::uint16_t>(std::stoul(env.at("MAIL_WEB_PORT")))),
          process(env, args),
          line(process.stdout_line()) {}
    // An optional without a value is unequal to any string, so a gateway that exited without
    // printing counts as not up.
    bool up() const { return line == dashboard(port); }
    // Meant for the message of a failed check: when start-up was refused, the reason stands on
    // standard error.
    std::string failure() {
        return "stdout: " + line.value_or("<none>") + "\nstderr: " + process.stderr_text();
    }

    // Members are initialized in the order of their declaration, and line reads from process.
    // Moving line above process would read from an object that does not exist yet.
    std::uint16_t port;
    GatewayProcess process;
    std::optional<std::string> line;
};

struct RefusalCase {
    std::string name;
    ProcessEnv env;
    std::string err;  // the whole standard error
};

void expect_refused(const RefusalCase& c) {
    // Runs the gateway to its end. The error text is compared as a whole, so a refusal may not be
    // preceded by an audit record or a warning, and the empty standard output shows that the
    // dashboard line was not printed.
    const auto run = run_gateway(c.env);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
}

}  // namespace

// Each refusal fixed in turn reveals the next one: the checks run in this order.
TEST(Startup, RefusalsComeInCheckOrder) {
    const auto port = free_port();
    // Four settings are wrong from the beginning and others are missing, so several refusals are
    // possible at once. Which one is reported first is what the test is about.
    ProcessEnv env{{"MAIL_WEB_PORT", "0"},
                   {"MAIL_MAX_ATTACHMENT_BYTES", "0"},
                   {"MAIL_PRIVATE_CA_FILE", "/nonexistent/ca.pem"},
                   {"MAIL_SESSION_MINUTES", "4"}};
    // err is what the environment built so far must produce. fix and unset are what then removes
    // this one fault.
    struct Step {
        std::string err;
        ProcessEnv fix;
        std::vector<const char*> unset = {};
    };
    const auto pilot = fixed_lab(port);
    // Later faults are present while earlier ones are reported, which is what proves the order.
    // MAIL_SESSION_MINUTES is 4 from the first run on, yet it is named last, and the unreadable CA
    // file is named only once MAIL_JMAP is set. A new start-up check needs a step at its place in
    // this list.
    const std::vector<Step> steps{
        {error_text("use a fixed nonzero web port"), {{"MAIL_WEB_PORT", std::to_string(port)}}},
        {error_text("set MAIL_ALLOWED_TO", {not_found}), {{"MAIL_ALLOWED_TO", "*@example.test"}}},
        {error_text(bad_limits), {}, {"MAIL_MAX_ATTACHMENT_BYTES"}},
        {error_text("set MAIL_JMAP", {not_found}), {{"MAIL_JMAP", pilot.at("MAIL_JMAP")}}},
        {error_text("read explicit organization CA certificate",
                    {"No such file or directory (os error 2)"}),
         {},
         {"MAIL_PRIVATE_CA_FILE"}},
        {error_text("set MAIL_ORG_DOMAIN, or explicitly opt in to MAIL_FIXED_PILOT=1"),
         {{"MAIL_FIXED_PILOT", "1"},
          {"MAIL_EMAIL", "user@example.test"},
          {"MAIL_PASSWORD_FILE", pilot.at("MAIL_PASSWORD_FILE")}}},
        {error_text("MAIL_SESSION_MINUTES must be between 5 and 480"),
         {},
         {"MAIL_SESSION_MINUTES"}},
    };
    for (const auto& step : steps) {
        // The expected text also serves as the name of the case. The repair comes after the run,
        // so it takes effect in the next step.
        expect_refused({step.err, env, step.err});
        for (const auto& [k, v] : step.fix) env[k] = v;
        for (const char* k : step.unset) env.erase(k);
    }
    // After the last repair the same environment must start. This shows that the list ends where
    // the refusals for these settings end.
    Serving gw(env);
    EXPECT_TRUE(gw.up()) << gw.failure();
}

TEST(Startup, RefusalsOfEachStep) {
    // The base starts as it is, so when a case changes one setting, that setting is the reason for
    // the refusal.
    const auto base = fixed_lab(free_port());
    const std::string not_pem = write_file("not-pem", "just text\n");
    // The markers are those of a certificate but the content is not base64. This gets past the
    // search for a certificate and fails in the parser, unlike not_pem, where none is found.
    const std::string broken_pem = write_file(
        "broken-pem", "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n");
    TestCa ca;
    // A server certificate is well formed but no CA, so it has to be refused as a trust anchor and
    // not as unreadable text.
    const std::string leaf = write_file("leaf", ca.server_cert_pem());
    const auto prod = production(free_port());

    const std::vector<RefusalCase> cases{
        // Port.
        {"port 65536", with(base, {{"MAIL_WEB_PORT", "65536"}}),
         error_text("number too large to fit in target type")},
        {"port blank before", with(base, {{"MAIL_WEB_PORT", " 8081"}}),
         error_text("invalid digit found in string")},
        {"port blank after", with(base, {{"MAIL_WEB_PORT", "8081 "}}),
         error_text("invalid digit found in string")},
        {"port minus", with(base, {{"MAIL_WEB_PORT", "-1"}}),
         error_text("invalid digit found in string")},
        {"port empty", with(base, {{"MAIL_WEB_PORT", ""}}),
         error_text("cannot parse integer from empty string")},
        // Recipient rules.
        {"rules not unicode", with(base, {{"MAIL_ALLOWED_TO", "a@example.test\xff"}}),
         error_text("set MAIL_ALLOWED_TO", {not_unicode})},
        {"rules only commas", with(base, {{"MAIL_ALLOWED_TO", " , ,,"}}), error_text(bad_rules)},
        {"star without public origin", with(base, {{"MAIL_ALLOWED_TO", "*"}}),
         error_text(bad_rules)},
        {"star beside a rule", with(prod, {{"MAIL_ALLOWED_TO", "*, a@example.test"}}),
         error_text(bad_rules)},
        {"star at nothing", with(base, {{"MAIL_ALLOWED_TO", "*@"}}), error_text(bad_rules)},
        {"at domain", with(base, {{"MAIL_ALLOWED_TO", "@example.test"}}), error_text(bad_rules)},
        {"second rule bad", with(base, {{"MAIL_ALLOWED_TO", "a@example.test, b@"}}),
         error_text(bad_rules)},
        // The empty public origin passes the rule check and fails in the gateway state.
        {"star with empty public origin",
         with(base, {{"MAIL_ALLOWED_TO", "*"}, {"MAIL_PUBLIC_ORIGIN", ""}}),
         error_text("mismatch")},
        // Attachment limits.
        {"count empty", with(base, {{"MAIL_MAX_ATTACHMENTS", ""}}),
         error_text("cannot parse integer from empty string")},
        {"count zero", with(base, {{"MAIL_MAX_ATTACHMENTS", "0"}}), error_text(bad_limits)},
        {"per-file beyond 64 bits",
         with(base, {{"MAIL_MAX_ATTACHMENT_BYTES", "18446744073709551616"}}),
         error_text("number too large to fit in target type")},
        {"per-file zero", with(base, {{"MAIL_MAX_ATTACHMENT_BYTES", "0"}}), error_text(bad_limits)},
        {"per-file above total",
         with(base,
              {{"MAIL_MAX_ATTACHMENT_BYTES", "11"}, {"MAIL_MAX_TOTAL_ATTACHMENT_BYTES", "10"}}),
         error_text(bad_limits)},
        {"total with letter", with(base, {{"MAIL_MAX_TOTAL_ATTACHMENT_BYTES", "10k"}}),
         error_text("invalid digit found in string")},
        // JMAP session URL.
        {"jmap not unicode", with(base, {{"MAIL_JMAP", "https://mail.example.test/\xff"}}),
         error_text("set MAIL_JMAP", {not_unicode})},
        {"jmap relative", with(base, {{"MAIL_JMAP", "mail.example.test/jmap"}}),
         error_text("mismatch")},
        {"http to a name", with(base, {{"MAIL_JMAP", "http://localhost:1/jmap/session"}}),
         error_text(https_only)},
        {"http to another address", with(base, {{"MAIL_JMAP", "http://127.0.0.2:1/"}}),
         error_text(https_only)},
        {"http to another address in octal", with(base, {{"MAIL_JMAP", "http://0177.0.0.02:1/"}}),
         error_text(https_only)},
        {"http to a five-part host", with(base, {{"MAIL_JMAP", "http://127.0.0.0.1:1/"}}),
         error_text(https_only)},
        {"http to ipv6 loopback", with(base, {{"MAIL_JMAP", "http://[::1]:1/"}}),
         error_text(https_only)},
        {"other scheme", with(base, {{"MAIL_JMAP", "ftp://127.0.0.1/"}}), error_text(https_only)},
        {"user name", with(base, {{"MAIL_JMAP", "https://user@mail.example.test/"}}),
         error_text(https_only)},
        {"user and password", with(base, {{"MAIL_JMAP", "https://user:pw@mail.example.test/"}}),
         error_text(https_only)},
        {"password only", with(base, {{"MAIL_JMAP", "https://:pw@mail.example.test/"}}),
         error_text(https_only)},
        // Organization CA.
        {"ca not pem", with(base, {{"MAIL_PRIVATE_CA_FILE", not_pem}}),
         error_text("parse organization CA certificate", {"no certificate found in PEM text"})},
        {"ca is a directory", with(base, {{"MAIL_PRIVATE_CA_FILE", "/"}}),
         error_text("read explicit organization CA certificate", {"Is a directory (os error 21)"})},
        {"ca leaf certificate", with(base, {{"MAIL_PRIVATE_CA_FILE", leaf}}),
         error_text("parse organization CA certificate",
                    {"certificate 1 cannot serve as a trust anchor (not a CA certificate)"})},
        // The gateway state (its own suite covers every message).
        {"debug in production", with(prod, {{"MAIL_DEBUG", ""}}),
         error_text("MAIL_DEBUG must not be set in production")},
        {"issuer on plain http jmap",
         with(prod, {{"MAIL_JMAP", "http://127.0.0.1:1/jmap/session"},
                     {"MAIL_OAUTH_ISSUER", "https://127.0.0.1:1/"}}),
         error_text("issuer must be the same HTTPS origin as JMAP")},
        {"bad domain", with(lab(free_port()), {{"MAIL_ORG_DOMAIN", "localhost"}}),
         error_text("invalid MAIL_ORG_DOMAIN")},
        {"fixed mailbox with a domain", with(base, {{"MAIL_ORG_DOMAIN", "example.test"}}),
         error_text("do not configure a fixed mailbox when organization sign-in is enabled")},
        {"pilot without email", with(base, {}, {"MAIL_EMAIL"}),
         error_text("set MAIL_EMAIL", {not_found})},
        {"password file missing", with(base, {{"MAIL_PASSWORD_FILE", "/nonexistent/pw"}}),
         error_text("No such file or directory (os error 2)")},
    };
    for (const auto& c : cases) expect_refused(c);

    // A malformed PEM section: the cause is the TLS library's own text.
    const auto run = run_gateway(with(base, {{"MAIL_PRIVATE_CA_FILE", broken_pem}}));
    EXPECT_EQ(run.status, 1);
    // The check stops at the start of the first cause, because the library's wording can change
    // with its version.
    EXPECT_TRUE(run.err.starts_with("Error: parse organization CA certificate\n\nCaused by:\n    "))
        << run.err;
}

TEST(Startup, AcceptedSettingsStart) {
    TestCa ca;
    struct Case {
        std::string name;
        ProcessEnv changes;
    };
    // These are the accepted neighbours of the refused settings. The hosts 127.1, 0x7f.0.0.1 and
    // 2130706433 (127 times 16777216, plus 1) are all 127.0.0.1. "+500" reads as 500, and equal
    // limits are allowed. The largest total is 2 to the power of 64 less 1: adding the mebibyte of
    // the body limit in 64 bits would wrap to 1048575, so the value tests the edge of that sum.
    const std::vector<Case> cases{
        {"limits 1 1 1",
         {{"MAIL_MAX_ATTACHMENTS", "1"},
          {"MAIL_MAX_ATTACHMENT_BYTES", "1"},
          {"MAIL_MAX_TOTAL_ATTACHMENT_BYTES", "1"}}},
        {"per-file equals total",
         {{"MAIL_MAX_ATTACHMENT_BYTES", "+500"}, {"MAIL_MAX_TOTAL_ATTACHMENT_BYTES", "500"}}},
        {"largest total", {{"MAIL_MAX_TOTAL_ATTACHMENT_BYTES", "18446744073709551615"}}},
        {"rules", {{"MAIL_ALLOWED_TO", " a@example.test ,*@Other.Example , "}}},
        {"upper-case scheme and host", {{"MAIL_JMAP", "HTTP://127.0.0.1:65535/JMAP"}}},
        {"https with query", {{"MAIL_JMAP", "https://Mail.Example.Test/.well-known/jmap?x#y"}}},
        {"loopback in short form", {{"MAIL_JMAP", "http://127.1:1/jmap/session"}}},
        {"loopback in hex", {{"MAIL_JMAP", "http://0x7f.0.0.1:1/jmap/session"}}},
        {"loopback as one number", {{"MAIL_JMAP", "http://2130706433:1/jmap/session"}}},
        {"loopback with final dot", {{"MAIL_JMAP", "http://127.0.0.1.:1/jmap/session"}}},
        {"organization CA", {{"MAIL_PRIVATE_CA_FILE", ca.ca_file().string()}}},
        {"mixed case option ignored", {}},
    };
    for (const auto& c : cases) {
        // Every case starts a real listener, so each gets its own port and cannot collide with the
        // one before it.
        auto env = fixed_lab(free_port());
        for (const auto& [k, v] : c.changes) env[k] = v;
        // The three arguments resemble --healthcheck but differ in case, dashes or an added value.
        // If one were taken for the option, the process would probe and exit instead of printing
        // its line.
        Serving gw(env, {"--HEALTHCHECK", "-healthcheck", "--healthcheck=1"});
        EXPECT_TRUE(gw.up()) << c.name << "\n" << gw.failure();
    }
}

// The JMAP session URL that the gateway state holds after start-up.
TEST(Startup, JmapUrlIsRewrittenOnlyAtTheWellKnownPath) {
    FakeMailServer mail;
    mail.start();
    const std::string local = "http://127.0.0.1:" + std::to_string(mail.port());
    // The path has to match exactly: a final slash or upper-case letters leave it as it is. In the
    // first pair the query and fragment survive the rewriting, and the host is put in lower case.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://Mail.Example.Test/.well-known/jmap?x=1#f",
         "https://mail.example.test/jmap/session?x=1#f"},
        {"https://mail.example.test/.well-known/jmap/",
         "https://mail.example.test/.well-known/jmap/"},
        {"https://mail.example.test/.well-known/JMAP",
         "https://mail.example.test/.well-known/JMAP"},
        {local + "/.well-known/jmap", local + "/jmap/session"},
    };
    for (const auto& [given, used] : cases) {
        auto env = GatewayHarness::fixed_lab_env(mail);
        // Replaces the fake server's own session URL. The hosts in these cases need not exist,
        // because start-up does not contact them.
        env["MAIL_JMAP"] = given;
        GatewayHarness gw(env);
        ASSERT_TRUE(gw.started()) << given << ": " << gw.error();
        EXPECT_EQ(gw.gateway().jmap_url.buffer(), used) << given;
    }
}

// MAIL_DEBUG is read again at each mail-server failure, from the environment
// that start-up was given (here a table), not from the process environment.
TEST(Startup, MailDebugAtEachFailureComesFromTheGivenEnvironment) {
    FakeMailServer mail;
    mail.start();
    mail.set_session_status(500);
    // With the variable gone from the process, a gateway that looked there would stay silent in
    // the "1" case, and the test would notice.
    unsetenv("MAIL_DEBUG");
    // "0" is a set variable too, so the second round shows that the value counts and not the mere
    // presence.
    for (const char* debug : {"1", "0"}) {
        auto env = GatewayHarness::fixed_lab_env(mail);
        env["MAIL_DEBUG"] = debug;
        GatewayHarness gw(env);
        ASSERT_TRUE(gw.started()) << gw.error();
        ::testing::internal::CaptureStderr();
        // Reading mail is what makes the gateway contact the mail server, whose session answer is
        // 500. The client sees a 502 in both rounds, as debugging changes only what goes to
        // standard error.
        const auto answer = gw.get("/api/mail");
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer.status, 502);
        // Two truth values are compared: the text must be there for "1" and must be absent for
        // "0".
        EXPECT_EQ(err.find("JMAP error: HTTP status server error (500") != std::string::npos,
                  std::string(debug) == "1")
            << debug << ": " << err;
    }
    // The serving environment is shared by the process, and the starts above set it to their own
    // tables. Later tests in this binary expect the real one.
    keldmarch_mail::set_serving_env(keldmarch_mail::process_env());
}

TEST(Startup, PortInUseIsTheSystemError) {
    // The test occupies a port itself. The address is zeroed, so bind receives port 0 and the
    // system picks a free one.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // On Linux a listening socket blocks a second bind to its address even when SO_REUSEADDR is
    // set, so the conflict does not depend on the gateway's socket options.
    ASSERT_EQ(::listen(fd, 1), 0);
    // getsockname reads the buffer size from len and fills in the port the system has chosen.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    // sin_port is in network byte order, so it is converted before it becomes text. The socket
    // stays open until the gateway has exited, otherwise the port would be free again.
    const auto run = run_gateway(fixed_lab(ntohs(addr.sin_port)));
    ::close(fd);
    EXPECT_EQ(run.status, 1);
    // Unlike the errors for files, this text carries no "(os error ...)" at its end.
    EXPECT_EQ(run.err, error_text("Address already in use"));
    EXPECT_EQ(run.out, "");
}

TEST(Startup, SuccessfulStartRecordsThenPrintsOneLine) {
    const auto port = free_port();
    // The plus sign is accepted in the port, and the dashboard line shows the number without it.
    Serving gw(with(fixed_lab(port), {{"MAIL_WEB_PORT", "+" + std::to_string(port)}}));
    ASSERT_TRUE(gw.up()) << gw.failure();
    // The record went to standard error before the line went to standard output.
    const std::string record = R"("detail":"listening on 127.0.0.1:)" + std::to_string(port) +
                               R"(","event":"gateway.startup","outcome":"ok")";
    // No waiting is needed, because Serving has already seen the line that follows the record.
    EXPECT_EQ(count_of(gw.process.stderr_text(), record), 1u) << gw.process.stderr_text();
    // One newline in all of standard error means that the record is the only thing written there.
    EXPECT_EQ(count_of(gw.process.stderr_text(), "\n"), 1u);

    EXPECT_EQ(http(port, "GET", "/healthz", {}).status, 204);
    // Read after a request was served, so it also shows that requests add nothing to standard
    // output.
    EXPECT_EQ(gw.process.stdout_text(), dashboard(port) + "\n");
    // A wait of zero only asks whether the process has ended. It must still be running.
    EXPECT_FALSE(gw.process.wait_exit(0ms));
}

TEST(Startup, Healthcheck) {
    const auto port = free_port();
    Serving gw(fixed_lab(port));
    ASSERT_TRUE(gw.up()) << gw.failure();
    // Only the port is read in this mode.
    const ProcessEnv just_port{{"MAIL_WEB_PORT", std::to_string(port)}};
    // The option is found behind other arguments and may be repeated.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--healthcheck"},
                                               {"--open", "x", "--healthcheck"},
                                               {"--healthcheck", "--healthcheck"}}) {
        // A normal start with this environment would be refused for want of MAIL_ALLOWED_TO, so
        // status 0 shows that the other settings are not looked at.
        const auto run = run_gateway(just_port, args);
        EXPECT_EQ(run.status, 0) << args.size();
        // Both outputs are joined, so one comparison shows that success prints nothing at all.
        EXPECT_EQ(run.out + run.err, "");
    }

    // The fake mail server takes the gateway's place here, because it can be told to answer
    // /healthz with statuses the real one does not give.
    FakeMailServer probe;
    probe.start();
    const ProcessEnv probe_port{{"MAIL_WEB_PORT", std::to_string(probe.port())}};
    for (auto [status, text] : std::vector<std::pair<int, std::string>>{
             {200, "200 OK"}, {503, "503 Service Unavailable"}, {404, "404 Not Found"}}) {
        // 200 is a failure like the others, although it is a success status in HTTP. The running
        // gateway answered 204 and passed. The body text must not show up in the error.
        probe.answer("/healthz", RawAnswer{status, "body is not read", "text/plain", {}});
        const auto run = run_gateway(probe_port, {"--healthcheck"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, error_text("healthcheck returned " + text));
        EXPECT_EQ(run.out, "");
    }
    const auto sent = probe.requests();
    // Three runs and three requests: the health check asks once and does not repeat a bad answer.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/healthz");
    EXPECT_EQ(sent[0].body, "");

    // Nothing listening, and port 0, which this mode does not refuse.
    for (const std::string& nothing : {std::to_string(free_port()), std::string("0")}) {
        const auto run = run_gateway({{"MAIL_WEB_PORT", nothing}}, {"--healthcheck"});
        EXPECT_EQ(run.status, 1);
        // Only the beginning is fixed, as the cause below it is the text of the connection error.
        // The URL shows the port as it was given, including 0.
        EXPECT_TRUE(run.err.starts_with("Error: error sending request for url (http://127.0.0.1:" +
                                        nothing + "/healthz)\n\nCaused by:\n    "))
            << run.err;
        EXPECT_EQ(run.out, "");
    }
    const auto bad = run_gateway({{"MAIL_WEB_PORT", "x"}}, {"--healthcheck"});
    EXPECT_EQ(bad.status, 1);
    // The message is the one a normal start gives for the same fault, but here it is reached
    // without any of the other settings.
    EXPECT_EQ(bad.err, error_text("invalid digit found in string"));
}

TEST(Startup, BoundaryInFixedLabMode) {
    const auto port = free_port();
    Serving gw(fixed_lab(port));
    ASSERT_TRUE(gw.up()) << gw.failure();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string origin = "http://" + host;
    // The gateway is a separate process, so the test takes the token from the page as a browser
    // does. The POST cases below all depend on it, hence the stop if it is malformed.
    const std::string csrf = meta(http(port, "GET", "/", {{"Host", host}}).body, "mail-csrf");
    ASSERT_TRUE(lower_hex32(csrf)) << csrf;
    const Headers post_ok{{"Host", host}, {"Origin", origin}, {"x-mail-csrf", csrf}};

    struct Case {
        std::string name, method, path;
        Headers headers;
        int status;  // 403: the boundary's refusal
    };
    // A status other than 403 means that the boundary let the request through: POST to "/" then
    // gets 405 because the route has no POST, and an unknown path gets 404. Probes are free from
    // the Host check, but a POST to one still needs Origin and token. Of two Host fields the first
    // counts. Each refused POST differs from post_ok in one field, so that field is the reason.
    const std::vector<Case> cases{
        {"page", "GET", "/", {{"Host", host}}, 200},
        {"no host", "GET", "/", {}, 403},
        {"host by name", "GET", "/", {{"Host", "localhost:" + std::to_string(port)}}, 403},
        {"host with trailing dot",
         "GET",
         "/",
         {{"Host", "127.0.0.1.:" + std::to_string(port)}},
         403},
        {"host of another port", "GET", "/app.css", {{"Host", "127.0.0.1:1"}}, 403},
        {"second host ignored", "GET", "/", {{"Host", host}, {"Host", "evil.test"}}, 200},
        {"liveness any host", "GET", "/healthz", {{"Host", "evil.test"}}, 204},
        {"liveness no host", "HEAD", "/healthz", {}, 204},
        {"readiness local", "GET", "/readyz", {{"Host", "evil.test"}}, 503},
        {"readiness head", "HEAD", "/readyz", {}, 503},
        {"post to probe passes",
         "POST",
         "/healthz",
         {{"Host", "evil.test"}, {"Origin", origin}, {"x-mail-csrf", csrf}},
         405},
        {"post to probe without origin", "POST", "/healthz", {{"x-mail-csrf", csrf}}, 403},
        {"post valid", "POST", "/", post_ok, 405},
        {"post no origin", "POST", "/", {{"Host", host}, {"x-mail-csrf", csrf}}, 403},
        {"post origin null",
         "POST",
         "/",
         {{"Host", host}, {"Origin", "null"}, {"x-mail-csrf", csrf}},
         403},
        {"post origin slash",
         "POST",
         "/",
         {{"Host", host}, {"Origin", origin + "/"}, {"x-mail-csrf", csrf}},
         403},
        {"post origin case",
         "POST",
         "/",
         {{"Host", host}, {"Origin", "HTTP://" + host}, {"x-mail-csrf", csrf}},
         403},
        {"post no token", "POST", "/", {{"Host", host}, {"Origin", origin}}, 403},
        {"post wrong token",
         "POST",
         "/",
         {{"Host", host}, {"Origin", origin}, {"x-mail-csrf", std::string(32, '0')}},
         403},
        {"post token in upper case",
         "POST",
         "/",
         {{"Host", host}, {"Origin", origin}, {"x-mail-csrf", upper(csrf)}},
         403},
        {"delete skips origin", "DELETE", "/", {{"Host", host}}, 405},
        {"no route", "GET", "/nope", {{"Host", host}}, 404},
        {"final solidus", "GET", "/api/mail/", {{"Host", host}}, 404},
        // Signed in as the fixed mailbox: gated paths pass to the routes.
        {"gated path signed in", "GET", "/api/session", {{"Host", host}}, 200},
        // (the handler's JSON reader refuses the empty body)
        {"gated post signed in", "POST", "/api/send", post_ok, 400},
    };
    // Counts the cases that the boundary must refuse, for comparison with the number of audit
    // records afterwards.
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        const auto a = http(port, c.method, c.path, c.headers);
        EXPECT_EQ(a.status, c.status) << c.name;
        if (c.status == 403) {
            ++refusals;
            EXPECT_EQ(a.body,
                      R"({"error":"Use the local dashboard. Refresh and retry if needed."})")
                << c.name;
            // A refusal at the boundary carries none of the four headers, while an answer from
            // behind it carries all of them. This tells a 403 of the boundary from one given
            // further in.
            EXPECT_FALSE(has_any_security_header(a)) << c.name;
            EXPECT_TRUE(a.all("set-cookie").empty()) << c.name;
        } else {
            EXPECT_TRUE(has_security_headers(a)) << c.name;
            EXPECT_TRUE(a.all("set-cookie").empty()) << c.name;
            if (c.status == 404 || c.status == 405) {
                EXPECT_EQ(a.body, "") << c.name;
            }
        }
        if (c.status == 405 && c.path == "/") {
            EXPECT_EQ(a.header("allow"), "GET, HEAD") << c.name;
        }
    }
    const std::string blocked =
        R"("detail":"host, origin, or CSRF mismatch","event":"http.boundary","outcome":"blocked")";
    // The records arrive through a pipe from another process and may lag behind the answers, so
    // the test waits for them.
    EXPECT_TRUE(gw.process.wait_for([&](const std::string&, const std::string& err) {
        // With "at least", a surplus record ends the wait too. The exact count that follows then
        // reports it.
        return count_of(err, blocked) >= refusals;
    }));
    EXPECT_EQ(count_of(gw.process.stderr_text(), blocked), refusals);

    // HEAD: the page's status and length, no body.
    const auto page = http(port, "GET", "/", {{"Host", host}});
    const auto head = http(port, "HEAD", "/", {{"Host", host}});
    EXPECT_EQ(head.status, 200);
    // The answer to HEAD has no body of its own to measure, so its length is compared with the
    // body of the GET.
    EXPECT_EQ(head.header("content-length"), std::to_string(page.body.size()));
    EXPECT_EQ(head.body, "");
    EXPECT_TRUE(has_security_headers(head));
}

TEST(Startup, SignInGateInLabSignInMode) {
    const auto port = free_port();
    Serving gw(lab(port));
    ASSERT_TRUE(gw.up()) << gw.failure();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string method, path;
        int status;
    };
    // The gate goes by the path and comes before the choice of a route: DELETE on /api/send gives
    // 401 and not 405. Everything that begins with "/api/attachments/" is gated, even with nothing
    // behind the slash, while "/api/attachments" without it is an unknown path. "/api/session/" is
    // no spelling of the gated path and gets 404.
    for (const auto& c : std::vector<Case>{{"GET", "/api/session", 401},
                                           {"HEAD", "/api/mail", 401},
                                           {"GET", "/api/attachments/e1/b1", 401},
                                           {"GET", "/api/attachments/", 401},
                                           {"DELETE", "/api/send", 401},
                                           {"GET", "/api/attachments", 404},
                                           {"GET", "/api/session/", 404},
                                           {"GET", "/readyz", 503}}) {
        const auto a = http(port, c.method, c.path, {{"Host", host}});
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
        EXPECT_TRUE(has_security_headers(a)) << c.path;
        // An answer to HEAD has no body, so the text is compared for the other methods only.
        if (c.status == 401 && c.method != "HEAD") {
            EXPECT_EQ(a.body, R"({"error":"Sign in to your organization."})");
        }
    }
    // A wrong Host is refused before the gate.
    EXPECT_EQ(http(port, "GET", "/api/session", {{"Host", "localhost"}}).status, 403);
}

TEST(Startup, PageInEachMode) {
    // The name holds all five characters that HTML needs escaped. It also contains the text of a
    // placeholder, to show that a value once inserted is not searched for placeholders again.
    const std::string name = R"(A&B <"x"> 'MAIL_CSRF_PLACEHOLDER')";
    const std::string escaped = "A&amp;B &lt;&quot;x&quot;&gt; &#39;MAIL_CSRF_PLACEHOLDER&#39;";
    struct Case {
        std::string mode;
        ProcessEnv env;
        std::string host, origin;
        int readiness;
    };
    // The ports are chosen before the list because the environment, the Host and the Origin of a
    // case must all name the same one.
    const auto p1 = free_port(), p2 = free_port(), p3 = free_port();
    const std::vector<Case> cases{
        {"no", fixed_lab(p1), "127.0.0.1:" + std::to_string(p1),
         "http://127.0.0.1:" + std::to_string(p1), 503},
        {"yes", lab(p2), "127.0.0.1:" + std::to_string(p2),
         "http://127.0.0.1:" + std::to_string(p2), 503},
        {"oauth", production(p3), "webmail.example.test", "https://webmail.example.test", 204},
    };
    for (const auto& c : cases) {
        // The blanks around the name are missing in the expected title, so the gateway has to trim
        // it.
        Serving gw(with(c.env, {{"MAIL_ORG_NAME", "  " + name + " "}}));
        ASSERT_TRUE(gw.up()) << c.mode << "\n" << gw.failure();
        const auto page = http(gw.port, "GET", "/", {{"Host", c.host}});
        ASSERT_EQ(page.status, 200) << c.mode;
        EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(meta(page.body, "mail-interactive"), c.mode);
        const std::string csrf = meta(page.body, "mail-csrf");
        EXPECT_TRUE(lower_hex32(csrf)) << c.mode << ": " << csrf;
        EXPECT_NE(page.body.find("<title>" + escaped + "</title>"), std::string::npos) << c.mode;
        EXPECT_NE(page.body.find("<strong>" + escaped + "</strong>"), std::string::npos) << c.mode;
        // The name stands in the title and in the heading, which gives 2. A placeholder left in
        // the template would raise the count, and a token inserted into the name would lower it.
        EXPECT_EQ(count_of(page.body, "_PLACEHOLDER"), 2u) << c.mode;  // only the name's own

        // The page's token is the one the boundary accepts from a browser without a session.
        const Headers post{{"Host", c.host}, {"Origin", c.origin}, {"x-mail-csrf", csrf}};
        // No route has this path, so 404 means that Host, Origin and token were accepted. A
        // refused token would give 403.
        EXPECT_EQ(http(gw.port, "POST", "/nope", post).status, 404) << c.mode;
        // Readiness is asked without a Host. Of the three modes, the production one is the only
        // one to answer 204.
        EXPECT_EQ(http(gw.port, "GET", "/readyz", {}).status, c.readiness) << c.mode;
        // Only the published host passes, also on the loopback listener.
        if (c.mode == "oauth") {
            EXPECT_EQ(
                http(gw.port, "GET", "/", {{"Host", "127.0.0.1:" + std::to_string(p3)}}).status,
                403);
        }
    }
}
