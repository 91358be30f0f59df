/*
 * A timer held in the coroutine frame is awaited, so the executor runs other work meanwhile; a
 * cancelled wait throws.
 */
#include "core/http/timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace keldmarch_mail {

Task<void> sleep_for(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace keldmarch_mail
