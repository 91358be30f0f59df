/*
 * Checks saturating addition and whole-second differences on clock instants. Start times come from
 * a manually advanced clock, so no result depends on how long the test takes.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/manual_clock.hpp"

namespace km = keldmarch_mail;
using namespace std::chrono_literals;

TEST(Clock, AddSecondsSaturatesAtTheLatestInstant) {
    constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
    const km::Instant start = km::ManualClock().now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(km::Instant::max() - start);
    // The cast rounds down, so `fits` is the largest whole number of seconds that can still be
    // added exactly, and `fits + 1` is the first count that has to saturate.
    const auto fits = static_cast<std::uint64_t>(room.count());
    struct Case {
        std::uint64_t seconds;
        km::Instant expected;
    };
    for (auto c :
         {Case{0, start}, Case{28'800, start + 28'800s},
          Case{fits, start + std::chrono::seconds(fits)}, Case{fits + 1, km::Instant::max()},
          Case{u64_max / 2, km::Instant::max()}, Case{u64_max, km::Instant::max()}}) {
        // The two largest counts guard the conversion: u64_max turned into a signed count would be
        // -1 and land before `start` instead of at the latest instant.
        EXPECT_EQ(km::add_seconds(start, c.seconds), c.expected) << c.seconds;
    }
    EXPECT_EQ(km::add_seconds(km::Instant::max(), 1), km::Instant::max());
}

TEST(Clock, WholeSecondsBetweenDropsFractionsAndNeverGoesNegative) {
    const km::Instant t = km::ManualClock().now();
    EXPECT_EQ(km::whole_seconds_between(t, t), 0u);
    EXPECT_EQ(km::whole_seconds_between(t, t + 59'999ms), 59u);
    EXPECT_EQ(km::whole_seconds_between(t, t + 60s), 60u);
    // A reversed pair gives 0, not a huge unsigned number.
    EXPECT_EQ(km::whole_seconds_between(t + 5s, t), 0u);
    // The full range of the clock, where a signed difference would overflow.
    EXPECT_EQ(km::whole_seconds_between(km::Instant::min(), km::Instant::max()),
              std::numeric_limits<std::uint64_t>::max() / 1'000'000'000);
}

TEST(Clock, ManualClockMovesOnlyWhenAdvanced) {
    km::ManualClock clock;
    const auto t = clock.now();
    EXPECT_EQ(clock.now(), t);
    clock.advance(1500ms);
    EXPECT_EQ(clock.now(), t + 1500ms);
}
