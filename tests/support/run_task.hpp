#pragma once
// Runs a coroutine to completion on an io_context, for tests:
//
//     boost::asio::io_context io;
//     auto session = run_task(io, app.session());   // Result<Session>
//
// Exceptions thrown by the task are rethrown here.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "core/task.hpp"

namespace keldmarch_test {

template <class T>
T run_task(boost::asio::io_context& io, keldmarch_mail::Task<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(
        io, [&]() -> keldmarch_mail::Task<void> { result.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { error = e; });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void run_task(boost::asio::io_context& io, keldmarch_mail::Task<void> task) {
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
}

// The same on a fresh io_context of its own.
template <class T>
T run_task(keldmarch_mail::Task<T> task) {
    boost::asio::io_context io;
    return run_task(io, std::move(task));
}

}  // namespace keldmarch_test
