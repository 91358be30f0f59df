#pragma once
// The memory for request bodies that the HTTP server holds at once, over all
// its connections and loops. A body is read only into bytes taken from here,
// so that no number of clients makes the bodies held grow past `capacity`.
//
//     BodyBudget::Share share(budget);
//     if (!co_await share.grow(length, patience)) ...   // busy: nothing read
//     ... read at most share.bytes() into memory ...
//     // the share goes back when it is destroyed (or released)
//
// A share that does not fit waits, first come first served: while it waits
// its connection is not read, so the client's bytes stay in the network and
// cost the process nothing. A share of at most `small_share` bytes that fits
// goes ahead of larger ones waiting (a sign-in is not held up behind a large
// upload); a larger one never passes another. A wait longer than the patience
// given ends without the memory.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/task.hpp"

namespace keldmarch_mail {

class BodyBudget {
  public:
    static constexpr std::uint64_t small_share = 64 * 1024;

    explicit BodyBudget(std::uint64_t capacity);
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
    // The bytes held by shares now.
    [[nodiscard]] std::uint64_t held() const;

    // Bytes taken from a budget; they go back when the share is destroyed or
    // released. Used on one coroutine at a time.
    class Share {
      public:
        explicit Share(BodyBudget& budget) : budget_(&budget) {}
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { release(); }

        [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
        // Takes `more` bytes besides those held, waiting at most `patience`
        // for them; false (nothing taken) when they did not come in time or
        // can never fit. Awaited on the caller's own loop.
        [[nodiscard]] Task<bool> grow(std::uint64_t more, std::chrono::milliseconds patience);
        // Gives every byte back.
        void release();

      private:
        BodyBudget* budget_;
        std::uint64_t bytes_ = 0;
    };

  private:
    struct Waiter;

    // Takes `bytes` at once when they fit and nothing ahead blocks them.
    bool take_locked(std::uint64_t bytes);
    // Hands freed bytes to waiters, in order.
    void hand_on_locked();
    void give_back(std::uint64_t bytes);

    const std::uint64_t capacity_;
    mutable std::mutex mutex_;  // guards free_ and waiting_
    std::uint64_t free_;
    std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace keldmarch_mail
