/*
 * Supplies the shared real clock and the arithmetic on instants, done in unsigned ticks so that
 * extreme values saturate or stay exact instead of overflowing.
 */
#include "core/clock.hpp"

#include <ratio>

namespace keldmarch_mail {
namespace {

using Rep = Instant::rep;
constexpr std::uint64_t ticks_per_second =
    static_cast<std::uint64_t>(Instant::period::den / Instant::period::num);
// With a numerator of 1 the division above is exact.
static_assert(Instant::period::num == 1, "sub-second tick expected");

}  // namespace

std::shared_ptr<const Clock> steady_clock() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

Instant add_seconds(Instant from, std::uint64_t seconds) {
    const Rep now = from.time_since_epoch().count();
    const Rep max = Instant::max().time_since_epoch().count();
    // Ticks left before the end of the representable range (never negative).
    const std::uint64_t room = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(now);
    // Dividing the room avoids overflow in the multiplication, which runs only once the result is
    // known to fit. With 2.5 seconds of room, 2 is added and 3 gives the latest instant.
    if (seconds > room / ticks_per_second) return Instant::max();
    return from + Instant::duration{static_cast<Rep>(seconds * ticks_per_second)};
}

std::uint64_t whole_seconds_between(Instant from, Instant to) {
    if (to <= from) return 0;
    // Unsigned difference: exact even when the signed one would overflow.
    const std::uint64_t ticks = static_cast<std::uint64_t>(to.time_since_epoch().count()) -
                                static_cast<std::uint64_t>(from.time_since_epoch().count());
    // Integer division drops the fraction: 1.9 seconds counts as 1.
    return ticks / ticks_per_second;
}

}  // namespace keldmarch_mail
