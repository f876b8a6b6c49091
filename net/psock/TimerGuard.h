// Arms the time-out timer for the length of an operation of the caller's own and stops it however the
// operation ends (unless a handler destroyed the component meanwhile: its timer went with it). A wait
// (TWait) that only arms the timer: the operation's loops wait through TWait as well.
#pragma once

#include "net/psock/Wait.h"

namespace Psock {

class TimerGuard {
  public:
    explicit TimerGuard(TPowersock& s) : FWait(s) {}
    // The life token is the wait's own now; kept for callers that pass it.
    TimerGuard(TPowersock& s, const TLifeToken&) : FWait(s) {}

  private:
    TWait FWait;
};

}  // namespace Psock
