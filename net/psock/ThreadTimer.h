// TThreadTimer: a window timer on a hidden window of its own, ticking OnTimer.
//
// The window, and so the ticks, belong to the thread that made the timer, or to the thread that serves the
// message queue it was made in (a server's client instance is built on the user-interface thread and
// ticks on its own thread). The setters may be called from any thread: a change made away from the
// window's thread is handed to it as a message.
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
    // Whether the calling thread is the window's: the window's thread is learnt from the window, once it
    // has one (a queue's thread starts serving it after the timer was made).
    bool OnWindowThread();
    std::atomic<std::thread::id> FWindowThread;
    // Whether the last change asked for ticks, and whether a change waits for the window's thread.
    std::atomic<bool> FWantTicks = false;
    std::atomic<bool> FApplyPosted = false;
};

// A hidden window of the class "TmrWindowClass" whose messages go to the timer's Wndproc; 0 on failure.
win32::HWND TmrAllocateHWnd(TThreadTimer* Obj);

}  // namespace Psock
