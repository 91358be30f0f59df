#pragma once
// Waiting inside a coroutine without holding its thread.
#include <chrono>

#include "core/task.hpp"

namespace keldmarch_mail {

// Resumes the calling coroutine after `duration`, on its own executor.
[[nodiscard]] Task<void> sleep_for(std::chrono::milliseconds duration);

}  // namespace keldmarch_mail
