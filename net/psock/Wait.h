// TWait: how every blocking operation of the components waits. One object per operation holds its
// time-out (the component's timer, or a deadline of its own), its cancel, the cadence at which the
// application's messages are processed, and what it waits on (a message, the socket itself, a condition).
// Every wait that processes messages looks at the component's life afterwards: a message handled
// meanwhile may have destroyed it (a window closed, a timer of the user's), and the operation then ends
// with EComponentDestroyed without touching it again.
#pragma once

#include <chrono>
#include <functional>

#include "net/psock/Powersock.h"

namespace Psock {

class TWait {
  public:
    using Clock = std::chrono::steady_clock;
    // A pass of a busy loop: messages, the timer's restart and a bulk transfer's wait on its socket each
    // come at most this often.
    static constexpr auto kPassLength = std::chrono::milliseconds(10);
    // When the component's time-out (its TThreadTimer, TimeOut ms, whose tick calls the virtual Abort)
    // starts counting.
    enum class TTimer {
        Now,          // at once: an operation that mostly waits
        AtFirstWait,  // at its first wait: a line already received costs no timer, no clock reading and
                      // no hold on the component's life token (the message cadence starts there too)
        None,         // never: the operation has no time-out, or a deadline of its own (SetDeadline)
    };

    explicit TWait(TPowersock& Sock, TTimer Timer = TTimer::Now);
    ~TWait();
    TWait(const TWait&) = delete;
    TWait& operator=(const TWait&) = delete;

    // A cancel asks the operation to end: the component's own, or its owner's (CancelAlongWith).
    bool Canceled() { return FSock.CancelRequested(); }
    // The component's time-out fired during the operation (its Abort may have cancelled it too).
    bool TimedOut() const { return FSock.FTimedOut; }
    // Ends the operation with EAbortError: the cancel is cleared first, so that the next one starts clean.
    [[noreturn]] void Abandon(const char* Message);
    void RaiseIfCanceled(const char* Message) {
        if (Canceled()) Abandon(Message);
    }

    // Bytes moved: the time-out measures a stall, not the whole operation, so its countdown starts again
    // (the timer at most every 10 ms; a deadline of the wait's own each time).
    void Progress();
    // A deadline of the wait's own on the monotonic clock, Length from now and from every Progress.
    void SetDeadline(Clock::duration Length);
    bool PastDeadline() const { return FDeadlineLength.count() > 0 && Clock::now() > FDeadline; }

    // The waits. Each processes the application's messages and then checks that the component lives.
    // The pending messages, without sleeping: a pass of a loop that did not have to wait.
    void Messages();
    // The same, unless messages were processed less than a pass (10 ms) ago: a loop that keeps finding
    // work lets the user's clicks and the timers through that often, and no more often.
    void MessagesWhenDue();
    // The socket would block: sleep until a message comes (its notification, a timer, the user's) or 50 ms
    // pass. A thread that serves its own queue (a server's client) sleeps until a message without bound.
    void Idle();
    // Sleep until a message comes or Ms pass.
    void Sleep(unsigned Ms);
    // Waits of at most 2 ms, ended at once by any message, until Done holds (lookup, connect, accept).
    void Until(const std::function<bool()>& Done);
    // A bulk transfer's wait for bytes (or room, ForWrite) on the socket itself, at most a pass: the
    // thread wakes the moment they come, without the hop through the notification thread. Messages are
    // processed after it at most every pass, unless it ran its full length. A connection that is no socket
    // (an in-memory peer) waits for its notification instead (Idle).
    void ForLink(bool ForWrite);

  private:
    // What a wait needs, taken when the operation starts (at its first wait under AtFirstWait): the
    // component's life token and the start of the message cadence.
    void Begin();
    void BeginFirstWait();
    void StartTimer();
    void CheckAlive() const;

    TPowersock& FSock;
    TLifeToken FAlive;
    const TTimer FTimerMode;
    bool FBegun = false;
    bool FTimerRunning = false;
    Clock::time_point FTimerRestarted;
    Clock::time_point FMessagesProcessed;
    Clock::duration FDeadlineLength{};
    Clock::time_point FDeadline;
};

}  // namespace Psock
