#pragma once
// A clock for tests that moves only when told to.
#include <atomic>
#include <chrono>

#include "core/clock.hpp"

namespace keldmarch_mail {

// A clock that stands still until told to move; safe to read from any thread.
class ManualClock final : public Clock {
  public:
    // Starts well after the epoch so that tests can also look backwards.
    explicit ManualClock(Instant start = Instant{} + std::chrono::hours(24))
        : ticks_(start.time_since_epoch().count()) {}

    [[nodiscard]] Instant now() const override {
        return Instant{Instant::duration{ticks_.load(std::memory_order_acquire)}};
    }
    void advance(std::chrono::nanoseconds by) {
        ticks_.fetch_add(std::chrono::duration_cast<Instant::duration>(by).count(),
                         std::memory_order_acq_rel);
    }

  private:
    std::atomic<Instant::rep> ticks_;
};

}  // namespace keldmarch_mail
