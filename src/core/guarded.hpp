#pragma once
// A value behind a named mutex, reachable only through a callback.
//
// Lock order, for the whole process: the audit ring's lock is innermost and
// may be taken while any other is held; the "session lock", the "login lock"
// and the "oauth lock" are never held together.
//
// An exception that leaves the callback poisons the lock for good: every later
// `with` throws `PoisonedLock`, whose message begins with the lock's name. A
// request that meets it is abandoned (its connection closed); the prune ticker
// stops.
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace keldmarch_mail {

class PoisonedLock : public std::runtime_error {
  public:
    explicit PoisonedLock(const std::string& name) : std::runtime_error(name + " poisoned") {}
};

template <class T>
class Guarded {
  public:
    template <class... Args>
    explicit Guarded(std::string name, Args&&... args)
        : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        if (poisoned_) throw PoisonedLock(name_);
        try {
            return std::forward<F>(f)(value_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    bool poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace keldmarch_mail
