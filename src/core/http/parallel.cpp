/*
 * Turns a list of steps into coroutines spread over the runtime's loops, waits for them as one
 * group and then rethrows the first failure in step order.
 */
#include "core/http/parallel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "core/http/runtime.hpp"

namespace keldmarch_mail {

namespace asio = boost::asio;

Task<void> all_of(std::vector<Step> steps) {
    if (steps.empty()) co_return;
    const Executor here = co_await asio::this_coro::executor;
    // The steps' closures live in this frame until every step has ended.
    using Launch = decltype(asio::co_spawn(here, std::declval<Task<void>>(), asio::deferred));
    std::vector<Launch> launches;
    launches.reserve(steps.size());
    for (unsigned i = 0; i < steps.size(); ++i) {
        const Executor where = i == 0 ? here : Runtime::worker_executor(i).value_or(here);
        // A deferred spawn does not run yet; the group starts the launches together when it is
        // awaited.
        launches.push_back(asio::co_spawn(where, steps[i](), asio::deferred));
    }
    auto [order, failures] =
        co_await asio::experimental::make_parallel_group(std::move(launches))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace keldmarch_mail
