#pragma once
// The real gateway binary as a child process, for black-box tests of start-up.
//
// The child gets exactly the given environment (nothing of the test's own)
// and the given arguments. One thread drains its standard output and standard
// error into buffers as they arrive; whenever both have data, standard error
// is read first, so a record that the child wrote to standard error before a
// line on standard output is in the buffer by the time that line is.
//
//     GatewayProcess gw({{"MAIL_WEB_PORT", "8090"}, ...});
//     EXPECT_EQ(gw.stdout_line(), "Mail dashboard: http://127.0.0.1:8090");
//     EXPECT_NE(gw.stderr_text().find("\"gateway.startup\""), std::string::npos);
//
// The destructor kills the child (SIGKILL) if it still runs and reaps it.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keldmarch_test {

using ProcessEnv = std::map<std::string, std::string, std::less<>>;
using namespace std::chrono_literals;

class GatewayProcess {
  public:
    explicit GatewayProcess(const ProcessEnv& env, const std::vector<std::string>& args = {});
    ~GatewayProcess();
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    // The first line of standard output without its line feed; nothing when
    // the output ends without a line or the time runs out.
    std::optional<std::string> stdout_line(std::chrono::milliseconds timeout = 10s);

    // The exit status once the child has ended and both outputs are closed;
    // 128 + the signal number for a child ended by a signal; nothing when the
    // time runs out first.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);

    // Waits until `ready` holds for (standard output, standard error) or the
    // time runs out; gives the last verdict.
    bool wait_for(const std::function<bool(const std::string& out, const std::string& err)>& ready,
                  std::chrono::milliseconds timeout = 10s);

    std::string stdout_text() const;
    std::string stderr_text() const;
    pid_t pid() const { return pid_; }

  private:
    void drain(int out_fd, int err_fd);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::string out_, err_;
    bool out_closed_ = false, err_closed_ = false;
};

// Runs the binary to its end and collects what it wrote.
struct Finished {
    std::optional<int> status;  // nothing: it did not end in time (and was killed)
    std::string out, err;
};
Finished run_gateway(const ProcessEnv& env, const std::vector<std::string>& args = {},
                     std::chrono::milliseconds timeout = 10s);

// Occurrences of `needle` in `text`.
std::size_t count_of(const std::string& text, std::string_view needle);

}  // namespace keldmarch_test
