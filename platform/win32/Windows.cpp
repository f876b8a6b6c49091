// Hidden windows. A window of a Qt thread has a QObject on that thread: posted messages are Qt posted events
// (thread-safe to post), window timers one Qt timer of that object. A window of a queue has no Qt object at
// all: posted messages go into its queue, and its timers are deadlines that the serving thread's wait
// looks at.
#include "platform/win32/Windows.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimerEvent>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace win32 {

class HiddenWindow;

// One posted message waiting in a queue.
struct QueuedMessage {
    HiddenWindow* window;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    std::shared_ptr<const std::atomic<bool>> valid;
};

// A thread's own message queue. Posting threads push under the lock and wake the serving thread only when
// it sleeps; the serving thread alone dispatches.
class TMessageQueue {
  public:
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<QueuedMessage> messages;
    std::vector<HiddenWindow*> windows;  // the windows whose timers the serving thread's wait looks at
    bool sleeping = false;
    std::atomic<std::thread::id> owner{};
};

namespace {

using Clock = std::chrono::steady_clock;

const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

struct MessageEvent : QEvent {
    MessageEvent(UINT m, WPARAM w, LPARAM l, std::shared_ptr<const std::atomic<bool>> v)
        : QEvent(kMessageEvent), msg(m), wParam(w), lParam(l), valid(std::move(v)) {}
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    std::shared_ptr<const std::atomic<bool>> valid;
    // Released by the posting thread, acquired at delivery: the hand-over through Qt's queue is then
    // visible to the thread sanitizer, which does not see into the uninstrumented Qt library.
    std::atomic<bool> posted{false};
};

// Process-wide tables, never destroyed: a thread that outlives main (a server's client still serving at
// exit) may still post, look up or destroy a window while static objects go. The windows are spread over
// shards by handle, each with its own lock, held (shared) while posting so that a window cannot be freed
// between the look-up and the post; only making and destroying a window take a shard's lock alone. A
// client's windows being made or destroyed thus seldom wait for a notification posted to another window.
struct Shard {
    std::shared_mutex lock;
    std::unordered_map<HWND, HiddenWindow*> windows;
};
struct Registry {
    static constexpr std::size_t kShards = 16;
    std::mutex classLock;
    std::map<std::string, WNDCLASS> classes;
    std::atomic<HWND> nextHandle{1};
    Shard shards[kShards];
    Shard& Of(HWND window) { return shards[window % kShards]; }
};
Registry& Reg() {
    static Registry* registry = new Registry;
    return *registry;
}

thread_local std::uint64_t tDelivered = 0;
// The window whose procedure runs on this thread now: its procedure's own look-ups of it (its slot, its
// timers) need no lock, since it cannot go away under its own dispatch.
// The queue this thread serves, and the queue that windows made here join (a TWindowsJoin scope).
thread_local std::shared_ptr<TMessageQueue> tServed;
thread_local std::shared_ptr<TMessageQueue> tJoin;
thread_local bool tOwnQueue = false;

class QtReceiver;

}  // namespace

thread_local HiddenWindow* tDispatching = nullptr;

class HiddenWindow {
  public:
    HiddenWindow(HWND handle, WNDPROC proc, std::shared_ptr<TMessageQueue> queue);
    ~HiddenWindow();
    QObject* QtObject() const;

    std::atomic<LONG_PTR> slot0{0};
    const HWND handle;
    // Null for a window of a Qt thread.
    const std::shared_ptr<TMessageQueue> queue;
    // The Qt thread that made it (a window of a queue: see its queue's owner).
    const std::thread::id qtThread;

    std::thread::id Thread() const { return queue ? queue->owner.load() : qtThread; }

    void Destroy();
    // Window timers are kept as deadlines. A Qt window has one Qt timer at the earliest of them; a queue's
    // thread looks at them before it sleeps. Setting and killing a timer thus costs no call into an event
    // loop, which matters to an operation that re-arms its time-out for every line it reads.
    UINT_PTR StartTimer(UINT_PTR id, UINT ms);
    bool StopTimer(UINT_PTR id);

    // Returns false when the window was freed by the procedure.
    bool Dispatch(UINT msg, WPARAM wParam, LPARAM lParam) {
        if (!proc_) return true;
        ++tDelivered;
        ++depth_;
        HiddenWindow* outer = tDispatching;
        tDispatching = this;
        proc_(handle, msg, wParam, lParam);
        tDispatching = outer;
        if (--depth_ == 0 && destroyed_) {
            delete this;
            return false;
        }
        return true;
    }

    // The Qt timer fired: ticks every due timer (a tick of a Qt timer replaced since is ignored).
    void QtTimerFired(int qtTimerId);
    // A queue's thread: the earliest deadline (false when no timer), and the ticks of the due timers.
    bool EarliestDue(Clock::time_point& earliest) const;
    // Moves the due timers' deadlines on and gives their ids. Call with the queue's lock held.
    void TakeDue(Clock::time_point now, std::vector<UINT_PTR>& due);
    bool HasTimer(UINT_PTR id) const { return FindTimer(id) != nullptr; }
    bool Destroyed() const { return destroyed_; }

  private:
    struct Timer {
        UINT_PTR id;
        UINT interval;
        Clock::time_point due;
    };
    const Timer* FindTimer(UINT_PTR id) const {
        for (const Timer& t : timers_)
            if (t.id == id) return &t;
        return nullptr;
    }
    void ArmQt(Clock::time_point due);
    void RearmQt();

    WNDPROC proc_;
    std::vector<Timer> timers_;  // a queue's window: guarded by the queue's lock
    QtReceiver* qt_ = nullptr;
    int qtTimer_ = 0;
    Clock::time_point armedFor_;
    int depth_ = 0;
    bool destroyed_ = false;
};

namespace {

// The Qt side of a window of a Qt thread: receives its posted events and its Qt timer.
class QtReceiver : public QObject {
  public:
    explicit QtReceiver(HiddenWindow* w) : window_(w) {}

  protected:
    bool event(QEvent* e) override {
        if (e->type() == kMessageEvent) {
            auto* m = static_cast<MessageEvent*>(e);
            m->posted.load(std::memory_order_acquire);
            if (!m->valid || m->valid->load(std::memory_order_acquire))
                window_->Dispatch(m->msg, m->wParam, m->lParam);
            return true;
        }
        return QObject::event(e);
    }
    void timerEvent(QTimerEvent* e) override { window_->QtTimerFired(e->timerId()); }

  private:
    HiddenWindow* window_;
};

}  // namespace

HiddenWindow::HiddenWindow(HWND h, WNDPROC proc, std::shared_ptr<TMessageQueue> q)
    : handle(h), queue(std::move(q)), qtThread(queue ? std::thread::id() : std::this_thread::get_id()),
      proc_(proc) {
    if (!queue) qt_ = new QtReceiver(this);
}

HiddenWindow::~HiddenWindow() { delete qt_; }

QObject* HiddenWindow::QtObject() const { return qt_; }

void HiddenWindow::Destroy() {
    proc_ = nullptr;
    if (queue) {
        std::lock_guard lock(queue->lock);
        timers_.clear();
        auto& ws = queue->windows;
        ws.erase(std::remove(ws.begin(), ws.end(), this), ws.end());
        auto& ms = queue->messages;
        ms.erase(std::remove_if(ms.begin(), ms.end(), [this](const QueuedMessage& m) { return m.window == this; }),
                 ms.end());
    } else {
        timers_.clear();
        RearmQt();
    }
    if (depth_ == 0)
        delete this;
    else
        destroyed_ = true;  // freed when the dispatch that is running returns
}

UINT_PTR HiddenWindow::StartTimer(UINT_PTR id, UINT ms) {
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock;
    if (queue) lock = std::unique_lock(queue->lock);
    auto* t = const_cast<Timer*>(FindTimer(id));
    if (!t) {
        timers_.push_back(Timer{id, ms, due});
    } else {
        t->interval = ms;
        t->due = due;
    }
    // A queue's thread sets its own timers: it looks at them again before it next sleeps.
    if (!queue && (qtTimer_ == 0 || due < armedFor_)) ArmQt(due);
    return id;
}

bool HiddenWindow::StopTimer(UINT_PTR id) {
    std::unique_lock<std::mutex> lock;
    if (queue) lock = std::unique_lock(queue->lock);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->id == id) {
            timers_.erase(it);  // the Qt timer, if any, finds nothing due and rearms or stops
            return true;
        }
    }
    return false;
}

void HiddenWindow::TakeDue(Clock::time_point now, std::vector<UINT_PTR>& due) {
    for (Timer& t : timers_) {
        if (t.due <= now) {
            due.push_back(t.id);
            t.due = now + std::chrono::milliseconds(t.interval);  // repeating, from this tick
        }
    }
}

bool HiddenWindow::EarliestDue(Clock::time_point& earliest) const {
    bool any = false;
    for (const Timer& t : timers_) {
        if (!any || t.due < earliest) earliest = t.due;
        any = true;
    }
    return any;
}

void HiddenWindow::QtTimerFired(int qtTimerId) {
    if (qtTimerId != qtTimer_) return;
    qt_->killTimer(qtTimer_);
    qtTimer_ = 0;
    std::vector<UINT_PTR> due;
    TakeDue(Clock::now(), due);
    RearmQt();
    // A tick's handler may kill, set or destroy: each id is looked up again before its tick.
    for (UINT_PTR id : due) {
        if (!HasTimer(id)) continue;
        if (!Dispatch(WM_TIMER, id, 0)) return;  // the window went away
    }
}

void HiddenWindow::ArmQt(Clock::time_point due) {
    if (qtTimer_ != 0) qt_->killTimer(qtTimer_);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    qtTimer_ = qt_->startTimer(std::max(left, std::chrono::milliseconds(0)), Qt::PreciseTimer);
    armedFor_ = due;
}

// Arms the Qt timer for the earliest deadline, or stops it when no timer is left.
void HiddenWindow::RearmQt() {
    Clock::time_point earliest;
    if (!EarliestDue(earliest)) {
        if (qtTimer_ != 0) qt_->killTimer(qtTimer_);
        qtTimer_ = 0;
        return;
    }
    ArmQt(earliest);
}

namespace {

HiddenWindow* Find(HWND window) {
    if (HiddenWindow* current = tDispatching; current && current->handle == window && !current->Destroyed())
        return current;
    Shard& shard = Reg().Of(window);
    std::shared_lock lock(shard.lock);
    auto it = shard.windows.find(window);
    return it == shard.windows.end() ? nullptr : it->second;
}

bool Post(HWND window, UINT msg, WPARAM wParam, LPARAM lParam, std::shared_ptr<const std::atomic<bool>> valid) {
    Shard& shard = Reg().Of(window);
    std::shared_lock lock(shard.lock);
    auto it = shard.windows.find(window);
    if (it == shard.windows.end()) return false;
    HiddenWindow* w = it->second;
    if (TMessageQueue* q = w->queue.get()) {
        bool wake;
        {
            std::lock_guard qlock(q->lock);
            q->messages.push_back(QueuedMessage{w, msg, wParam, lParam, std::move(valid)});
            wake = q->sleeping;
        }
        if (wake) q->arrived.notify_one();
        return true;
    }
    auto* e = new MessageEvent(msg, wParam, lParam, std::move(valid));
    e->posted.store(true, std::memory_order_release);
    // The receiver is the window's Qt object: DestroyWindow takes the window out of the table (under this
    // lock) before it frees the object, and Qt drops the events of a freed object.
    QCoreApplication::postEvent(w->QtObject(), e);
    return true;
}

}  // namespace

HINSTANCE GetModuleInstance() { return 0x400000; }

bool GetClassInfo(HINSTANCE, const char* className, WNDCLASS* out) {
    Registry& r = Reg();
    std::lock_guard lock(r.classLock);
    auto it = r.classes.find(className ? className : "");
    if (it == r.classes.end()) return false;
    if (out) *out = it->second;
    return true;
}

bool RegisterClass(const WNDCLASS& wc) {
    if (!wc.lpszClassName || !wc.lpfnWndProc) return false;
    Registry& r = Reg();
    std::lock_guard lock(r.classLock);
    return r.classes.emplace(wc.lpszClassName, wc).second;
}

HWND CreateWindowEx(DWORD, const char* className, const char*, DWORD, int, int, int, int, HWND, HMENU,
                    HINSTANCE, void*) {
    WNDCLASS wc;
    if (!GetClassInfo(0, className, &wc)) return 0;
    std::shared_ptr<TMessageQueue> queue = tJoin ? tJoin : tServed;
    if (!queue && tOwnQueue) {
        queue = CreateMessageQueue();
        ServeMessageQueue(queue);
    }
    const HWND handle = Reg().nextHandle++;
    Shard& shard = Reg().Of(handle);
    std::lock_guard lock(shard.lock);
    auto* w = new HiddenWindow(handle, wc.lpfnWndProc, queue);
    if (queue) {
        std::lock_guard qlock(queue->lock);
        queue->windows.push_back(w);
    }
    shard.windows.emplace(handle, w);
    return handle;
}

bool DestroyWindow(HWND window) {
    HiddenWindow* w = nullptr;
    {
        Shard& shard = Reg().Of(window);
        std::lock_guard lock(shard.lock);
        auto it = shard.windows.find(window);
        if (it == shard.windows.end()) return false;
        w = it->second;
        shard.windows.erase(it);
    }
    w->Destroy();
    return true;
}

bool IsWindow(HWND window) { return Find(window) != nullptr; }

LONG_PTR GetWindowLongPtr(HWND window, int index) {
    HiddenWindow* w = Find(window);
    return (w && index == 0) ? w->slot0.load(std::memory_order_relaxed) : 0;
}

LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value) {
    HiddenWindow* w = Find(window);
    if (!w || index != 0) return 0;
    return w->slot0.exchange(value, std::memory_order_relaxed);
}

LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

bool PostMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    return Post(window, msg, wParam, lParam, nullptr);
}

bool PostMessageWhile(HWND window, UINT msg, WPARAM wParam, LPARAM lParam,
                      std::shared_ptr<const std::atomic<bool>> valid) {
    return Post(window, msg, wParam, lParam, std::move(valid));
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, void*) {
    HiddenWindow* w = Find(window);
    return w ? w->StartTimer(id, elapseMs) : 0;
}

bool KillTimer(HWND window, UINT_PTR id) {
    HiddenWindow* w = Find(window);
    return w && w->StopTimer(id);
}

std::uint64_t DeliveredMessageCount() { return tDelivered; }

std::thread::id WindowThread(HWND window) {
    HiddenWindow* w = Find(window);
    return w ? w->Thread() : std::thread::id();
}

std::shared_ptr<TMessageQueue> CreateMessageQueue() { return std::make_shared<TMessageQueue>(); }

TWindowsJoin::TWindowsJoin(std::shared_ptr<TMessageQueue> queue) : previous_(std::move(tJoin)) {
    tJoin = std::move(queue);
}

TWindowsJoin::~TWindowsJoin() { tJoin = std::move(previous_); }

void ServeMessageQueue(std::shared_ptr<TMessageQueue> queue) {
    if (queue) queue->owner = std::this_thread::get_id();
    tServed = std::move(queue);
}

void UseOwnMessageQueue() { tOwnQueue = true; }

bool ServesMessageQueue() { return tServed != nullptr; }

bool ProcessQueuedMessages() {
    TMessageQueue* q = tServed.get();
    if (!q) return false;
    // The queue stays alive through the dispatches even if the last window in it goes.
    const std::shared_ptr<TMessageQueue> keep = tServed;
    bool delivered = false;
    std::unique_lock lock(q->lock);
    // The messages there now; those that their handlers post wait for the next pass.
    for (std::size_t n = q->messages.size(); n > 0 && !q->messages.empty(); --n) {
        QueuedMessage m = std::move(q->messages.front());
        q->messages.pop_front();
        lock.unlock();
        // A window destroyed meanwhile has taken its messages out of the queue.
        if (!m.valid || m.valid->load(std::memory_order_acquire)) {
            m.window->Dispatch(m.msg, m.wParam, m.lParam);
            delivered = true;
        }
        lock.lock();
    }
    // Then the due timers, window by window; a tick's handler may kill, set or destroy.
    const Clock::time_point now = Clock::now();
    struct Tick {
        HiddenWindow* window;
        HWND handle;  // handles are never reused: a window made at a freed one's address is another
        UINT_PTR id;
    };
    std::vector<Tick> due;
    std::vector<UINT_PTR> ids;
    for (HiddenWindow* w : q->windows) {
        ids.clear();
        w->TakeDue(now, ids);
        for (UINT_PTR id : ids) due.push_back(Tick{w, w->handle, id});
    }
    for (const auto& [w, handle, id] : due) {
        const auto& ws = q->windows;
        if (std::find(ws.begin(), ws.end(), w) == ws.end() || w->handle != handle || !w->HasTimer(id)) continue;
        lock.unlock();
        w->Dispatch(WM_TIMER, id, 0);
        delivered = true;
        lock.lock();
    }
    return delivered;
}

void WaitForQueuedMessage(DWORD maxWaitMs) {
    TMessageQueue* q = tServed.get();
    if (!q) {
        if (maxWaitMs != INFINITE) Sleep(maxWaitMs);
        return;
    }
    std::unique_lock lock(q->lock);
    if (!q->messages.empty()) return;
    bool bounded = maxWaitMs != INFINITE;
    Clock::time_point until = bounded ? Clock::now() + std::chrono::milliseconds(maxWaitMs) : Clock::time_point();
    for (HiddenWindow* w : q->windows) {
        Clock::time_point due;
        if (w->EarliestDue(due) && (!bounded || due < until)) {
            until = due;
            bounded = true;
        }
    }
    q->sleeping = true;
    if (bounded)
        q->arrived.wait_until(lock, until, [q] { return !q->messages.empty(); });
    else
        q->arrived.wait(lock, [q] { return !q->messages.empty(); });
    q->sleeping = false;
}

void Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace win32
