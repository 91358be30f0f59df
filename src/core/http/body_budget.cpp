#include "core/http/body_budget.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace keldmarch_mail {

namespace asio = boost::asio;

// One share waiting for its bytes. Its timer runs on the waiting coroutine's
// loop; whoever hands it the bytes (on any loop) cancels the timer there.
struct BodyBudget::Waiter {
    Waiter(asio::any_io_executor executor, std::uint64_t n)
        : timer(std::move(executor)), bytes(n) {}
    asio::steady_timer timer;
    const std::uint64_t bytes;
    bool granted = false;  // under the budget's mutex
};

BodyBudget::BodyBudget(std::uint64_t capacity) : capacity_(capacity), free_(capacity) {}

std::uint64_t BodyBudget::held() const {
    const std::lock_guard lock(mutex_);
    return capacity_ - free_;
}

bool BodyBudget::take_locked(std::uint64_t bytes) {
    if (bytes > free_) return false;
    if (!waiting_.empty() && bytes > small_share) return false;
    free_ -= bytes;
    return true;
}

void BodyBudget::hand_on_locked() {
    bool first = true;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        const auto& waiter = *it;
        if (waiter->bytes <= free_ && (first || waiter->bytes <= small_share)) {
            free_ -= waiter->bytes;
            waiter->granted = true;
            asio::post(waiter->timer.get_executor(), [w = waiter] { w->timer.cancel(); });
            it = waiting_.erase(it);
            continue;
        }
        first = false;
        ++it;
    }
}

void BodyBudget::give_back(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    free_ += bytes;
    hand_on_locked();
}

Task<bool> BodyBudget::Share::grow(std::uint64_t more, std::chrono::milliseconds patience) {
    BodyBudget& budget = *budget_;
    if (more == 0) co_return true;
    if (more > budget.capacity_) co_return false;
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        const std::lock_guard lock(budget.mutex_);
        if (budget.take_locked(more)) {  // the common case: no waiter, no timer
            bytes_ += more;
            co_return true;
        }
        waiter = std::make_shared<Waiter>(executor, more);
        waiter->timer.expires_after(patience);
        budget.waiting_.push_back(waiter);
    }
    // Ends when the patience runs out or when the bytes were handed over (the
    // timer is cancelled then); the flag tells which.
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const std::lock_guard lock(budget.mutex_);
    if (waiter->granted) {
        bytes_ += more;
        co_return true;
    }
    std::erase(budget.waiting_, waiter);
    budget.hand_on_locked();  // it may have kept smaller ones behind it waiting
    co_return false;
}

void BodyBudget::Share::release() {
    if (bytes_ == 0) return;
    budget_->give_back(std::exchange(bytes_, 0));
}

}  // namespace keldmarch_mail
