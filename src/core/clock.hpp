#pragma once
// Monotonic time for session deadlines, the sign-in attempt window and the
// expiry of pending single sign-ons, read through one injectable interface so
// tests can move time by hand (tests/support/manual_clock.hpp).
//
//     auto clock = steady_clock();                          // the real one
//     Instant deadline = add_seconds(clock->now(), lifetime);  // never overflows
//     std::uint64_t left = whole_seconds_between(clock->now(), deadline);
#include <chrono>
#include <cstdint>
#include <memory>

namespace keldmarch_mail {

using Instant = std::chrono::steady_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual Instant now() const = 0;
};

// std::chrono::steady_clock.
class SteadyClock final : public Clock {
  public:
    [[nodiscard]] Instant now() const override { return std::chrono::steady_clock::now(); }
};

// The process-wide real clock.
[[nodiscard]] std::shared_ptr<const Clock> steady_clock();

// `from` plus `seconds`, or the latest representable instant when the sum is
// not representable (a lifetime of 2^64-1 seconds included).
[[nodiscard]] Instant add_seconds(Instant from, std::uint64_t seconds);

// The whole seconds (fractions dropped) from `from` to `to`; 0 when `to` is
// not later than `from`.
[[nodiscard]] std::uint64_t whole_seconds_between(Instant from, Instant to);

}  // namespace keldmarch_mail
