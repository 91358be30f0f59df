#pragma once
// The worker threads of the process: one event loop per thread, each run by
// its own thread, so that a connection and every coroutine it starts stay on
// one thread without locks or strands. Work spreads over the loops by handing
// each new connection (and each `spawn`) to the next loop in turn.
//
//     auto runtime = Runtime::create();                      // one loop per usable processor
//     Result<void> ended = (*runtime)->block_on(startup());  // waits on this thread
//
// Work that completes on another thread posts its completion to the executor
// of the awaiting coroutine (`co_await boost::asio::this_coro::executor`); the
// upstream client drives its transfers on the awaiting coroutine's own loop,
// and `all_of` (parallel.hpp) spreads the steps of one request over the loops.
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.hpp"
#include "core/task.hpp"

namespace keldmarch_mail {

using Executor = boost::asio::any_io_executor;

// The number of processors the calling thread may run on: the CPUs in its
// affinity mask (so a process started under `taskset -c 0-3` counts 4), or
// std::thread::hardware_concurrency when the mask cannot be read; at least 1.
[[nodiscard]] unsigned usable_processors();

class Runtime {
  public:
    // Starts `threads` loops with a thread each; 0 means one per usable
    // processor (`usable_processors`). Fails with "Failed building the Runtime" over the cause when
    // a thread cannot be started.
    [[nodiscard]] static Result<std::unique_ptr<Runtime>> create(unsigned threads = 0);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops every loop, joins the threads and destroys every coroutine still
    // waiting. Objects bound to the loops (a bound HttpServer) must be gone
    // before.
    ~Runtime();

    [[nodiscard]] unsigned size() const;
    // The executor of the next loop in turn.
    [[nodiscard]] Executor executor();
    // The executor of loop `index` (0 <= index < size()).
    [[nodiscard]] Executor executor(unsigned index) const;

    // Called on a worker thread: the executor of the loop `offset` places
    // after the caller's own in the caller's runtime (offset 0 is its own
    // loop). Elsewhere (a thread of no runtime): nullopt.
    [[nodiscard]] static std::optional<Executor> worker_executor(unsigned offset);

    // Starts `task` on the next loop without waiting for it. An exception that
    // leaves it is reported on standard error in one line.
    void spawn(Task<void> task);

    // Runs `task` on loop 0 and blocks the calling thread until it ends; gives
    // its value or rethrows its exception. Never call it from a worker thread.
    template <class T>
    T block_on(Task<T> task) {
        if constexpr (std::is_void_v<T>) {
            wait_for(std::move(task));
        } else {
            std::optional<T> out;
            wait_for(store(std::move(task), out));
            return std::move(*out);
        }
    }

  private:
    struct Impl;
    explicit Runtime(std::unique_ptr<Impl> impl);

    template <class T>
    static Task<void> store(Task<T> task, std::optional<T>& out) {
        out.emplace(co_await std::move(task));
    }
    void wait_for(Task<void> task);

    std::unique_ptr<Impl> impl_;
};

}  // namespace keldmarch_mail
