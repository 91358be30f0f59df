#pragma once
// Processor work too long for an event loop: converting and writing the
// message lists of a very large mail-server answer takes tens of
// milliseconds, during which every other connection of that loop (health
// probes, other users' requests) would wait.
//
//     co_await in_background([&] { text = write_list(answer); });
//
// `work` runs on one of the process's background threads, which run at the
// lowest scheduling priority, so that the loops take their processors first
// whenever they have something to do; the caller resumes on its own loop
// once `work` has ended, and an exception that leaves `work` is rethrown
// there. The threads (one per usable processor) start with the first call.
// `work` may touch only what the caller leaves alone until it resumes.
#include <functional>

#include "core/task.hpp"

namespace keldmarch_mail {

Task<void> in_background(std::function<void()> work);

}  // namespace keldmarch_mail
