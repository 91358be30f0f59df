#include "startup/open_browser.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace keldmarch_mail {

void open_in_browser(const std::string& url) {
    // Double fork: the intermediate child exits at once and is reaped here;
    // the grandchild (xdg-open) is adopted by init, so it never lingers as a
    // zombie of ours. Only async-signal-safe calls run after fork.
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        if (::fork() == 0) {
            const char* argv[] = {"xdg-open", url.c_str(), nullptr};
            ::execvp(argv[0], const_cast<char* const*>(argv));
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace keldmarch_mail
