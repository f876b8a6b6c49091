// Arms the time-out timer for the length of an operation and stops it however the operation ends (unless a
// handler destroyed the component meanwhile: its timer went with it).
#pragma once

#include "net/psock/Powersock.h"

namespace Psock {

class TimerGuard {
  public:
    explicit TimerGuard(TPowersock& s) : s_(s), alive_(s.LifeToken()) { s_.TimerOn(); }
    ~TimerGuard() {
        if (!*alive_) return;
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

}  // namespace Psock
