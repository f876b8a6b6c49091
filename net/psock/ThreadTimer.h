// TThreadTimer: a window timer on a hidden window of its own, ticking OnTimer.
//
// The window, and so the ticks, belong to the thread that made the timer. A server's client instance arms
// and stops its time-out from its own thread: the setters may be called from any thread, and a change made
// away from the window's thread is handed to it as a message.
#pragma once

#include <atomic>
#include <thread>

#include "platform/vcl/Classes.h"
#include "platform/win32/Windows.h"

namespace Psock {

using vcl::TComponent;
using vcl::TNotifyEvent;
using vcl::TObject;

class TThreadTimer : public TComponent {
  public:
    explicit TThreadTimer(TComponent* AOwner);
    ~TThreadTimer() override;

    unsigned Interval() const { return FInterval; }
    void SetInterval(unsigned Value);
    bool Enabled() const { return FEnabled; }
    // Not safe against a concurrent tick: set it on the window's thread, before the timer is used elsewhere.
    void SetEnabled(bool Value);
    const TNotifyEvent& OnTimer() const { return FOnTimer; }
    void SetOnTimer(TNotifyEvent Value);

    void Wndproc(win32::TMessage& Msg);
    win32::HWND WindowHandle() const { return FWindowHandle; }

  protected:
    // Called on each tick.
    virtual void Timer();

  private:
    void UpdateTimer();
    // Starts or stops the window timer from the current state; on the window's thread only.
    void ApplyTimer();

    std::atomic<unsigned> FInterval = 1000;
    win32::HWND FWindowHandle = 0;
    TNotifyEvent FOnTimer;
    std::atomic<bool> FEnabled = true;
    std::atomic<bool> FHasOnTimer = false;
    const std::thread::id FWindowThread;
    // Whether the last change asked for ticks, and whether a change waits for the window's thread.
    std::atomic<bool> FWantTicks = false;
    std::atomic<bool> FApplyPosted = false;
};

// A hidden window of the class "TmrWindowClass" whose messages go to the timer's Wndproc; 0 on failure.
win32::HWND TmrAllocateHWnd(TThreadTimer* Obj);

}  // namespace Psock
