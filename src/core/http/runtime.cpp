#include "core/http/runtime.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace keldmarch_mail {
namespace {

namespace asio = boost::asio;

// An event loop whose pending handlers can be destroyed before the loop
// itself: coroutines of one loop may own sockets of another, so every loop is
// shut down before any is destroyed.
class Loop : public asio::io_context {
  public:
    Loop() : asio::io_context(1) {}
    void shut_down() { shutdown(); }
};

void report(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
        std::fputs("task failed: unknown exception\n", stderr);
    }
}

}  // namespace

struct Runtime::Impl {
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    std::atomic<unsigned> next{0};
    std::mutex mutex;
    std::condition_variable stopped_cv;
    bool stopped = false;

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        stopped_cv.notify_all();
        for (auto& loop : loops) loop->stop();
    }

    ~Impl() {
        stop();
        for (auto& thread : threads)
            if (thread.joinable()) thread.join();
        guards.clear();
        for (auto& loop : loops) loop->shut_down();
        loops.clear();
    }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::~Runtime() = default;

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    auto impl = std::make_unique<Impl>();
    try {
        for (unsigned i = 0; i < threads; ++i) {
            impl->loops.push_back(std::make_unique<Loop>());
            impl->guards.push_back(asio::make_work_guard(*impl->loops.back()));
        }
        for (unsigned i = 0; i < threads; ++i)
            impl->threads.emplace_back([loop = impl->loops[i].get()] { loop->run(); });
    } catch (const std::exception& e) {
        return std::unexpected(Error(e.what()).context("Failed building the Runtime"));
    }
    return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

unsigned Runtime::size() const {
    return static_cast<unsigned>(impl_->loops.size());
}

Executor Runtime::executor() {
    const unsigned index = impl_->next.fetch_add(1, std::memory_order_relaxed) % size();
    return executor(index);
}

Executor Runtime::executor(unsigned index) const {
    return impl_->loops.at(index)->get_executor();
}

void Runtime::spawn(Task<void> task) {
    asio::co_spawn(executor(), std::move(task), report);
}

void Runtime::wait_for(Task<void> task) {
    std::promise<void> done;
    auto finished = done.get_future();
    asio::co_spawn(executor(0), std::move(task), [&done](std::exception_ptr failure) {
        if (failure)
            done.set_exception(failure);
        else
            done.set_value();
    });
    finished.get();
}

void Runtime::run() {
    std::unique_lock lock(impl_->mutex);
    impl_->stopped_cv.wait(lock, [&] { return impl_->stopped; });
}

void Runtime::stop() {
    impl_->stop();
}

}  // namespace keldmarch_mail
