/*
 * Checks that in_background runs its function on another thread, resumes the awaiting coroutine on
 * the thread it came from, and hands an exception over to it. Thread ids noted before, during and
 * after the wait are the evidence.
 */
#include "core/http/background.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/http/runtime.hpp"
#include "support/run_task.hpp"

namespace keldmarch_mail {
namespace {

struct Places {
    std::thread::id caller;
    std::thread::id work;
    std::thread::id resumed;
};

Task<void> away(Places& places) {
    places.caller = std::this_thread::get_id();
    co_await in_background([&] { places.work = std::this_thread::get_id(); });
    places.resumed = std::this_thread::get_id();
}

TEST(InBackground, RunsOffTheLoopAndResumesOnIt) {
    auto runtime = std::move(Runtime::create(2).value());
    Places places;
    runtime->block_on(away(places));
    EXPECT_NE(places.work, places.caller);
    // A default id would mean that the work never ran, which the comparison with the caller alone
    // would not show.
    EXPECT_NE(places.work, std::thread::id());
    EXPECT_EQ(places.resumed, places.caller);

    // The same holds when the task is driven by run_task instead of the runtime.
    Places alone;
    keldmarch_test::run_task(away(alone));
    EXPECT_NE(alone.work, alone.caller);
    EXPECT_EQ(alone.resumed, alone.caller);
}

Task<bool> failing() {
    try {
        // The throw happens on the other thread but surfaces at this co_await, so an ordinary
        // catch around it works.
        co_await in_background([] { throw std::runtime_error("failed"); });
    } catch (const std::runtime_error&) {
        co_return true;
    }
    co_return false;
}

TEST(InBackground, RethrowsInTheCaller) {
    EXPECT_TRUE(keldmarch_test::run_task(failing()));
}

}  // namespace
}  // namespace keldmarch_mail
