/*
 * Runs the gateway binary with its two output streams on pipes, which one reader thread empties
 * while the test thread waits for what it needs. The reader changes the buffers and closed flags
 * under `lock_` and then signals `changed_`; the waiting methods check their conditions under the
 * same lock, and the end of output can end a wait as well as the text can. The exit status is
 * fetched once and kept, which also tells the destructor whether the child still has to be killed
 * and reaped.
 */
#include "support/gateway_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/secret_registry.hpp"

namespace keldmarch_test {
namespace {

// Reads what `fd` holds now into `into`; false once the pipe is closed.
bool read_available(int fd, std::string& into) {
    char buf[8192];
    // Needs a non-blocking descriptor: the loop ends when the pipe is empty and `read` reports
    // EAGAIN, where a blocking one would hold up the other stream.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // Any other error counts as closed, so the reader does not keep polling a broken pipe.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Appends the child's whole output to "<KELDMARCH_SECRETS_FILE>.output", in
// one write, for scripts/secret-scan.
void keep_output(const std::string& out, const std::string& err) {
    const char* secrets = std::getenv("KELDMARCH_SECRETS_FILE");
    if (!secrets || !*secrets) return;
    const std::string path = std::string(secrets) + ".output";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = out + "\n" + err + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace

GatewayProcess::GatewayProcess(const ProcessEnv& env, const std::vector<std::string>& args) {
    if (const auto file = env.find("MAIL_PASSWORD_FILE"); file != env.end())
        note_secret_file(SecretKind::password, file->second);
    if (const auto file = env.find("MAIL_OAUTH_SECRET_FILE"); file != env.end())
        note_secret_file(SecretKind::client_secret, file->second);
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of spawned programs; a stray copy of a write
    // end would hold off the end of output.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    std::vector<std::string> argv_text{KELDMARCH_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into `argv_text`, so it must be complete before this loop and unchanged
    // until the spawn. The same holds for `env_text`.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made as descriptors 1 and 2 do not carry close-on-exec, so they stay open in the
    // new program.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends are closed whether or not the spawn worked; with one left open, the
    // reader would never see the end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // `posix_spawn` returns the error number itself, hence `rc` and not `errno` in the message.
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        pid_ = -1;
        throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
    }
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    // The thread takes over both read ends, and `drain` closes them.
    reader_ = std::thread([this, o = out[0], e = err[0]] { drain(o, e); });
}

GatewayProcess::~GatewayProcess() {
    // A set `status_` means that the child was already reaped, and its process id may by now
    // belong to another process.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // After the join nothing else changes the buffers, so they are read without the lock.
    if (reader_.joinable()) reader_.join();
    keep_output(out_, err_);
}

void GatewayProcess::drain(int out_fd, int err_fd) {
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        // `poll` skips negative descriptors. A closed pipe left in the set would report its
        // hang-up at once each time and keep the loop spinning.
        pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        // Standard output first into a scratch buffer, then standard error:
        // whatever the child wrote to standard error before the output just
        // read is in its pipe by now, and is published first.
        std::string out, err;
        if (out_open) out_open = read_available(out_fd, out);
        if (err_open) err_open = read_available(err_fd, err);
        std::lock_guard guard(lock_);
        err_ += err;
        out_ += out;
        out_closed_ = !out_open;
        err_closed_ = !err_open;
        changed_.notify_all();
    }
    ::close(out_fd);
    ::close(err_fd);
    // Also reached when `poll` fails, so waiting callers wake up instead of sitting out their
    // timeouts.
    std::lock_guard guard(lock_);
    out_closed_ = err_closed_ = true;
    changed_.notify_all();
}

std::optional<std::string> GatewayProcess::stdout_line(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout,
                      [&] { return out_.find('\n') != std::string::npos || out_closed_; });
    // Nothing is consumed: after "a\nb\n" each call gives "a".
    const auto end = out_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    return out_.substr(0, end);
}

std::optional<int> GatewayProcess::wait_exit(std::chrono::milliseconds timeout) {
    // A reaped child cannot be waited for again, so later calls answer from here.
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock guard(lock_);
        // Both phases share one deadline: if the pipes take 9 of 10 seconds to close, 1 is left
        // for the exit.
        if (!changed_.wait_until(guard, deadline, [&] { return out_closed_ && err_closed_; }))
            return std::nullopt;
    }
    // Both outputs are closed, so the child has ended or is about to.
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (got < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

bool GatewayProcess::wait_for(
    const std::function<bool(const std::string& out, const std::string& err)>& ready,
    std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    // The wait also ends when both outputs are closed, so `ready` is asked again for the verdict.
    // It runs with `lock_` held and must not call `stdout_text()` or `stderr_text()`, which take
    // the same lock.
    return changed_.wait_for(guard, timeout, [&] {
        return ready(out_, err_) || (out_closed_ && err_closed_);
    }) && ready(out_, err_);
}

std::string GatewayProcess::stdout_text() const {
    std::lock_guard guard(lock_);
    return out_;
}

std::string GatewayProcess::stderr_text() const {
    std::lock_guard guard(lock_);
    return err_;
}

Finished run_gateway(const ProcessEnv& env, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout) {
    GatewayProcess process(env, args);
    Finished finished;
    // If the time runs out, the texts below hold what had arrived so far, and the destructor kills
    // the child on return.
    finished.status = process.wait_exit(timeout);
    finished.out = process.stdout_text();
    finished.err = process.stderr_text();
    return finished;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    // Counts without overlap: "aa" occurs twice in "aaaa", at 0 and 2. `needle` must not be empty,
    // since the search moves on by its length.
    for (auto at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

}  // namespace keldmarch_test
