#pragma once
// Independent steps of one request, run at the same time:
//
//     Result<Page> page;
//     Result<Slice> junk;
//     co_await all_of({[&]() -> Task<void> { page = co_await fetch_page(); },
//                      [&]() -> Task<void> { junk = co_await fetch_junk(); }});
//
// Every step starts at once. On a worker thread the first step runs on the
// caller's own loop and each further one on the next loop of the runtime in
// turn, so that their processor work (parsing, converting and writing large
// JMAP answers) proceeds in parallel instead of in turn; elsewhere they share
// the caller's loop. The caller resumes on its own loop once every step has
// ended; an exception that leaves a step is rethrown then (the first in step
// order).
//
// A step may read what the caller shares with all of them, and write only
// what it alone writes: steps may run on different threads at once.
#include <functional>
#include <vector>

#include "core/task.hpp"

namespace keldmarch_mail {

using Step = std::function<Task<void>()>;

Task<void> all_of(std::vector<Step> steps);

}  // namespace keldmarch_mail
