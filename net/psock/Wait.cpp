// TWait: the one way the components wait (see Wait.h).
#include "net/psock/Wait.h"

#include "net/psock/PowersockLink.h"
#include "platform/vcl/Forms.h"

namespace Psock {

namespace {

// Waits idle at most this long per pass when a socket would block; a notification ends it sooner.
constexpr unsigned kIdleWaitMs = 50;
// The pumped wait of lookup, connect and accept: at most 2 ms a pass, ended at once by any message.
constexpr unsigned kPumpedWaitMs = 2;

}  // namespace

TWait::TWait(TPowersock& Sock, TTimer Timer) : FSock(Sock), FTimerMode(Timer) {
    if (Timer == TTimer::Now) {
        StartTimer();
    } else if (Timer == TTimer::None) {
        Begin();
    } else if (FSock.FTimedOut.load(std::memory_order_relaxed)) {
        // A time-out reported by an earlier operation is forgotten all the same.
        FSock.FTimedOut = false;
    }
}

TWait::~TWait() {
    // A handler may have destroyed the component, and its timer with it.
    if (!FTimerRunning || !*FAlive) return;
    try {
        FSock.TimerOff();
    } catch (...) {
    }
}

void TWait::Begin() {
    FBegun = true;
    FAlive = FSock.LifeToken();
    FMessagesProcessed = Clock::now();
}

void TWait::BeginFirstWait() {
    if (!FBegun) Begin();
    if (FTimerMode == TTimer::AtFirstWait && !FTimerRunning) StartTimer();
}

void TWait::StartTimer() {
    if (!FBegun) Begin();
    FTimerRunning = true;
    FTimerRestarted = Clock::now();
    FSock.TimerOn();
}

void TWait::CheckAlive() const {
    if (!*FAlive) throw EComponentDestroyed();
}

void TWait::Abandon(const char* Message) {
    FSock.ClearCancel();
    throw EAbortError(Message);
}

void TWait::Progress() {
    const auto now = Clock::now();
    if (FDeadlineLength.count() > 0) FDeadline = now + FDeadlineLength;
    if (!FTimerRunning || now - FTimerRestarted < kPassLength) return;
    FTimerRestarted = now;
    FSock.TimerOn();
}

void TWait::SetDeadline(Clock::duration Length) {
    FDeadlineLength = Length;
    FDeadline = Clock::now() + FDeadlineLength;
}

void TWait::Messages() {
    BeginFirstWait();
    vcl::Application->ProcessMessages();
    FMessagesProcessed = Clock::now();
    CheckAlive();
}

void TWait::MessagesWhenDue() {
    if (!FBegun) Begin();
    if (Clock::now() - FMessagesProcessed >= kPassLength) Messages();
}

void TWait::Sleep(unsigned Ms) {
    BeginFirstWait();
    vcl::Application->ProcessMessagesWaiting(Ms);
    FMessagesProcessed = Clock::now();
    CheckAlive();
}

void TWait::Idle() {
    // A thread that serves its own message queue (a server's client) sleeps until its socket's
    // notification, a timer of its own or a cancel (Cancel posts to it) wakes it: 500 idle clients cost
    // nothing. The user-interface thread keeps a bound, for the messages of windows that are not its own.
    Sleep(win32::ServesMessageQueue() ? win32::INFINITE : kIdleWaitMs);
}

void TWait::Until(const std::function<bool()>& Done) {
    do Sleep(kPumpedWaitMs);
    while (!Done());
}

void TWait::ForLink(bool ForWrite) {
    if (!FBegun) Begin();
    const std::uint16_t socket = FSock.WaitableSocket();
    if (socket == kNoSocket) {
        Idle();
        return;
    }
    winsock::fd_set set;
    set.fd_count = 1;
    set.fd_array[0] = socket;
    winsock::timeval wait;
    wait.tv_sec = 0;
    wait.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(kPassLength).count();
    const int ready =
        winsock::select(0, ForWrite ? nullptr : &set, ForWrite ? &set : nullptr, nullptr, &wait);
    if (ready == 0 || ready == winsock::SOCKET_ERROR || Clock::now() - FMessagesProcessed >= kPassLength) {
        if (ready == winsock::SOCKET_ERROR)
            Idle();
        else
            Messages();
    }
}

}  // namespace Psock
