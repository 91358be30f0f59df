/*
 * Runs work on a pool of low-priority threads that share one io_context, while the awaiting
 * coroutine stays suspended. The pool is a function-local static, so the first call builds it, and
 * only once even when several loops call together.
 */
#include "core/http/background.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "core/http/runtime.hpp"

namespace keldmarch_mail {
namespace {

namespace asio = boost::asio;

// Nice 19: a loop that wakes takes the processor from a background thread
// at once.
constexpr int background_nice = 19;

// The guard keeps run() from returning while the queue is empty. The context is declared first
// because the guard and the threads use it.
class Background {
  public:
    explicit Background(unsigned threads) : guard_(context_.get_executor()) {
        threads_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] {
                // Linux gives each thread a nice value of its own.
                (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)),
                                  background_nice);
                context_.run();
            });
        }
    }
    ~Background() {
        guard_.reset();
        // Queued work that has not started is dropped, but a callable already running is finished
        // before its thread can be joined.
        context_.stop();
        for (auto& thread : threads_) thread.join();
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    asio::io_context::executor_type executor() { return context_.get_executor(); }

  private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

Background& background() {
    static Background pool(usable_processors());
    return pool;
}

// The reference stays valid because the caller's coroutine frame owns `work` and is suspended
// until this ends.
Task<void> run(std::function<void()>& work) {
    work();
    co_return;
}

}  // namespace

Task<void> in_background(std::function<void()> work) {
    co_await asio::co_spawn(background().executor(), run(work), asio::use_awaitable);
}

}  // namespace keldmarch_mail
