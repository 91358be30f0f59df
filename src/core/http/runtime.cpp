#include "core/http/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>
#include <future>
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

// The runtime and loop index of the calling thread, when it is a worker.
struct WorkerPlace {
    const Runtime* runtime = nullptr;
    unsigned index = 0;
};
thread_local WorkerPlace this_worker;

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

unsigned usable_processors() {
    // The mask is sized for up to 4096 CPUs; a larger machine (or a failing
    // call) falls back to the count of online processors.
    constexpr int max_cpus = 4096;
    cpu_set_t* mask = CPU_ALLOC(max_cpus);
    if (mask) {
        const std::size_t size = CPU_ALLOC_SIZE(max_cpus);
        CPU_ZERO_S(size, mask);
        const int count = sched_getaffinity(0, size, mask) == 0 ? CPU_COUNT_S(size, mask) : 0;
        CPU_FREE(mask);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

struct Runtime::Impl {
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    std::atomic<unsigned> next{0};

    ~Impl() {
        for (auto& loop : loops) loop->stop();
        for (auto& thread : threads)
            if (thread.joinable()) thread.join();
        guards.clear();
        for (auto& loop : loops) loop->shut_down();
        loops.clear();
    }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    // The threads learn their place before they run any work.
    for (unsigned i = 0; i < impl_->loops.size(); ++i)
        asio::post(*impl_->loops[i], [this, i] { this_worker = {this, i}; });
}
Runtime::~Runtime() = default;

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned threads) {
    if (threads == 0) threads = usable_processors();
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

std::optional<Executor> Runtime::worker_executor(unsigned offset) {
    if (!this_worker.runtime) return std::nullopt;
    const Runtime& runtime = *this_worker.runtime;
    return runtime.executor((this_worker.index + offset) % runtime.size());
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

}  // namespace keldmarch_mail
