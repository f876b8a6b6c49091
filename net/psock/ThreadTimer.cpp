#include "net/psock/ThreadTimer.h"

#include "net/psock/HiddenWindow.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/SysUtils.h"

namespace Psock {

using namespace win32;

namespace {

constexpr UINT_PTR kTimerId = 1;
// Private to the timer's window: apply the state that another thread has set.
constexpr UINT kApplyTimer = WM_USER + 1;

LRESULT TmrWindowProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
    auto* timer = reinterpret_cast<TThreadTimer*>(GetWindowLongPtr(Window, 0));
    if (!timer) return DefWindowProc(Window, Msg, WParam, LParam);
    TMessage message{Msg, WParam, LParam, 0};
    timer->Wndproc(message);
    return message.Result;
}

}  // namespace

HWND TmrAllocateHWnd(TThreadTimer* Obj) { return AllocateHiddenWindow("TmrWindowClass", TmrWindowProc, Obj); }

TThreadTimer::TThreadTimer(TComponent* AOwner) : TComponent(AOwner) {
    FWindowHandle = TmrAllocateHWnd(this);
    FWindowThread = WindowThread(FWindowHandle);
}

bool TThreadTimer::OnWindowThread() {
    const std::thread::id self = std::this_thread::get_id();
    if (FWindowThread.load(std::memory_order_relaxed) == self) return true;
    // Not known yet, or another thread: ask the window (its queue may have found its thread since).
    const std::thread::id owner = WindowThread(FWindowHandle);
    if (owner == std::thread::id()) return false;
    FWindowThread.store(owner, std::memory_order_relaxed);
    return owner == self;
}

TThreadTimer::~TThreadTimer() {
    FEnabled = false;
    // Destroyed on the window's thread: the window and whatever was posted to it go here.
    KillTimer(FWindowHandle, kTimerId);
    DestroyWindow(FWindowHandle);
}

// Every read or sent line starts and stops a time-out: the window's own thread pays no locked instruction
// for it. Another thread's change reaches the window's thread through a posted message, which orders it.
void TThreadTimer::SetEnabled(bool Value) {
    if (FEnabled.load(std::memory_order_relaxed) == Value) return;
    FEnabled.store(Value, std::memory_order_relaxed);
    UpdateTimer();
}

void TThreadTimer::SetInterval(unsigned Value) {
    if (FInterval.load(std::memory_order_relaxed) == Value) return;
    FInterval.store(Value, std::memory_order_relaxed);
    UpdateTimer();
}

void TThreadTimer::SetOnTimer(TNotifyEvent Value) {
    FOnTimer = std::move(Value);
    FHasOnTimer = static_cast<bool>(FOnTimer);
    UpdateTimer();
}

// Every run restarts the countdown from zero: at once on the window's thread, otherwise when that thread
// handles the message posted here (several changes before then make one restart).
void TThreadTimer::UpdateTimer() {
    const bool want = FInterval.load(std::memory_order_relaxed) != 0 &&
                      FEnabled.load(std::memory_order_relaxed) && FHasOnTimer.load(std::memory_order_relaxed);
    if (OnWindowThread()) {
        FWantTicks.store(want, std::memory_order_relaxed);
        ApplyTimer();
        return;
    }
    const bool wanted = FWantTicks.exchange(want);
    // Nothing ticks and nothing is to tick: no message (a time-out of 0 costs the other thread nothing).
    if (!want && !wanted) return;
    if (!FApplyPosted.exchange(true) && !PostMessage(FWindowHandle, kApplyTimer, 0, 0)) FApplyPosted = false;
}

void TThreadTimer::ApplyTimer() {
    KillTimer(FWindowHandle, kTimerId);
    if (FInterval != 0 && FEnabled && FOnTimer) {
        if (SetTimer(FWindowHandle, kTimerId, FInterval, nullptr) == 0) throw vcl::Exception("Aucun timer");
    }
}

void TThreadTimer::Wndproc(TMessage& Msg) {
    if (Msg.Msg == kApplyTimer) {
        FApplyPosted = false;  // a change made from here on posts again
        try {
            ApplyTimer();
        } catch (...) {
            vcl::Application->HandleException(this);
        }
        Msg.Result = 0;
    } else if (Msg.Msg == WM_TIMER) {
        // A tick of a countdown that another thread has stopped or restarted since: the change waiting in
        // the queue decides.
        if (FApplyPosted) {
            Msg.Result = 0;
            return;
        }
        try {
            Timer();
        } catch (...) {
            vcl::Application->HandleException(this);
        }
        Msg.Result = 0;
    } else {
        Msg.Result = DefWindowProc(FWindowHandle, Msg.Msg, Msg.WParam, Msg.LParam);
    }
}

void TThreadTimer::Timer() {
    // A copy: the handler may destroy the timer, and its handler with it.
    const TNotifyEvent handler = FOnTimer;
    if (handler) handler(this);
}

}  // namespace Psock
