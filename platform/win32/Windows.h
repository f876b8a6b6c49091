// Hidden windows, window procedures, posted messages and window timers.
//
// A window here is never shown: it is a message target that belongs to one thread, and only that thread runs
// its window procedure. Two kinds of thread own windows:
// - a thread with a Qt event loop (the user-interface thread): its windows are Qt objects, and posted
//   messages and timer ticks come through Qt's loop, its message loop or its next ProcessMessages;
// - a thread with no Qt event loop (a server's client thread): its windows join a message queue of the
//   thread's own (TMessageQueue), which posts from any thread fill and the thread drains and sleeps on
//   (ProcessQueuedMessages, WaitForQueuedMessage), its window timers included. No hop through another
//   thread, and a thread idle in that wait costs nothing until a message or a tick is due.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace win32 {

using UINT = unsigned int;
using DWORD = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using HINSTANCE = std::uintptr_t;
using HMENU = std::uintptr_t;
using HWND = std::uintptr_t;  // 0 is the null handle

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

// A message handed to an object's window procedure.
struct TMessage {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};

constexpr UINT WM_NULL = 0x0000;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080u;

struct WNDCLASS {
    UINT style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    HINSTANCE hInstance = 0;
    const char* lpszClassName = nullptr;
};

// Word-wide helpers for packing a notification into LPARAM.
constexpr std::uint16_t LOWORD(LPARAM v) { return static_cast<std::uint16_t>(v & 0xFFFF); }
constexpr std::uint16_t HIWORD(LPARAM v) { return static_cast<std::uint16_t>((v >> 16) & 0xFFFF); }
constexpr LPARAM MAKELPARAM(std::uint16_t lo, std::uint16_t hi) {
    return static_cast<LPARAM>(static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 16));
}

HINSTANCE GetModuleInstance();

// Window classes are process-wide and registered once by name.
bool GetClassInfo(HINSTANCE instance, const char* className, WNDCLASS* out);
bool RegisterClass(const WNDCLASS& wc);

// Creates a hidden window of a registered class; 0 when the class is unknown. The window belongs to the
// queue of a TWindowsJoin scope open on the calling thread, else to the queue the calling thread serves,
// else to the calling thread's Qt event loop.
HWND CreateWindowEx(DWORD exStyle, const char* className, const char* title, DWORD style, int x, int y, int w,
                    int h, HWND parent, HMENU menu, HINSTANCE instance, void* param);
// Destroys the window; pending messages and timers of it are dropped. Call it on the owning thread (or,
// for a window of a queue that no thread serves yet, on any one thread).
bool DestroyWindow(HWND window);
bool IsWindow(HWND window);

// Extra bytes of a window: slot 0 is the one pointer-wide slot the components use.
LONG_PTR GetWindowLongPtr(HWND window, int index);
LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value);

LRESULT DefWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);

// Thread-safe: queues the message to the window's thread. False when the window does not exist.
bool PostMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
// As PostMessage, but the message is dropped at delivery when *valid has become false by then. The socket
// layer uses it so that a notification of a socket closed meanwhile never reaches a later socket.
bool PostMessageWhile(HWND window, UINT msg, WPARAM wParam, LPARAM lParam,
                      std::shared_ptr<const std::atomic<bool>> valid);

// Repeating timer on a window of the calling thread (of its queue); each tick reaches the window procedure as WM_TIMER
// with the timer's identifier in wParam. Setting an existing identifier restarts its countdown.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, void* timerFunc);
bool KillTimer(HWND window, UINT_PTR id);

void Sleep(DWORD ms);

// Messages and timer ticks delivered to window procedures on the calling thread so far.
std::uint64_t DeliveredMessageCount();

// The thread that runs the window's procedure: the Qt thread that made it, or the thread serving its
// queue; a default id for a queue that no thread serves yet, or for no window.
std::thread::id WindowThread(HWND window);

// A message queue of one thread that has no Qt event loop. Shared: the windows in it and the thread that
// serves it keep it alive.
class TMessageQueue;
std::shared_ptr<TMessageQueue> CreateMessageQueue();

// While it lives, windows made on the calling thread join the queue (a thread that will serve it later
// makes its windows there first: a server's client instance is built on the user-interface thread).
class TWindowsJoin {
  public:
    explicit TWindowsJoin(std::shared_ptr<TMessageQueue> queue);
    ~TWindowsJoin();
    TWindowsJoin(const TWindowsJoin&) = delete;
    TWindowsJoin& operator=(const TWindowsJoin&) = delete;

  private:
    std::shared_ptr<TMessageQueue> previous_;
};

// The calling thread serves the queue from now on (null: none). Call it on a thread without a Qt event
// loop, before the queue's windows are used there; a queue is served by one thread in its life.
void ServeMessageQueue(std::shared_ptr<TMessageQueue> queue);
// Windows made on the calling thread from now on join a queue of its own, made when the first one is.
void UseOwnMessageQueue();
// Whether the calling thread serves a queue.
bool ServesMessageQueue();
// Delivers the messages waiting in the calling thread's queue and the ticks of its due timers; true when
// it delivered any. Nothing on a thread that serves no queue.
bool ProcessQueuedMessages();
// Sleeps until a message reaches the calling thread's queue, one of its timers is due, or maxWaitMs pass
// (INFINITE: no limit). Returns at once when a message waits already.
void WaitForQueuedMessage(DWORD maxWaitMs);

}  // namespace win32
