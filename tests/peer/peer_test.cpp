// The whole gateway against a real JMAP server: a private Cyrus IMAP instance
// (tests/peer/start) on two free 127.0.0.1 ports, seeded with the fixtures of
// tests/peer/fixtures, started once for this executable and stopped with
// --purge at the end. A guard process removes the instance when this process
// dies before it could do so itself. Needs root and the Cyrus packages; the
// tests are skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/compose_fixture.hpp"
#include "support/gateway_harness.hpp"
#include "support/run_task.hpp"

// POSIX leaves this declaration to the program. run() hands it to posix_spawn, so the scripts
// inherit the environment of the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using keldmarch_mail::Json;
using keldmarch_mail::JsonObject;
using keldmarch_test::EnvVars;
using keldmarch_test::GatewayHarness;
using keldmarch_test::HttpAnswer;

// Built from a compile-time path, so the tests do not depend on the directory they are run from.
const fs::path scripts = fs::path(KELDMARCH_SOURCE_DIR) / "tests" / "peer";
// SetUpTestSuite takes the presence of this file as the sign that Cyrus is installed.
const fs::path cyrus_master = "/usr/lib/cyrus/bin/master";
constexpr std::string_view user = "alice@example.test";
constexpr std::string_view password = "alice-pass";
// The account that the changing cases change, so that alice's stays as seeded.
constexpr std::string_view mover = "mover@example.test";
constexpr std::string_view mover_password = "mover-pass";
// Expected for a wrong password and for an unknown address alike, so the answer does not tell
// which of the two was wrong.
constexpr std::string_view sign_in_failed =
    R"({"error":"Sign-in failed. Check this workspace, address, and mailbox password."})";

// Runs a program (no shell) and gives its exit status and standard output;
// its standard error goes to ours, where start and seed explain failures.
struct RunResult {
    // Stays at -1 when the pipe or the program could not be started, and is -1 for a program ended
    // by a signal; a normal exit gives 0 to 255.
    int status = -1;
    std::string out;
};

// The first element must be a path to the program, since posix_spawn does not search PATH, and so
// the list must not be empty.
RunResult run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers refer to the strings of args, which outlive the spawn. The cast only satisfies
    // the signature; the new program gets its own copies.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the program. The duplicate made on standard output
    // below does not carry the flag, so that is the one writer the program keeps.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, and pid means something only
    // when the result is 0.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    RunResult result;
    char buf[4096];
    // Our own write end is closed by now; while it was open the read could not reach the end of
    // the output. Reading comes before waitpid because a program that fills the pipe would
    // otherwise block while we wait for it. The loop also lasts until any background process that
    // inherited this output has closed it.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        result.out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    // Without a child there is nothing to wait for, and the status stays at -1.
    if (spawned != 0) return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The answer holds only for the moment: the socket is closed again, and another process may take
// the port before Cyrus does. That is why SetUpTestSuite tries more than one pair.
bool bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A port P with P and P + 1 free: JMAP listens on P, IMAP on P + 1.
std::uint16_t free_port_pair() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::uint16_t port = keldmarch_test::free_port();
        // The bounds keep both ports unprivileged and within 16 bits. For P = 40000 the second
        // bind tries 40001; the highest P accepted is 65533.
        if (port > 1024 && port < 65534 && bindable(static_cast<std::uint16_t>(port + 1)))
            return port;
    }
    // Zero tells the caller that 100 candidates brought no pair.
    return 0;
}

// Strips the end only; blanks at the front stay.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// The base64 body of the fixture's PNG part, decoded.
std::string fixture_png() {
    std::ifstream in(scripts / "fixtures" / "inbox" / "attachment.eml");
    std::string line, encoded;
    bool inside = false;
    while (std::getline(in, line)) {
        // getline leaves the carriage return of a CRLF line in place. Without the trim, the blank
        // line that ends the part would not look empty.
        line = trimmed(line);
        // The body starts at the line with this prefix, which skips the part's headers, and ends
        // at the next empty line.
        if (line.starts_with("iVBOR")) inside = true;
        if (inside && line.empty()) break;
        if (inside) encoded += line;
    }
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // bits collects six bits per character and count says how many are still unwritten. Over four
    // characters count goes 6, 12 to 4, 10 to 2, 8 to 0, which writes three bytes. Older bits that
    // shift out at the top of bits have been written already.
    unsigned bits = 0;
    int count = 0;
    for (char c : encoded) {
        const auto at = alphabet.find(c);
        // Padding adds no bits, and the fewer than eight bits left at the end are dropped.
        if (at == std::string_view::npos) continue;  // '=' padding
        bits = (bits << 6) | static_cast<unsigned>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// Gives an empty string for a value that is missing or not a string, so a wrong answer shows up as
// a failed comparison and not as an exception.
std::string str(const Json& v) {
    if (const auto* s = v.if_string()) return std::string(*s);
    return {};
}

const Json& at(const Json& object, std::string_view key) {
    // The shared null lets lookups be chained through members that do not exist. The result
    // otherwise refers into the object passed in, so a reference kept for later needs an object
    // that outlives it.
    static const Json null_value;
    const auto* o = object.if_object();
    const auto* member = o ? o->if_contains(key) : nullptr;
    return member ? *member : null_value;
}

const keldmarch_mail::JsonArray& list(const Json& object, std::string_view key) {
    // Missing members and members that are no array read as an empty list. The lifetime rule of
    // at() holds here too.
    static const keldmarch_mail::JsonArray empty;
    const auto* a = at(object, key).if_array();
    return a ? *a : empty;
}

std::vector<std::string> subjects(const keldmarch_mail::JsonArray& messages) {
    // One entry per message, in the order of the page, with an empty string for a message without
    // a subject, so positions and sizes stay those of the input.
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(str(at(m, "subject")));
    return out;
}

std::vector<std::string> ids(const keldmarch_mail::JsonArray& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(str(at(m, "id")));
    return out;
}

bool has_keyword(const Json& message, std::string_view keyword) {
    const auto* k = at(message, "keywords").if_object();
    // Looks at the presence of the key alone, as JMAP lists a keyword only when it is set. A
    // message without a keywords object counts as having none.
    return k && k->contains(keyword);
}

// "name=value" of a Set-Cookie value.
std::string cookie_pair(const std::string& set_cookie) {
    // "sid=abc; Path=/" gives "sid=abc". Without a semicolon, find returns npos and the whole text
    // is kept.
    return set_cookie.substr(0, set_cookie.find(';'));
}

// The static members hold one Cyrus instance for the whole suite, while each case starts a gateway
// of its own. Cases share the mailboxes, so one that changes alice's must put them back: others
// count on her 36 Inbox messages.
class CyrusPeer : public ::testing::Test {
  protected:
    // Runs once, before the first case. A problem is kept as text in skip_reason_ or setup_error_
    // and the function returns; SetUp() then turns the text into a skip or a failure of each case.
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_reason_ = "the Cyrus peer must be started as root (CI runs as root)";
            return;
        }
        if (!fs::exists(cyrus_master)) {
            skip_reason_ = cyrus_master.string() +
                           " is missing: install cyrus-imapd cyrus-caldav sasl2-bin "
                           "(scripts/setup does)";
            return;
        }
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char base[] = "/tmp/keldmarch-peer-XXXXXX";
        if (!::mkdtemp(base)) {
            setup_error_ = "cannot create a temporary directory";
            return;
        }
        // mkdtemp creates the directory with mode 0700. The change below makes it 0711: other
        // users can pass through to a known path but cannot list the directory.
        base_ = base;
        // Cyrus runs as the user cyrus, which must reach the instance below.
        fs::permissions(base_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        dir_ = base_ / "cyrus";
        // The guard starts before Cyrus, so an instance that is only half started is cleaned up as
        // well. If the guard itself fails, nobody else would remove the directory, hence the
        // removal here.
        if (!start_guard()) {
            setup_error_ = "cannot start the process that stops the peer at the end";
            std::filesystem::remove_all(base_);
            return;
        }

        // A port can be taken between the check in bindable() and the moment Cyrus binds it, so a
        // failed start is tried again with a new pair, three times at most.
        for (int attempt = 0; attempt < 3 && session_url_.empty(); ++attempt) {
            const std::uint16_t port = free_port_pair();
            // Finding no pair uses up one of the three attempts.
            if (port == 0) continue;
            // After the directory and the JMAP port come the accounts to create, each as address
            // and password joined by a colon.
            auto started = run({(scripts / "start").string(), dir_.string(), std::to_string(port),
                                std::string(user) + ":" + std::string(password),
                                "bob@example.test:bob-pass", "carol@example.test:carol-pass",
                                std::string(mover) + ":" + std::string(mover_password)});
            // The script prints the JMAP session URL on its standard output. The line end has to
            // go, because the value is put into the gateway's environment as it is.
            if (started.status == 0) session_url_ = trimmed(started.out);
        }
        if (session_url_.empty()) {
            setup_error_ = "tests/peer/start failed (see its messages above)";
            return;
        }
        // Only these two accounts get the fixture messages. Bob and Carol start without them,
        // which the draft case relies on when it expects exactly one message at Carol's.
        for (const std::string& account : {std::string(user), std::string(mover)}) {
            if (run({(scripts / "seed").string(), dir_.string(), account}).status != 0) {
                setup_error_ = "tests/peer/seed failed (see its messages above)";
                return;
            }
        }
        // The fixed mode takes its password from a file named in the environment, so there is one
        // file for each of the two accounts used that way.
        for (const auto& [file, secret] :
             {std::pair{"password", password}, std::pair{"mover-password", mover_password}}) {
            const auto password_file = base_ / file;
            // The temporary stream is closed at the end of this statement, so the text is on file
            // before the mode changes and before a gateway reads it.
            std::ofstream(password_file) << secret << "\n";
            fs::permissions(password_file, fs::perms::owner_read | fs::perms::owner_write);
        }
    }

    // The order matters: the guard sits in a read until the pipe closes, so waiting for it first
    // would never end. The wait keeps this executable alive until the instance has been stopped
    // and removed.
    static void TearDownTestSuite() {
        // The guard stops and removes the instance once its pipe closes.
        if (guard_fd_ >= 0) ::close(guard_fd_);
        // Positive only when the guard was started, so a skipped suite waits for nothing.
        if (guard_pid_ > 0) {
            int status = 0;
            ::waitpid(guard_pid_, &status, 0);
        }
        guard_fd_ = -1;
        guard_pid_ = -1;
    }

    // A child in its own process group that waits for the end of a pipe
    // whose only writer is this process, then runs tests/peer/stop --purge
    // and removes the temporary directory. The pipe ends when the suite tears
    // down, and also when this process is killed or aborts.
    static bool start_guard() {
        int fds[2];
        // Close-on-exec matters here: if Cyrus or another program started later inherited the
        // write end, the pipe would stay open after this process died and the guard would not
        // wake.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        // The strings and the argument list are made before the fork, so the child has no memory
        // to allocate and only calls system functions.
        const std::string stop = (scripts / "stop").string();
        const std::string dir = dir_.string(), base = base_.string();
        // The shell receives the stop script as $0, the instance as $1 and the temporary directory
        // as $2. Passing them as arguments spares quoting the paths inside the command. The
        // semicolon lets the removal run even when the stop script fails.
        const char* argv[] = {
            "/bin/sh",    "-c",        "\"$0\" \"$1\" --purge >/dev/null; rm -rf -- \"$2\"",
            stop.c_str(), dir.c_str(), base.c_str(),
            nullptr};
        const pid_t pid = ::fork();
        // With a process group of its own, the child is not reached by an interrupt typed at the
        // terminal for the tests. It also closes its copy of the write end, as it would otherwise
        // hold open the very pipe it waits on.
        if (pid == 0) {
            ::setpgid(0, 0);
            ::close(fds[1]);
            char c;
            // Nothing is written to this pipe. Zero means that the last writer is gone, while an
            // interrupted read gives -1 and is repeated.
            while (::read(fds[0], &c, 1) != 0) {
            }
            ::execv("/bin/sh", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(fds[0]);
        // With no child, the write end must be closed here, since guard_fd_ is not set and
        // TearDownTestSuite would not know of it.
        if (pid < 0) {
            ::close(fds[1]);
            return false;
        }
        // Held open on purpose and not used for writing: closing it is the signal to the guard.
        guard_fd_ = fds[1];
        guard_pid_ = pid;
        return true;
    }

    void SetUp() override {
        // Both a skip and a fatal failure in SetUp() keep the body of the case from running, so
        // the cases can take a running server for granted.
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    }

    static EnvVars fixed_env() {
        // One mailbox is set in the environment and the gateway needs no sign-in. This is a
        // function and not a constant because session_url_ and base_ are known only after
        // SetUpTestSuite.
        return {{"MAIL_ALLOWED_TO", "*@example.test"},
                {"MAIL_JMAP", session_url_},
                {"MAIL_FIXED_PILOT", "1"},
                {"MAIL_EMAIL", std::string(user)},
                {"MAIL_PASSWORD_FILE", (base_ / "password").string()}};
    }

    // The fixed lab mode for the account that the changing cases use.
    static EnvVars mover_env() {
        return {{"MAIL_ALLOWED_TO", "*@example.test"},
                {"MAIL_JMAP", session_url_},
                {"MAIL_FIXED_PILOT", "1"},
                {"MAIL_EMAIL", std::string(mover)},
                {"MAIL_PASSWORD_FILE", (base_ / "mover-password").string()}};
    }

    static EnvVars lab_env() {
        // Names no mailbox and no password: each user signs in, which is how the draft case has
        // Bob and Carol on one gateway.
        return {{"MAIL_ALLOWED_TO", "*@example.test"},
                {"MAIL_JMAP", session_url_},
                {"MAIL_ORG_DOMAIN", "example.test"}};
    }

    // GET of a JSON answer that must be 200.
    static Json get_json(GatewayHarness& gw, const std::string& target,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
        auto answer = gw.get(target, std::move(headers));
        // A non-fatal check, as this function returns a value. The message is built only when the
        // check fails.
        EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
        // After a failure the caller gets null, which at() and list() read as empty, so the case
        // goes on to its own checks. Loops that poll through this function look at HasFailure() to
        // stop early.
        return answer.status == 200 ? answer.json() : Json{};
    }

    // One JMAP request straight to Cyrus as the fixed user (core, mail and
    // submission), for what the gateway cannot do itself yet; its answer.
    static Json cyrus_call(keldmarch_mail::JsonArray calls) {
        namespace km = keldmarch_mail;
        auto client = km::UpstreamClient::create({std::chrono::milliseconds(8000), std::nullopt});
        EXPECT_TRUE(client);
        if (!client) return {};
        // The App is put together by hand with the password and the session URL of the fixed user,
        // so the call passes by the gateway and its HTTP layer.
        const km::App app{km::Credential::password(km::SecretString(password)),
                          boost::urls::url(session_url_),
                          std::string(user),
                          {},
                          *client,
                          {}};
        // The coroutine uses its captures by reference. That holds because run_task returns only
        // when the coroutine is done, while the lambda and the locals still exist.
        auto answer = keldmarch_test::run_task([&]() -> km::Task<km::Result<Json>> {
            auto session = co_await app.session();
            if (!session) co_return std::unexpected(std::move(session.error()));
            co_return co_await session->call(Json(std::move(calls)), true);
        }());
        EXPECT_TRUE(answer) << answer.error().joined();
        return answer ? *answer : Json{};
    }

    // The Email object of the Inbox message with that subject.
    static Json message_with_subject(GatewayHarness& gw, const std::string& subject) {
        // A limit of 50 is above the 36 seeded messages, so one page holds the whole Inbox. Of
        // several messages with the same subject the newest is returned.
        const Json page = get_json(gw, "/api/mail?mailbox=inbox&limit=50");
        for (const auto& m : list(page, "messages"))
            if (str(at(m, "subject")) == subject) return m;
        // Records the failure and returns null; an id read from that is an empty string.
        ADD_FAILURE() << "no Inbox message with the subject " << subject;
        return {};
    }

    // Signs `address` in (lab sign-in mode) and gives the headers that its
    // later requests carry: the session cookie and the session's CSRF token.
    static std::vector<std::pair<std::string, std::string>> sign_in(GatewayHarness& gw,
                                                                    const std::string& address,
                                                                    const std::string& secret) {
        // The JSON text is joined by hand, so address and secret must contain no quote or
        // backslash.
        auto login = gw.post_json(
            "/api/login", R"({"email":")" + address + R"(","password":")" + secret + R"("})");
        EXPECT_EQ(login.status, 200) << login.body;
        // An empty list marks a failed sign-in, which is why callers check for exactly two
        // headers.
        if (login.all("set-cookie").empty()) return {};
        const std::string cookie = cookie_pair(login.all("set-cookie").front());
        // The token is not in the login answer, so it is fetched with the new cookie.
        const Json session = get_json(gw, "/api/session", {{"Cookie", cookie}});
        return {{"Cookie", cookie}, {"x-mail-csrf", str(at(session, "csrf"))}};
    }

    // Set when the machine cannot run the peer. At most one of this and setup_error_ is filled, as
    // SetUpTestSuite returns right after setting either.
    static inline std::string skip_reason_;
    static inline std::string setup_error_;
    static inline fs::path base_;
    static inline fs::path dir_;
    static inline std::string session_url_;
    // The only write end of the guard's pipe. A copy that outlived this process would keep the
    // guard waiting.
    static inline int guard_fd_ = -1;
    static inline pid_t guard_pid_ = -1;
};

TEST_F(CyrusPeer, FirstLoadCarriesInboxJunkAndSentWithSummaryAndIdentity) {
    GatewayHarness gw(fixed_env());
    ASSERT_TRUE(gw.started()) << gw.error();
    const Json answer = get_json(gw, "/api/mail");

    EXPECT_EQ(str(at(answer, "email")), user);
    // The request names no limit, so this is the default page size.
    EXPECT_EQ(at(answer, "limit"), Json(25));
    EXPECT_EQ(at(answer, "position"), Json(0));
    // The total counts the whole mailbox and not the page: 6 fixtures and 30 filler messages make
    // 36, of which the page holds 25.
    EXPECT_EQ(at(answer, "total"), Json(36));
    const auto& messages = list(answer, "messages");
    ASSERT_EQ(messages.size(), 25u);
    // Newest first: the fixtures of January 2026, then the December filler.
    EXPECT_EQ(subjects(messages)[0], "Prüfbericht Januar");
    EXPECT_EQ(subjects(messages)[1], "Re: Plan for the offsite");
    EXPECT_EQ(subjects(messages)[5], "Lunch on Thursday?");
    EXPECT_EQ(subjects(messages)[6], "Status update 30");
    // A first load gives the Inbox page under both names, and junk and sent beside it. Requests
    // that name a mailbox or a filter lack these extras, as later cases check.
    EXPECT_EQ(at(answer, "inbox"), at(answer, "messages"));
    EXPECT_EQ(subjects(list(answer, "junk")),
              (std::vector<std::string>{"Cheap watches and more", "You have WON a yacht!!!"}));
    EXPECT_EQ(subjects(list(answer, "sent")),
              (std::vector<std::string>{"Boathouse keys", "Re: Lunch on Thursday?"}));

    // A vector of tuples compares the order of the mailboxes along with their counts.
    std::vector<std::tuple<std::string, std::string, Json, Json>> summary;
    for (const auto& m : list(answer, "mailboxes"))
        summary.emplace_back(str(at(m, "name")), str(at(m, "role")), at(m, "total"),
                             at(m, "unread"));
    const std::vector<std::tuple<std::string, std::string, Json, Json>> expected{
        {"Inbox", "inbox", 36, 13},   {"Drafts", "drafts", 0, 0}, {"Sent", "sent", 2, 0},
        {"Archive", "archive", 0, 0}, {"Junk", "junk", 2, 2},     {"Trash", "trash", 0, 0}};
    EXPECT_EQ(summary, expected);
    // Inbox comes first in the list, which the folder case uses to learn the Inbox id.
    const auto& inbox = list(answer, "mailboxes").front();
    EXPECT_EQ(at(answer, "mailboxId"), at(inbox, "id"));
    EXPECT_EQ(at(inbox, "system"), Json(true));
    EXPECT_EQ(at(inbox, "parentId"), Json(nullptr));

    // Cyrus has exactly one identity per user, named "".
    EXPECT_EQ(
        keldmarch_mail::write_json(at(answer, "identities")),
        R"([{"email":"alice@example.test","id":"alice@example.test","name":"","primary":true}])");
}

TEST_F(CyrusPeer, FixedMailboxSessionStatusAndNoPasswordSignIn) {
    auto env = fixed_env();
    // Thirty minutes appear in the answer as 30 * 60 = 1800 seconds.
    env["MAIL_SESSION_MINUTES"] = "30";
    GatewayHarness gw(env);
    ASSERT_TRUE(gw.started()) << gw.error();
    auto status = gw.get("/api/session");
    ASSERT_EQ(status.status, 200) << status.body;
    // In the fixed mode the token is the gateway's own. A signed-in session has a different one,
    // as the sign-in case checks.
    EXPECT_EQ(status.body, R"({"authenticated":true,"csrf":")" + gw.gateway().gateway_csrf +
                               R"(","email":"alice@example.test","expiresInSecs":1800})");
    // The password is the right one, so the 404 shows that the sign-in route itself is closed in
    // this mode.
    auto login =
        gw.post_json("/api/login", R"({"email":"alice@example.test","password":"alice-pass"})");
    EXPECT_EQ(login.status, 404);
    EXPECT_EQ(login.body, R"({"error":"Sign-in is unavailable."})");
}

TEST_F(CyrusPeer, PagesThroughTheWholeInbox) {
    GatewayHarness gw(fixed_env());
    ASSERT_TRUE(gw.started()) << gw.error();
    // The whole list in one page is the reference for the small pages below.
    const auto whole = ids(list(get_json(gw, "/api/mail?mailbox=inbox&limit=50"), "messages"));
    ASSERT_EQ(whole.size(), 36u);
    // A set drops duplicates, so the same size means 36 different ids.
    EXPECT_EQ(std::set<std::string>(whole.begin(), whole.end()).size(), 36u);

    std::vector<std::string> paged;
    for (int position : {0, 10, 20, 30}) {
        const Json page =
            get_json(gw, "/api/mail?mailbox=inbox&limit=10&position=" + std::to_string(position));
        EXPECT_EQ(at(page, "position"), Json(position));
        EXPECT_EQ(at(page, "total"), Json(36)) << "at position " << position;
        EXPECT_EQ(at(page, "limit"), Json(10));
        EXPECT_TRUE(at(page, "inbox").is_null()) << "a named mailbox is no first load";
        const auto page_ids = ids(list(page, "messages"));
        // The last page starts at 30 and holds the remaining 36 - 30 = 6 messages.
        EXPECT_EQ(page_ids.size(), position == 30 ? 6u : 10u);
        paged.insert(paged.end(), page_ids.begin(), page_ids.end());
    }
    // Equality of the joined pages with the reference covers order, gaps and repeats at the page
    // borders in one comparison.
    EXPECT_EQ(paged, whole);

    // Past the end Cyrus clamps the position to the end of the result.
    const Json beyond = get_json(gw, "/api/mail?mailbox=inbox&limit=10&position=40");
    // A position past the end is no error: the page is empty and the total stays.
    EXPECT_TRUE(list(beyond, "messages").empty());
    EXPECT_EQ(at(beyond, "total"), Json(36));
}

TEST_F(CyrusPeer, FiltersNarrowTheInbox) {
    GatewayHarness gw(fixed_env());
    ASSERT_TRUE(gw.started()) << gw.error();
    struct Case {
        std::string filter;
        std::uint64_t total;
    };
    for (const auto& c :
         std::vector<Case>{{"unread", 13}, {"flagged", 1}, {"attachments", 1}, {"all", 36}}) {
        SCOPED_TRACE(c.filter);
        // No mailbox is named, so this also shows that the filter falls on the Inbox by default:
        // "all" finds its 36 messages.
        const Json answer = get_json(gw, "/api/mail?limit=50&filter=" + c.filter);
        EXPECT_EQ(at(answer, "total"), Json(c.total));
        const auto& messages = list(answer, "messages");
        // The limit is above every expected total, so the page must hold each match and its size
        // must equal the total.
        EXPECT_EQ(messages.size(), c.total);
        EXPECT_TRUE(at(answer, "junk").is_null()) << "a filter is no first load";
        // The total alone could be right by chance; each message is also checked for the property
        // that the filter stands for. "all" has no such property.
        for (const auto& m : messages) {
            if (c.filter == "unread") {
                EXPECT_FALSE(has_keyword(m, "$seen"));
            } else if (c.filter == "flagged") {
                EXPECT_TRUE(has_keyword(m, "$flagged"));
            } else if (c.filter == "attachments") {
                EXPECT_EQ(at(m, "hasAttachment"), Json(true));
            }
        }
        // The one flagged message and the one with an attachment are the same fixture.
        if (c.filter == "flagged" || c.filter == "attachments") {
            EXPECT_EQ(subjects(messages), std::vector<std::string>{"Prüfbericht Januar"});
        }
    }
}

TEST_F(CyrusPeer, SearchFindsTheHtmlNewsletter) {
    GatewayHarness gw(fixed_env());
    ASSERT_TRUE(gw.started()) << gw.error();
    // Cyrus's indexer sees freshly imported mail a little later; wait for it.
    Json answer;
    // Up to 100 tries with pauses of 100 ms, so about ten seconds plus the requests. A failed
    // request ends the loop at once through HasFailure().
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The encoded blanks around the word must not keep the search from matching.
        answer = get_json(gw, "/api/mail?mailbox=inbox&search=%20tallship%20");
        if (!list(answer, "messages").empty() || HasFailure()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto& messages = list(answer, "messages");
    // Fatal, because the code below takes the first message and reads it as an object.
    ASSERT_EQ(subjects(messages),
              std::vector<std::string>{"Harbour Weekly #42: tides & tallships"});
    EXPECT_EQ(at(answer, "total"), Json(1));

    // Cyrus lists the HTML part of an HTML-only message in "textBody" (as RFC
    // 8621 allows); it still arrives converted, with no markup, no link and
    // no tracking-pixel URL left anywhere in the message.
    const Json& news = messages.front();
    EXPECT_EQ(at(news, "htmlConverted"), Json(true));
    EXPECT_FALSE(news.as_object().contains("htmlBody"));
    const auto& text_body = list(news, "textBody");
    ASSERT_EQ(text_body.size(), 1u);
    // The HTML part is replaced by a part with a made-up id, and bodyValues holds the converted
    // text under that same id.
    EXPECT_EQ(keldmarch_mail::write_json(text_body[0]),
              R"({"partId":"_sanitized_html","type":"text/plain"})");
    const auto& values = at(news, "bodyValues").as_object();
    EXPECT_EQ(values.size(), 1u) << "no HTML part's value is left";
    const std::string text = str(at(at(news, "bodyValues"), "_sanitized_html").at("value"));
    EXPECT_TRUE(text.starts_with("Harbour Weekly \u2013 issue 42\n\nTides & tallships: what"))
        << text;
    EXPECT_NE(text.find("\u2022 Tide tables for January"), std::string::npos) << text;
    EXPECT_NE(text.find("\u2022 The tallship parade on Saturday \u2013 10:00"), std::string::npos)
        << text;
    // Cyrus cuts the preview of an HTML-only message from its markup; the
    // gateway remakes it from the converted text.
    EXPECT_TRUE(str(at(news, "preview")).starts_with("Harbour Weekly \u2013 issue 42 Tides & "))
        << at(news, "preview");
    // The search runs over the serialised message, so markup is found in whatever field it may
    // have been left.
    const std::string message = keldmarch_mail::write_json(news);
    // The trailing slash in "harbour.example.net/" separates a link from the sender's address,
    // which has the same host and is meant to stay.
    for (const char* markup : {"<p", "<a ", "<img", "href", "pixel.gif", "harbour.example.net/",
                               "&amp;", "&nbsp;", "<style", "color: #333"}) {
        EXPECT_EQ(message.find(markup), std::string::npos) << markup << " in " << message;
    }
}

TEST_F(CyrusPeer, DetailsGiveVerdictsHeadersAndTheThreadInOrder) {
    GatewayHarness gw(fixed_env());
    ASSERT_TRUE(gw.started()) << gw.error();
    const Json report = message_with_subject(gw, "Prüfbericht Januar");
    const Json details = get_json(gw, "/api/mail/details?id=" + str(at(report, "id")));
    EXPECT_EQ(at(details, "id"), at(report, "id"));
    EXPECT_EQ(at(details, "threadId"), at(report, "threadId"));
    const Json& security = at(details, "security");
    // SPF reads "fail" although the relay's header further down says "pass"; taking any header but
    // the first would change this result.
    EXPECT_EQ(keldmarch_mail::write_json(at(security, "verdicts")),
              R"({"dkim":"pass","dmarc":"none","spf":"fail"})");
    const auto& results = list(security, "authenticationResults");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(str(results[0]).starts_with("mx.example.test;")) << results[0];
    EXPECT_NE(str(results[0]).find("dkim=pass header.d=example.org"), std::string::npos);
    EXPECT_NE(str(results[0]).find("spf=fail smtp.mailfrom=example.org"), std::string::npos);
    // Verdicts come from the topmost header alone: the relay's results below it do not count.
    EXPECT_EQ(str(results[1]), "relay.example.net; spf=pass smtp.mailfrom=example.org");
    EXPECT_TRUE(list(security, "arcAuthenticationResults").empty());
    EXPECT_TRUE(list(security, "receivedSpf").empty());
    EXPECT_EQ(at(security, "dkimSignaturesCount"), Json(1));
    EXPECT_EQ(str(at(security, "returnPath")), "<reports@example.org>");
    // Fatal, since the next check indexes the first hop.
    ASSERT_EQ(list(security, "receivedHops").size(), 1u);
    EXPECT_TRUE(str(list(security, "receivedHops")[0]).starts_with("from mail.example.org"));
    EXPECT_EQ(subjects(list(details, "thread")), std::vector<std::string>{"Prüfbericht Januar"});

    // The middle message of the offsite thread: all three, oldest first.
    const Json middle = message_with_subject(gw, "Re: Plan for the offsite");
    const Json offsite = get_json(gw, "/api/mail/details?id=" + str(at(middle, "id")));
    const auto& thread = list(offsite, "thread");
    std::vector<std::string> message_ids;
    // The ids from the fixtures identify the messages independently of the ids that Cyrus gives
    // out on each run.
    for (const auto& m : thread) message_ids.push_back(str(list(m, "messageId").at(0)));
    EXPECT_EQ(message_ids,
              (std::vector<std::string>{"offsite-1@example.org", "offsite-2@example.test",
                                        "offsite-3@example.org"}));
    for (const auto& m : thread) EXPECT_EQ(at(m, "threadId"), at(offsite, "threadId"));
    const Json& offsite_verdicts = at(at(offsite, "security"), "verdicts");
    EXPECT_EQ(keldmarch_mail::write_json(offsite_verdicts),
              R"({"dkim":"none","dmarc":"none","spf":"none"})");

    // Reading the details leaves the message unread.
    const Json after = message_with_subject(gw, "Prüfbericht Januar");
    EXPECT_FALSE(has_keyword(after, "$seen"));

    auto unknown = gw.get("/api/mail/details?id=M000000000000000000000000");
    // An id that matches no message is answered as not found and not passed on as an upstream
    // error.
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"error":"Message not found."})");
}

TEST_F(CyrusPeer, AttachmentDownloadsByteForByte) {
    GatewayHarness gw(fixed_env());
    ASSERT_TRUE(gw.started()) << gw.error();
    const Json report = message_with_subject(gw, "Prüfbericht Januar");
    const auto& attachments = list(report, "attachments");
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(str(at(attachments[0], "name")), "Prüfbericht äö.png");
    const std::string email_id = str(at(report, "id"));
    const std::string blob_id = str(at(attachments[0], "blobId"));

    auto file = gw.get("/api/attachments/" + email_id + "/" + blob_id);
    ASSERT_EQ(file.status, 200) << file.body;
    const std::string png = fixture_png();
    // Checks the test's own decoder first. If the fixture could not be read, png would be empty,
    // and the comparison below would mean little.
    ASSERT_EQ(png.size(), 73u);
    EXPECT_EQ(file.body, png);
    EXPECT_EQ(file.header("content-type"), "image/png");
    // The plain filename replaces each non-ASCII letter with an underscore, so three letters give
    // three. The second form carries the real name in UTF-8, where "ü" is the two bytes %C3%BC and
    // a blank is %20.
    EXPECT_EQ(file.header("content-disposition"),
              "attachment; filename=\"Pr_fbericht __.png\"; "
              "filename*=UTF-8''Pr%C3%BCfbericht%20%C3%A4%C3%B6.png");

    // The blob must belong to the message named in the path.
    const Json plain = message_with_subject(gw, "Lunch on Thursday?");
    // Same blob and same user, but another message in the path: the owner of the file alone is not
    // enough to get it.
    auto elsewhere = gw.get("/api/attachments/" + str(at(plain, "id")) + "/" + blob_id);
    EXPECT_EQ(elsewhere.status, 404);
    EXPECT_EQ(elsewhere.body, R"({"error":"Attachment not found on this message."})");
}

TEST_F(CyrusPeer, LabSignInWithTheMailboxPassword) {
    GatewayHarness gw(lab_env());
    ASSERT_TRUE(gw.started()) << gw.error();
    EXPECT_EQ(gw.get("/api/mail").status, 401);

    auto wrong =
        gw.post_json("/api/login", R"({"email":"alice@example.test","password":"alice-pass "})");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, sign_in_failed);
    EXPECT_TRUE(wrong.all("set-cookie").empty());
    // An unknown address with a valid password of another account gets the same status and text as
    // the wrong password.
    auto stranger =
        gw.post_json("/api/login", R"({"email":"nobody@example.test","password":"alice-pass"})");
    EXPECT_EQ(stranger.status, 401);
    EXPECT_EQ(stranger.body, sign_in_failed);

    // The address as typed: blanks and capitals; Cyrus's account is lower case.
    auto login =
        gw.post_json("/api/login", R"({"email":"  Alice@Example.TEST ","password":"alice-pass"})");
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.body, R"({"signedIn":true})");
    ASSERT_FALSE(login.all("set-cookie").empty());
    const std::string cookie = cookie_pair(login.all("set-cookie").front());

    auto status = gw.get("/api/session", {{"Cookie", cookie}});
    ASSERT_EQ(status.status, 200) << status.body;
    const Json session = status.json();
    EXPECT_EQ(at(session, "authenticated"), Json(true));
    EXPECT_EQ(str(at(session, "email")), user);
    const std::string csrf = str(at(session, "csrf"));
    EXPECT_EQ(csrf.empty(), false);
    // Each signed-in session has a token of its own, apart from the one the gateway gives to
    // callers without a session.
    EXPECT_NE(csrf, gw.gateway().gateway_csrf);
    const auto* expires = at(session, "expiresInSecs").if_int64();
    ASSERT_TRUE(expires);
    // A range and not a fixed number, because time passes between sign-in and this request. The
    // upper bound is eight hours: 8 * 3600 = 28800.
    EXPECT_GT(*expires, 0);
    EXPECT_LE(*expires, 28800);

    // The session's App reads the mailbox with the typed password.
    const Json mail = get_json(gw, "/api/mail?mailbox=inbox", {{"Cookie", cookie}});
    EXPECT_EQ(str(at(mail, "email")), user);
    EXPECT_EQ(str(at(mail, "csrf")), csrf);
    EXPECT_EQ(at(mail, "total"), Json(36));

    auto out = gw.post_json("/api/logout", "{}", {{"Cookie", cookie}, {"x-mail-csrf", csrf}});
    ASSERT_EQ(out.status, 200) << out.body;
    // After the session is gone the answer carries the gateway's token again.
    EXPECT_EQ(out.body, R"({"csrf":")" + gw.gateway().gateway_csrf + R"(","signedOut":true})");
    ASSERT_FALSE(out.all("set-cookie").empty());
    // Max-Age=0 tells the browser to drop the cookie.
    EXPECT_NE(out.all("set-cookie").back().find("Max-Age=0"), std::string::npos);
    // The old cookie is sent once more on purpose. The refusal shows that the session has ended on
    // the server and not just in the browser.
    EXPECT_EQ(gw.get("/api/session", {{"Cookie", cookie}}).status, 401);
    EXPECT_EQ(gw.get("/api/mail", {{"Cookie", cookie}}).status, 401);
}

TEST_F(CyrusPeer, SuggestionsComeFromTheCorrespondentsOfRecentMail) {
    GatewayHarness gw(fixed_env());
    ASSERT_TRUE(gw.started()) << gw.error();
    // Cyrus offers neither principals nor contact cards: recent mail alone,
    // newest first (the fixtures of January 2026, then the December filler).
    const Json all = get_json(gw, "/api/directory");
    EXPECT_EQ(at(all, "directoryEnabled"), Json(false));
    EXPECT_EQ(keldmarch_mail::write_json(at(all, "sources")), R"(["recent"])");
    std::vector<std::string> found;
    for (const auto& e : list(all, "entries")) {
        EXPECT_EQ(str(at(e, "source")), "recent");
        // Address and name are joined with a blank, so the last three entries expected below end
        // in one: these correspondents have no name.
        found.push_back(str(at(e, "email")) + " " + str(at(e, "name")));
    }
    EXPECT_EQ(found,
              (std::vector<std::string>{
                  "reports@example.org Test Reports", "alice@example.test Alice Example",
                  "bob@example.test Bob Example", "dan@example.org Dan Okafor",
                  "news@harbour.example.net Harbour Weekly", "carol@example.org Carol Jensen",
                  "deals@pills.example.com Pharma Deals", "winner@lottery.example.com Prize Desk",
                  "grace@example.com ", "frank@example.net ", "erin@example.org "}));

    // A search goes to Cyrus's index (which may lag behind the seed a
    // little) and is matched here by name or address, in any ASCII case.
    Json jensen;
    // The same wait for the indexer as in the search case, about ten seconds at most.
    for (int attempt = 0; attempt < 100; ++attempt) {
        jensen = get_json(gw, "/api/directory?q=%20jENSEN%20");
        if (!list(jensen, "entries").empty() || HasFailure()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(keldmarch_mail::write_json(at(jensen, "entries")),
              R"([{"email":"carol@example.org","name":"Carol Jensen","source":"recent"}])");
}

TEST_F(CyrusPeer, ASubmittedMessageAppearsWithItsState) {
    namespace km = keldmarch_mail;
    // Sent straight through Cyrus: a draft to bob and its submission with an
    // envelope, as the gateway's own sending will do.
    const Json drafts = cyrus_call(km::JsonArray{km::JsonArray{
        "Mailbox/query",
        km::JsonObject{{"accountId", user}, {"filter", km::JsonObject{{"role", "drafts"}}}}, "d"}});
    // Each JMAP response is an array of method name, arguments and call id, so index 1 holds the
    // arguments.
    const auto& drafts_ids = list(at(drafts, "methodResponses").at(0).at(1), "ids");
    ASSERT_EQ(drafts_ids.size(), 1u) << drafts;
    const std::string subject = "Delivery check from the peer";
    // Both calls travel in one request. The "#d" in the submission stands for the id of the email
    // created under the key "d" in the first call, so the order of the two calls must stay.
    const Json sent = cyrus_call(km::JsonArray{
        km::JsonArray{
            "Email/set",
            km::JsonObject{
                {"accountId", user},
                {"create",
                 km::JsonObject{
                     {"d",
                      km::JsonObject{
                          {"mailboxIds", km::JsonObject{{str(drafts_ids[0]), true}}},
                          {"keywords", km::JsonObject{{"$draft", true}}},
                          {"from", km::JsonArray{km::JsonObject{{"email", user}}}},
                          {"to", km::JsonArray{km::JsonObject{{"email", "bob@example.test"}}}},
                          {"subject", subject},
                          {"textBody",
                           km::JsonArray{km::JsonObject{{"partId", "1"}, {"type", "text/plain"}}}},
                          {"bodyValues",
                           km::JsonObject{{"1", km::JsonObject{{"value", "hi"}}}}}}}}}},
            "c"},
        km::JsonArray{
            "EmailSubmission/set",
            km::JsonObject{
                {"accountId", user},
                {"create",
                 km::JsonObject{
                     {"s",
                      km::JsonObject{
                          {"emailId", "#d"},
                          {"identityId", user},
                          {"envelope",
                           km::JsonObject{{"mailFrom", km::JsonObject{{"email", user}}},
                                          {"rcptTo", km::JsonArray{km::JsonObject{
                                                         {"email", "bob@example.test"}}}}}}}}}}},
            "s"}});
    const auto& responses = list(sent, "methodResponses");
    ASSERT_EQ(responses.size(), 2u) << sent;
    // A refused creation leaves "created" without the key. The lookups then end in an empty
    // string, and the check below prints the whole answer.
    const std::string email_id = str(at(at(at(responses[0].at(1), "created"), "d"), "id"));
    const std::string submission_id = str(at(at(at(responses[1].at(1), "created"), "s"), "id"));
    ASSERT_FALSE(email_id.empty()) << sent;
    ASSERT_FALSE(submission_id.empty()) << sent;

    GatewayHarness gw(fixed_env());
    ASSERT_TRUE(gw.started()) << gw.error();
    // The filter picks the new submission out by its message, whatever else the account has sent.
    const Json one = get_json(gw, "/api/submissions?limit=5&email_id=" + email_id);
    EXPECT_EQ(at(one, "supported"), Json(true));
    const auto& rows = list(one, "submissions");
    ASSERT_EQ(rows.size(), 1u) << one;
    const Json& row = rows[0];
    EXPECT_EQ(str(at(row, "id")), submission_id);
    EXPECT_EQ(str(at(row, "emailId")), email_id);
    EXPECT_EQ(str(at(row, "subject")), subject);
    EXPECT_EQ(str(at(row, "mailFrom")), user);
    // The submission can no longer be recalled.
    EXPECT_EQ(str(at(row, "undoStatus")), "final");
    EXPECT_FALSE(str(at(row, "sendAt")).empty()) << row;
    // Cyrus gives the message a Message-ID of its own.
    EXPECT_FALSE(str(at(row, "messageId")).empty()) << row;
    // Cyrus reports no delivery status: the recipients come from the envelope.
    EXPECT_EQ(str(at(row, "overall")), "queued");
    EXPECT_EQ(
        keldmarch_mail::write_json(at(row, "recipients")),
        R"([{"delivered":"unknown","displayed":"unknown","email":"bob@example.test","smtpReply":"","state":"queued"}])");

    // Without a filter it is the newest of the user's submissions.
    const Json every = get_json(gw, "/api/submissions");
    ASSERT_FALSE(list(every, "submissions").empty()) << every;
    // The first row must be the one just made, which checks the newest-first order.
    EXPECT_EQ(str(at(list(every, "submissions")[0], "id")), submission_id);

    // The draft goes again, so that the mailbox counts of the other cases hold.
    cyrus_call(km::JsonArray{km::JsonArray{
        "Email/set", km::JsonObject{{"accountId", user}, {"destroy", km::JsonArray{email_id}}},
        "x"}});
}

// Bob saves a draft, replaces it with a version that carries a file, and
// sends it to Carol: the message is in Carol's Inbox and in Bob's Sent, and no
// draft is left. (Alice's seeded mailboxes stay as they are.)
TEST_F(CyrusPeer, DraftSavedReplacedAndSentToAnotherUser) {
    GatewayHarness gw(lab_env());
    ASSERT_TRUE(gw.started()) << gw.error();
    const auto bob = sign_in(gw, "bob@example.test", "bob-pass");
    // Stops here if the sign-in failed; without cookie and token the later answers would say
    // nothing about drafts.
    ASSERT_EQ(bob.size(), 2u);
    const std::string subject = "Peer draft to Carol";

    auto first = gw.post_json(
        "/api/drafts",
        R"({"to":"carol@example.test","subject":")" + subject + R"(","text":"first version"})",
        bob);
    ASSERT_EQ(first.status, 200) << first.body;
    // There was no earlier version, so none can have been left behind.
    EXPECT_EQ(at(first.json(), "previousDraftRetained"), Json(false));
    const std::string first_id = str(at(first.json(), "id"));

    // A copy, because the multipart content type belongs to this one request and bob is used again
    // for the JSON ones.
    auto form_headers = bob;
    form_headers.emplace_back("Content-Type", keldmarch_test::Form::content_type());
    // The draft_id names the version to replace.
    const auto form = keldmarch_test::Form()
                          .text("draft_id", first_id)
                          .text("to", "carol@example.test")
                          .text("subject", subject)
                          .text("text", "second version, with the agenda")
                          .file("agenda.txt", "1. Boats\n2. Keys\n", "text/plain");
    auto second = gw.request("POST", "/api/drafts/attachments", form_headers, form.body());
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(at(second.json(), "previousDraftRetained"), Json(false));
    const std::string second_id = str(at(second.json(), "id"));
    // The body of a JMAP email cannot be changed in place, so a new version is a new message with
    // a new id, and the old one has to be destroyed.
    EXPECT_NE(second_id, first_id);

    // One draft is left, the second version, with its file.
    const Json drafts = get_json(gw, "/api/mail?mailbox=drafts", bob);
    // Comparing the whole list also catches a first version that was not removed.
    ASSERT_EQ(ids(list(drafts, "messages")), std::vector<std::string>{second_id});
    const auto& attachments = list(list(drafts, "messages").front(), "attachments");
    ASSERT_EQ(attachments.size(), 1u);
    // The blob id lets the send request below keep the file without uploading it again.
    const std::string blob = str(at(attachments[0], "blobId"));

    auto sent =
        gw.post_json("/api/send",
                     R"({"draft_id":")" + second_id + R"(","to":"carol@example.test","subject":")" +
                         subject + R"(","text":"final version","keep_blobs":[{"blob_id":")" + blob +
                         R"(","name":"agenda.txt"}]})",
                     bob);
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(at(sent.json(), "queued"), Json(true));
    EXPECT_EQ(at(sent.json(), "previousDraftRetained"), Json(false));
    const std::string sent_id = str(at(sent.json(), "emailId"));

    const Json drafts_after = get_json(gw, "/api/mail?mailbox=drafts", bob);
    EXPECT_TRUE(list(drafts_after, "messages").empty());
    const Json sent_page = get_json(gw, "/api/mail?mailbox=sent", bob);
    const auto& in_sent = list(sent_page, "messages");
    // The message in Sent has the id that the send answer gave, so a client can find it again.
    ASSERT_EQ(ids(in_sent), std::vector<std::string>{sent_id});
    // A sent message must have lost the draft mark and counts as read.
    EXPECT_FALSE(has_keyword(in_sent.front(), "$draft"));
    EXPECT_TRUE(has_keyword(in_sent.front(), "$seen"));

    // The relay delivers to Carol over LMTP; give it a moment.
    const auto carol = sign_in(gw, "carol@example.test", "carol-pass");
    ASSERT_EQ(carol.size(), 2u);
    keldmarch_mail::JsonArray inbox;
    // Up to 50 tries of 100 ms, so about five seconds for the delivery; a failed request ends the
    // wait.
    for (int attempt = 0; attempt < 50 && inbox.empty() && !HasFailure(); ++attempt) {
        const Json page = get_json(gw, "/api/mail?mailbox=inbox", carol);
        // This copies the list, because page is gone at the end of each round.
        inbox = list(page, "messages");
        if (inbox.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(subjects(inbox), std::vector<std::string>{subject});
    const Json& received = inbox.front();
    EXPECT_EQ(str(at(list(received, "from").at(0), "email")), "bob@example.test");
    EXPECT_EQ(at(received, "hasAttachment"), Json(true));
    EXPECT_EQ(str(at(list(received, "attachments").at(0), "name")), "agenda.txt");
    // The text is that of the send request, not the one saved in the second draft.
    EXPECT_NE(str(at(received, "preview")).find("final version"), std::string::npos);
}

// --- changing mail, in the mover account ------------------------------------------

// A POST whose answer must be 200.
Json post_ok(GatewayHarness& gw, const std::string& path, const std::string& body) {
    // These helpers are free functions and cannot reach the protected get_json() of the fixture,
    // so they check the status themselves.
    auto answer = gw.post_json(path, body);
    EXPECT_EQ(answer.status, 200) << path << " " << body << ": " << answer.body;
    return answer.status == 200 ? answer.json() : Json{};
}

// The messages of a mailbox (an id or a role name), at most 50.
keldmarch_mail::JsonArray messages_in(GatewayHarness& gw, const std::string& mailbox) {
    auto answer = gw.get("/api/mail?limit=50&mailbox=" + mailbox);
    EXPECT_EQ(answer.status, 200) << mailbox << ": " << answer.body;
    if (answer.status != 200) return {};
    // The parsed answer is a temporary that lives until the end of this statement; returning by
    // value copies the array out in time.
    return at(answer.json(), "messages").as_array();
}

// The mailbox list of the folder page.
keldmarch_mail::JsonArray mailbox_list(GatewayHarness& gw) {
    // Only the mailbox list is wanted, so the page of messages that comes with it is kept small.
    auto answer = gw.get("/api/mail?mailbox=inbox&limit=5");
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return {};
    return at(answer.json(), "mailboxes").as_array();
}

// The pointer refers into the array passed in. Callers keep that array in a variable and do not
// use the pointer after assigning a new list to it.
const Json* find_id(const keldmarch_mail::JsonArray& list, const std::string& id) {
    for (const auto& item : list)
        if (str(at(item, "id")) == id) return &item;
    return nullptr;
}

// The ids of the Inbox messages with these subjects, in that order.
std::vector<std::string> inbox_ids(GatewayHarness& gw, const std::vector<std::string>& wanted) {
    const auto inbox = messages_in(gw, "inbox");
    std::vector<std::string> out;
    for (const auto& subject : wanted) {
        for (const auto& m : inbox)
            if (str(at(m, "subject")) == subject) out.push_back(str(at(m, "id")));
    }
    // Both a missing subject and one that occurs twice change the count, so a match in size means
    // one message per subject. The check is not fatal, and callers assert the size again.
    EXPECT_EQ(out.size(), wanted.size());
    return out;
}

// Two ids a and b become ["a","b"], and an empty list becomes []. The ids go in unescaped.
std::string quoted(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "\"" : ",\"") + id + "\"";
    return "[" + out + "]";
}

TEST_F(CyrusPeer, FoldersAreCreatedRenamedMovedAndDeletedWithTheirMessages) {
    GatewayHarness gw(mover_env());
    ASSERT_TRUE(gw.started()) << gw.error();
    const auto boxes = mailbox_list(gw);
    ASSERT_FALSE(boxes.empty());
    const std::string inbox = str(at(boxes.front(), "id"));
    // Other filler messages than those of the action case, so neither case depends on whether the
    // other has run.
    const auto moved = inbox_ids(gw, {"Status update 01", "Status update 02", "Status update 03"});
    ASSERT_EQ(moved.size(), 3u);

    // A folder at the top level, one under it, and one under the Inbox named by its role.
    const Json top = post_ok(gw, "/api/folders", R"({"name":"  Peer Projects "})");
    const std::string projects = str(at(top, "id"));
    // The blanks around the name in the request are gone in the answer.
    EXPECT_EQ(str(at(top, "name")), "Peer Projects");
    EXPECT_TRUE(at(top, "parentId").is_null());
    const Json sub =
        post_ok(gw, "/api/folders", R"({"name":"Reports","parent_id":")" + projects + R"("})");
    const std::string reports = str(at(sub, "id"));
    const Json under_inbox =
        post_ok(gw, "/api/folders", R"({"name":"Peer Inbox child","parent_id":"inbox"})");
    EXPECT_EQ(str(at(under_inbox, "parentId")), inbox);
    auto list = mailbox_list(gw);
    // Fatal, because the lines below dereference what find_id() returns.
    ASSERT_TRUE(find_id(list, projects) && find_id(list, reports));
    EXPECT_TRUE(at(*find_id(list, projects), "parentId").is_null());
    EXPECT_EQ(str(at(*find_id(list, reports), "parentId")), projects);
    EXPECT_EQ(str(at(*find_id(list, str(at(under_inbox, "id"))), "parentId")), inbox);

    // Refusals: a move inside itself, a system folder, a folder with a subfolder.
    auto inside =
        gw.post_json("/api/folders/update",
                     R"({"id":")" + projects + R"(","name":"P","parent_id":")" + reports + R"("})");
    // Reports lies inside Peer Projects, so this move would make a loop cut off from the top
    // level.
    EXPECT_EQ(inside.status, 400);
    EXPECT_EQ(inside.body, R"({"error":"Cannot move a folder inside itself."})");
    auto system = gw.post_json("/api/folders/update", R"({"id":")" + inbox + R"(","name":"Box"})");
    EXPECT_EQ(system.status, 403);
    // Reports is still below it here, which refuses the deletion whatever messages the folder
    // holds. The subfolder is moved away further down so that the later deletion is judged by
    // messages alone.
    auto parent = gw.post_json("/api/folders/delete", R"({"id":")" + projects + R"("})");
    EXPECT_EQ(parent.status, 400);
    EXPECT_EQ(parent.body, R"({"error":"Delete or move subfolders before deleting this folder."})");

    // Rename and move the subfolder under the Inbox, rename the top folder in place.
    post_ok(
        gw, "/api/folders/update",
        R"({"id":")" + reports + R"(","name":"Annual reports","parent_id":")" + inbox + R"("})");
    // No parent is given here, which leaves the folder's place alone and changes the name only.
    post_ok(gw, "/api/folders/update", R"({"id":")" + projects + R"(","name":"Peer Work"})");
    list = mailbox_list(gw);
    EXPECT_EQ(str(at(*find_id(list, reports), "name")), "Annual reports");
    EXPECT_EQ(str(at(*find_id(list, reports), "parentId")), inbox);
    EXPECT_EQ(str(at(*find_id(list, projects), "name")), "Peer Work");

    // Messages moved in; the delete needs the move to the Trash.
    EXPECT_EQ(post_ok(gw, "/api/mail/action",
                      R"({"ids":)" + quoted(moved) + R"(,"action":"move","target":")" + projects +
                          R"("})"),
              Json(JsonObject{{"updated", 3}}));
    EXPECT_EQ(ids(messages_in(gw, projects)).size(), 3u);
    auto full = gw.post_json("/api/folders/delete", R"({"id":")" + projects + R"("})");
    // A folder with messages is not deleted without a word: the refusal is a conflict, and
    // evacuate_to_trash in the next request gives the consent.
    EXPECT_EQ(full.status, 409);
    EXPECT_EQ(
        full.body,
        R"({"error":"Folder contains messages. Move messages to Trash or empty the folder first."})");
    const Json deleted = post_ok(gw, "/api/folders/delete",
                                 R"({"id":")" + projects + R"(","evacuate_to_trash":true})");
    EXPECT_EQ(deleted, Json(JsonObject{{"deleted", true}, {"id", projects}}));
    list = mailbox_list(gw);
    EXPECT_EQ(find_id(list, projects), nullptr);
    const auto trash = messages_in(gw, "trash");
    // The deleted folder must not take its messages along. Each is looked up by its old id, so it
    // was moved and not copied.
    for (const auto& id : moved) {
        const Json* m = find_id(trash, id);
        ASSERT_NE(m, nullptr) << id << " is not in the Trash";
        // Exactly one mailbox: the message is in the Trash alone and no longer tied to the deleted
        // folder.
        EXPECT_EQ(at(*m, "mailboxIds").as_object().size(), 1u);
    }
    // Empty folders go without more ado.
    post_ok(gw, "/api/folders/delete", R"({"id":")" + reports + R"("})");
    post_ok(gw, "/api/folders/delete", R"({"id":")" + str(at(under_inbox, "id")) + R"("})");
    // As many mailboxes as at the start, so the three created folders are gone again.
    EXPECT_EQ(mailbox_list(gw).size(), boxes.size());
}

TEST_F(CyrusPeer, EveryMessageActionReadBackThroughTheGateway) {
    GatewayHarness gw(mover_env());
    ASSERT_TRUE(gw.started()) << gw.error();
    const auto picked = inbox_ids(gw, {"Status update 10", "Status update 11", "Status update 12"});
    ASSERT_EQ(picked.size(), 3u);
    // x, y and z run through different chains of actions, so a later step depends on where an
    // earlier one left its message.
    const std::string x = picked[0], y = picked[1], z = picked[2];
    const auto act = [&](const std::string& body) { return post_ok(gw, "/api/mail/action", body); };
    const auto updated = [](int n) { return Json(JsonObject{{"updated", n}}); };
    // The message as the mailbox's page shows it (null when it is not there).
    const auto in = [&](const std::string& mailbox, const std::string& id) {
        // The list is local, so the message is returned by value and not as the pointer from
        // find_id().
        const auto list = messages_in(gw, mailbox);
        const Json* m = find_id(list, id);
        return m ? *m : Json();
    };

    EXPECT_EQ(act(R"({"ids":[")" + x + R"("],"action":"read"})"), updated(1));
    EXPECT_TRUE(has_keyword(in("inbox", x), "$seen"));
    EXPECT_EQ(act(R"({"ids":[")" + x + R"(",")" + y + R"("],"action":"unread","source":"inbox"})"),
              updated(2));
    EXPECT_FALSE(has_keyword(in("inbox", x), "$seen"));
    EXPECT_FALSE(has_keyword(in("inbox", y), "$seen"));
    // The id of y is sent twice and the answer says 3: the count follows the ids given, not the
    // different messages changed.
    EXPECT_EQ(act(R"({"ids":[")" + x + R"(",")" + y + R"(",")" + y + R"("],"action":"flag"})"),
              updated(3));
    EXPECT_TRUE(has_keyword(in("inbox", y), "$flagged"));
    EXPECT_EQ(act(R"({"ids":[")" + y + R"("],"action":"unflag"})"), updated(1));
    EXPECT_FALSE(has_keyword(in("inbox", y), "$flagged"));
    // Removing the flag from y must leave the one on x.
    EXPECT_TRUE(has_keyword(in("inbox", x), "$flagged"));

    EXPECT_EQ(act(R"({"ids":[")" + x + R"("],"action":"archive"})"), updated(1));
    EXPECT_TRUE(in("inbox", x).is_null());
    EXPECT_FALSE(in("archive", x).is_null());
    // The source says where the message is now; restoring puts it back into the Inbox and takes it
    // out of the Archive.
    EXPECT_EQ(act(R"({"ids":[")" + x + R"("],"action":"restore","source":"archive"})"), updated(1));
    EXPECT_FALSE(in("inbox", x).is_null());
    EXPECT_TRUE(in("archive", x).is_null());

    EXPECT_EQ(act(R"({"ids":[")" + y + R"("],"action":"junk"})"), updated(1));
    const Json junked = in("junk", y);
    // The two keywords exclude each other: marking as junk sets one and leaves the other unset,
    // and the way back does the reverse.
    EXPECT_TRUE(has_keyword(junked, "$junk"));
    EXPECT_FALSE(has_keyword(junked, "$notjunk"));
    EXPECT_EQ(act(R"({"ids":[")" + y + R"("],"action":"notJunk","source":"junk"})"), updated(1));
    const Json cleared = in("inbox", y);
    EXPECT_FALSE(has_keyword(cleared, "$junk"));
    EXPECT_TRUE(has_keyword(cleared, "$notjunk"));

    EXPECT_EQ(act(R"({"ids":[")" + z + R"("],"action":"move","target":"archive"})"), updated(1));
    EXPECT_FALSE(in("archive", z).is_null());
    // Source and target are the same mailbox, so there is nothing to move and the count is 0
    // instead of an error.
    EXPECT_EQ(
        act(R"({"ids":[")" + z + R"("],"action":"move","source":"archive","target":"archive"})"),
        updated(0));
    // z leaves the Archive here and x the Inbox in the next step, so both lie in the Trash for the
    // deletion below.
    EXPECT_EQ(act(R"({"ids":[")" + z + R"("],"action":"trash","source":"archive"})"), updated(1));
    EXPECT_EQ(act(R"({"ids":[")" + x + R"("],"action":"trash"})"), updated(1));
    EXPECT_FALSE(in("trash", x).is_null());
    EXPECT_FALSE(in("trash", z).is_null());

    // Permanent deletion: only from the Trash, only of what is there.
    auto from_inbox =
        gw.post_json("/api/mail/action", R"({"ids":[")" + y + R"("],"action":"destroy"})");
    // No source is given, and the message is in the Inbox, so the request is refused.
    EXPECT_EQ(from_inbox.status, 400);
    EXPECT_EQ(from_inbox.body,
              R"({"error":"Permanent deletion is only permitted from Trash or Drafts."})");
    auto not_there =
        gw.post_json("/api/mail/action", R"({"ids":[")" + x + R"(",")" + y +
                                             R"("],"action":"destroy","source":"trash"})");
    // One id in the list is not in the Trash, and the whole request fails. x would have qualified
    // but is still there, so nothing is destroyed in part.
    EXPECT_EQ(not_there.status, 403);
    EXPECT_FALSE(in("trash", x).is_null());
    EXPECT_EQ(act(R"({"ids":[")" + x + R"(",")" + z + R"("],"action":"destroy","source":"trash"})"),
              Json(JsonObject{{"destroyed", true}, {"updated", 2}}));
    EXPECT_TRUE(in("trash", x).is_null());
    // The details are looked up by id without a mailbox, so the 404 shows that z no longer exists,
    // not merely that it left the Trash.
    EXPECT_EQ(gw.get("/api/mail/details?id=" + z).status, 404);
    // y was named in both refused requests and must have come through them unharmed.
    EXPECT_FALSE(in("inbox", y).is_null());
}

}  // namespace
