/*
 * Checks that the runtime runs tasks on its own threads, hands their value or exception back to
 * the blocked caller, and sizes itself by the CPUs the process may use. Size 0 asks for that
 * default, other sizes are taken as given.
 */
#include "core/http/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace keldmarch_mail {
namespace {

Task<int> answer() {
    co_return 42;
}

Task<std::string> failing() {
    throw std::runtime_error("login lock poisoned");
    // Unreachable, but without it this would be no coroutine and would throw at the call, before
    // block_on had a task.
    co_return std::string();
}

TEST(RuntimeTest, BlockOnGivesTheValueOrRethrows) {
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime.has_value());
    EXPECT_EQ((*runtime)->size(), 2u);
    EXPECT_EQ((*runtime)->block_on(answer()), 42);
    EXPECT_THROW((*runtime)->block_on(failing()), std::runtime_error);
    EXPECT_EQ((*runtime)->block_on(answer()), 42);  // still usable after a failure
}

TEST(RuntimeTest, RunsTasksOffTheCallingThread) {
    auto runtime = std::move(Runtime::create(0).value());
    EXPECT_GE(runtime->size(), 1u);
    const auto caller = std::this_thread::get_id();
    // The id comes in as a parameter, which is copied into the coroutine frame; a capture would
    // stay behind in the closure.
    auto where = [](std::thread::id caller) -> Task<bool> {
        co_return std::this_thread::get_id() != caller;
    };
    EXPECT_TRUE(runtime->block_on(where(caller)));
}

// Under `taskset` the runtime starts one loop per CPU it was given, not one
// per CPU of the machine.
TEST(RuntimeTest, DefaultSizeFollowsTheAffinityMask) {
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&original)));

    int first = 0;
    while (!CPU_ISSET(first, &original)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = usable_processors();
    const unsigned loops = Runtime::create(0).value()->size();
    // Restored before the results are checked, so later tests in this process get all their CPUs
    // back.
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(loops, 1u);
}

}  // namespace
}  // namespace keldmarch_mail
