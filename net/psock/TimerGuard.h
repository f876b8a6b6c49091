// Arms the time-out timer for the length of an operation and stops it however the operation ends (unless a
// handler destroyed the component meanwhile: its timer went with it).
#pragma once

#include <optional>

#include "net/psock/Powersock.h"

namespace Psock {

class TimerGuard {
  public:
    // For an operation that calls no handler of the user's.
    explicit TimerGuard(TPowersock& s) : s_(s) { s_.TimerOn(); }
    // For one that does: a handler may destroy the component, and its timer with it.
    TimerGuard(TPowersock& s, TLifeToken alive) : s_(s), alive_(std::move(alive)) { s_.TimerOn(); }
    ~TimerGuard() {
        if (alive_ && !*alive_) return;
        try {
            s_.TimerOff();
        } catch (...) {
        }
    }
    TimerGuard(const TimerGuard&) = delete;
    TimerGuard& operator=(const TimerGuard&) = delete;

  private:
    TPowersock& s_;
    TLifeToken alive_;
};

// The time-out of an operation that often needs no wait at all (a line already received): the timer is
// left alone until Start, which the operation calls before its first wait; the countdown begins there.
// Stopped at the end only if it was started. Calls no handler of the user's.
class LazyTimerGuard {
  public:
    explicit LazyTimerGuard(TPowersock& s) : s_(s) {}
    void Start() {
        if (!timer_) timer_.emplace(s_);
    }
    LazyTimerGuard(const LazyTimerGuard&) = delete;
    LazyTimerGuard& operator=(const LazyTimerGuard&) = delete;

  private:
    TPowersock& s_;
    std::optional<TimerGuard> timer_;
};

}  // namespace Psock
