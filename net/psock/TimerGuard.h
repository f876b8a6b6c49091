// Arms the time-out timer for the length of an operation and stops it however the operation ends (unless a
// handler destroyed the component meanwhile: its timer went with it).
#pragma once

#include "net/psock/Powersock.h"

namespace Psock {

class TimerGuard {
  public:
    // For an operation that calls no handler of the user's (a line read costs no more than it must).
    explicit TimerGuard(TPowersock& s) : s_(s) { s_.TimerOn(); }
    // For one that does: a handler may destroy the component, and its timer with it.
    TimerGuard(TPowersock& s, TLifeToken alive) : s_(s), alive_(std::move(alive)) { s_.TimerOn(); }
    // For one that often needs no wait: the timer starts at the first wait (TimerOnAtFirstWait).
    struct AtFirstWait {};
    TimerGuard(TPowersock& s, AtFirstWait) : s_(s), deferred_(true) { s_.TimerOnAtFirstWait(); }
    ~TimerGuard() {
        if (alive_ && !*alive_) return;
        try {
            if (deferred_)
                s_.TimerOffAfterFirstWait();
            else
                s_.TimerOff();
        } catch (...) {
        }
    }
    TimerGuard(const TimerGuard&) = delete;
    TimerGuard& operator=(const TimerGuard&) = delete;

  private:
    TPowersock& s_;
    TLifeToken alive_;
    bool deferred_ = false;
};

}  // namespace Psock
