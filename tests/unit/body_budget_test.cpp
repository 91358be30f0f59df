#include "core/http/body_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/http/runtime.hpp"

namespace keldmarch_mail {
namespace {

using namespace std::chrono_literals;

class BodyBudgetTest : public ::testing::Test {
  protected:
    // Waits (on the test's thread) until `done` holds, for at most two seconds.
    static bool eventually(const std::atomic<bool>& done) {
        for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(10ms);
        return done;
    }

    std::unique_ptr<Runtime> runtime = std::move(Runtime::create(2).value());
};

// A share that does not fit waits for one to go back; smaller shares that
// fit pass it meanwhile; its bytes come when enough is free.
TEST_F(BodyBudgetTest, ALargeShareWaitsAndSmallOnesPassIt) {
    constexpr std::uint64_t large = 4 * BodyBudget::small_share;
    BodyBudget budget(2 * large);
    BodyBudget::Share first(budget);
    ASSERT_TRUE(runtime->block_on(first.grow(large + BodyBudget::small_share, 1s)));

    std::atomic<bool> granted{false}, done{false};
    BodyBudget::Share waiting(budget);
    runtime->spawn([](BodyBudget::Share& share, std::atomic<bool>& granted,
                      std::atomic<bool>& done) -> Task<void> {
        granted = co_await share.grow(large, 5s);
        done = true;
    }(waiting, granted, done));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);

    BodyBudget::Share small(budget);  // fits beside the first, ahead of the waiting one
    EXPECT_TRUE(runtime->block_on(small.grow(BodyBudget::small_share, 0ms)));
    EXPECT_EQ(budget.held(), large + 2 * BodyBudget::small_share);
    BodyBudget::Share larger(budget);  // a large one never passes one waiting
    EXPECT_FALSE(runtime->block_on(larger.grow(BodyBudget::small_share + 1, 20ms)));
    EXPECT_FALSE(done);

    first.release();
    ASSERT_TRUE(eventually(done));
    EXPECT_TRUE(granted);
    EXPECT_EQ(waiting.bytes(), large);
    EXPECT_EQ(budget.held(), large + BodyBudget::small_share);
}

TEST_F(BodyBudgetTest, AWaitPastItsPatienceOrBeyondTheCapacityTakesNothing) {
    BodyBudget budget(100);
    BodyBudget::Share held(budget);
    ASSERT_TRUE(runtime->block_on(held.grow(60, 0ms)));

    BodyBudget::Share late(budget);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runtime->block_on(late.grow(50, 100ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(late.bytes(), 0u);

    BodyBudget::Share huge(budget);
    EXPECT_FALSE(runtime->block_on(huge.grow(101, 10s)));  // at once: it can never fit
    EXPECT_EQ(budget.held(), 60u);

    // A share grows in steps and gives every byte back when it goes.
    {
        BodyBudget::Share growing(budget);
        EXPECT_TRUE(runtime->block_on(growing.grow(20, 0ms)));
        EXPECT_TRUE(runtime->block_on(growing.grow(20, 0ms)));
        EXPECT_EQ(growing.bytes(), 40u);
        EXPECT_EQ(budget.held(), 100u);
    }
    EXPECT_EQ(budget.held(), 60u);
}

}  // namespace
}  // namespace keldmarch_mail
