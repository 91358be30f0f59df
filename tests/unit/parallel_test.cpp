/*
 * Checks where all_of runs its steps, where the awaiting coroutine resumes and which failure it
 * gets back. A coroutine builds the steps and awaits them, leaving what it saw in objects the test
 * owns; block_on or run_task finishes it before the test reads them. Under a runtime the steps
 * spread over its loops, under run_task they share one.
 */
#include "core/http/parallel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/http/runtime.hpp"
#include "support/run_task.hpp"

namespace keldmarch_mail {
namespace {

// Each step notes its thread; the caller notes where it resumes.
struct Places {
    std::thread::id caller;
    std::thread::id resumed;
    std::vector<std::thread::id> steps;
};

Task<void> spread(Places& places, std::size_t count) {
    places.caller = std::this_thread::get_id();
    // Sized before any step runs, so steps on different threads write separate elements and
    // nothing moves the storage.
    places.steps.resize(count);
    std::vector<Step> steps;
    for (std::size_t i = 0; i < count; ++i)
        steps.push_back([&places, i]() -> Task<void> {
            places.steps[i] = std::this_thread::get_id();
            co_return;
        });
    co_await all_of(std::move(steps));
    places.resumed = std::this_thread::get_id();
}

TEST(AllOf, RunsEachStepOnItsOwnLoopAndResumesOnTheCallers) {
    auto runtime = std::move(Runtime::create(3).value());
    Places places;
    runtime->block_on(spread(places, 3));
    EXPECT_EQ(places.resumed, places.caller);
    EXPECT_EQ(places.steps[0], places.caller);
    EXPECT_EQ(std::set<std::thread::id>(places.steps.begin(), places.steps.end()).size(), 3u);

    // More steps than loops: they wrap around and all run.
    Places more;
    runtime->block_on(spread(more, 7));
    // With three loops, step 3 falls on loop 3 mod 3 = 0, the one that ran step 0.
    EXPECT_EQ(more.steps[3], more.steps[0]);
    EXPECT_EQ(more.resumed, more.caller);
}

TEST(AllOf, OffTheRuntimeEveryStepSharesTheCallersLoop) {
    Places places;
    keldmarch_test::run_task(spread(places, 3));
    for (const auto& id : places.steps) EXPECT_EQ(id, places.caller);
    EXPECT_EQ(places.resumed, places.caller);
    keldmarch_test::run_task(all_of({}));  // nothing to wait for
}

Task<int> failing_steps(std::vector<int>& finished) {
    std::vector<Step> steps;
    steps.push_back([&]() -> Task<void> {
        finished.push_back(0);
        co_return;
    });
    steps.push_back([&]() -> Task<void> {
        throw std::runtime_error("second");
        // Never reached, but it makes the lambda a coroutine, so the throw happens inside the task
        // and not in the call that creates it.
        co_return;
    });
    steps.push_back([&]() -> Task<void> {
        throw std::logic_error("third");
        co_return;
    });
    try {
        co_await all_of(std::move(steps));
    } catch (const std::runtime_error&) {
        co_return 2;
    } catch (const std::logic_error&) {
        co_return 3;
    }
    co_return 0;
}

TEST(AllOf, WaitsForEveryStepThenRethrowsTheFirstFailureInStepOrder) {
    auto runtime = std::move(Runtime::create(3).value());
    std::vector<int> finished;
    // Both later steps throw; 2 shows that the runtime_error of the earlier one came back,
    // whichever finished first.
    EXPECT_EQ(runtime->block_on(failing_steps(finished)), 2);
    EXPECT_EQ(finished, std::vector<int>{0});
}

}  // namespace
}  // namespace keldmarch_mail
