// The notification thread: one epoll set (edge-triggered) over every registered socket. Readiness becomes
// a message posted to the socket's window; the window's thread handles it in its own loop. Read readiness
// is watched only while the program has found its socket empty (see SocketState), so a stream of arrivals
// costs one wake-up per piece of news, not one per arrival.
#include "platform/winsock/PosixNames.h"
// (PosixNames.h first: it removes the POSIX macros that clash with Windows Sockets names.)
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <QAbstractEventDispatcher>
#include <QObject>
#include <QPointer>
#include <cerrno>
#include <thread>

#include "platform/winsock/WinsockInternal.h"

namespace winsock::internal {
namespace {

std::atomic<int> gEpoll{-1};
int gWake = -1;
std::thread gThread;

std::uint64_t Key(const SocketState& st) {
    return (static_cast<std::uint64_t>(st.generation) << 32) | static_cast<std::uint32_t>(st.fd);
}

int TakeSocketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, posix::kSolSocket, posix::kSoError, &err, &len) != 0) return errno;
    return err;
}

// The notification thread's posts about one socket, sent once it has given the socket's lock back: the
// thread they wake then finds the socket free for its first call instead of sleeping on its lock.
struct HeldPost {
    win32::HWND window;
    win32::UINT msg;
    win32::WPARAM wParam;
    win32::LPARAM lParam;
    std::shared_ptr<std::atomic<bool>> valid;
};
thread_local std::vector<HeldPost>* tHeldPosts = nullptr;

void PostOrHold(win32::HWND window, win32::UINT msg, win32::WPARAM wParam, win32::LPARAM lParam,
                const std::shared_ptr<std::atomic<bool>>& valid) {
    if (tHeldPosts)
        tHeldPosts->push_back({window, msg, wParam, lParam, valid});
    else
        win32::PostMessageWhile(window, msg, wParam, lParam, valid);
}

void HandleLocked(SocketState& st, std::uint32_t ev) {
    const long mask = st.reg.events;
    if (st.connectPending && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        const int err = TakeSocketError(st.fd);
        // The readiness may have been read before the connect started (an unconnected socket reports
        // a hang-up): only a peer address or an error tells that the attempt is over.
        ::sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (err == 0 && ::getpeername(st.fd, reinterpret_cast<::sockaddr*>(&peer), &len) != 0) return;
        st.connectPending = false;
        st.established = err == 0;
        WatchLocked(st);
        if (mask & FD_CONNECT) PostLocked(st, FD_CONNECT, MapErrno(err));
        if (err) return;  // a failed connect is not also a close
        // What else this readiness says predates the connection: look at the connection itself.
        pollfd p{st.fd, POLLIN | POLLRDHUP, 0};
        ev = 0;
        if (::poll(&p, 1, 0) > 0) {
            if (p.revents & POLLIN) ev |= EPOLLIN;
            if (p.revents & POLLRDHUP) ev |= EPOLLRDHUP;
            if (p.revents & POLLHUP) ev |= EPOLLHUP;
            if (p.revents & POLLERR) ev |= EPOLLERR;
        }
    }
    if (st.writeWake && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        st.writeWake = false;
        WatchLocked(st);
        PostOrHold(st.reg.window, win32::WM_NULL, 0, 0, st.reg.valid);
    }
    if (ev & EPOLLIN) {
        if (st.listening) {
            if (st.acceptEnabled && (mask & FD_ACCEPT)) {
                st.acceptEnabled = false;
                PostLocked(st, FD_ACCEPT, 0);
            } else {
                st.acceptPending = true;
            }
        } else if (!st.established) {
            // An unconnected or refused socket reads as ready; there is nothing to read.
        } else {
            if (st.readEnabled && (mask & FD_READ)) {
                st.readEnabled = false;
                PostLocked(st, FD_READ, 0);
            }
            // Announced (or already outstanding): further arrivals are no news until the program has
            // received, so the poller stops watching for them.
            if (st.readArmed) {
                st.readArmed = false;
                WatchLocked(st);
            }
        }
    }
    // An unconnected socket reports a hang-up too; only a connection can be closed.
    if (st.established && !st.closePosted && (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        if (ev & EPOLLERR) {
            const int soErr = TakeSocketError(st.fd);
            if (soErr && !st.stickyError) st.stickyError = soErr;
        }
        // A receive or send of the program may have taken the socket's error first: the one kept counts.
        const int err = MapErrno(st.stickyError);
        st.closePosted = true;
        if (mask & FD_CLOSE) PostLocked(st, FD_CLOSE, err);
    }
}

void Run() {
    epoll_event events[64];
    std::vector<HeldPost> held;
    tHeldPosts = &held;
    for (;;) {
        int n = ::epoll_wait(gEpoll, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) return;  // the wake descriptor: stop
            const int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
            const auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
            {
                LockedSocket st(static_cast<SOCKET>(fd));
                if (st && st->generation == generation && st->reg.window) HandleLocked(*st, events[i].events);
            }
            for (HeldPost& post : held)
                win32::PostMessageWhile(post.window, post.msg, post.wParam, post.lParam,
                                        std::move(post.valid));
            held.clear();
        }
    }
}

// Sockets that this thread received from without finding them empty: watched again just before the thread
// waits, so that a program that receives once per FD_READ and leaves bytes gets FD_READ again, while a
// program that drains its socket costs no system call per receive.
struct DeferredArms {
    std::vector<SocketState*> sockets;
    QPointer<QAbstractEventDispatcher> hookedTo;
    ~DeferredArms();
};
thread_local DeferredArms tDeferred;

void ArmNowLocked(SocketState& st) {
    st.armDeferred = false;
    if (!st.inUse || !st.reg.window || st.listening || !st.established) return;
    if (!st.readEnabled || st.peerClosed || st.stickyError) return;
    if (st.AheadSize() > 0 && (st.reg.events & FD_READ)) {
        // Bytes held ahead are news the poller cannot see.
        st.readEnabled = false;
        PostLocked(st, FD_READ, 0);
        return;
    }
    if (!st.readArmed) {
        st.readArmed = true;
        WatchLocked(st);  // edge-triggered: re-arming reports bytes that are already there
    }
}

// A send that would block watches for room: the notification thread then wakes the window's thread.
void WatchForRoomLocked(SocketState& st) {
    st.roomDeferred = false;
    if (!st.inUse || !st.reg.window || st.writeWake) return;
    st.writeWake = true;
    WatchLocked(st);  // edge-triggered: re-arming reports room that is already there
}

void ArmLocked(SocketState& st) {
    if (st.armDeferred) ArmNowLocked(st);
    if (st.roomDeferred) WatchForRoomLocked(st);
}

void ArmDeferred() {
    std::vector<SocketState*> sockets;
    sockets.swap(tDeferred.sockets);
    for (SocketState* st : sockets) {
        std::lock_guard lock(st->lock);
        ArmLocked(*st);
    }
}

DeferredArms::~DeferredArms() {
    for (SocketState* st : sockets) {
        std::lock_guard lock(st->lock);
        ArmLocked(*st);
    }
}

// True when this thread runs an event dispatcher that now calls ArmDeferred before each wait.
bool HookBeforeWait() {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher) return false;
    if (tDeferred.hookedTo != dispatcher) {
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, &ArmDeferred,
                         Qt::DirectConnection);
        tDeferred.hookedTo = dispatcher;
    }
    return true;
}

// Puts st on this thread's list to watch before it waits; false when the thread has no event dispatcher
// (it waits in ways this layer does not see) and the watch must start at once.
bool DeferLocked(SocketState& st) {
    if (!HookBeforeWait()) return false;
    if (!st.armDeferred && !st.roomDeferred) tDeferred.sockets.push_back(&st);
    return true;
}

}  // namespace

// Whether the socket was found empty or not, the watch starts just before this thread waits: a thread
// that waits on the socket itself (select) or reads on without waiting costs the notification thread
// nothing, and one that waits for its messages is told of the next bytes.
void ReceivedLocked(SocketState& st, bool nothingThere) {
    st.readEnabled = true;
    if (st.armDeferred || st.readArmed || !st.reg.window) return;
    if (nothingThere && st.AheadSize() > 0) return;  // (not empty after all)
    if (!DeferLocked(st)) {
        ArmNowLocked(st);
        return;
    }
    st.armDeferred = true;
}

void SendWouldBlockLocked(SocketState& st) {
    if (!st.reg.window || st.writeWake || st.roomDeferred) return;
    if (!DeferLocked(st)) {
        WatchForRoomLocked(st);
        return;
    }
    st.roomDeferred = true;
}

void PostLocked(SocketState& st, long event, int error) {
    PostOrHold(st.reg.window, st.reg.msg, static_cast<win32::WPARAM>(st.fd),
               win32::MAKELPARAM(static_cast<std::uint16_t>(event), static_cast<std::uint16_t>(error)),
               st.reg.valid);
}

void WatchLocked(SocketState& st) {
    if (!st.reg.window || gEpoll < 0) return;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    if (st.readArmed || st.listening || !st.established) ev.events |= EPOLLIN;
    if (st.connectPending || st.writeWake) ev.events |= EPOLLOUT;
    ev.data.u64 = Key(st);
    // The guess of which call applies saves a failing call per registration; the other one is the fallback.
    if (st.inEpoll) {
        if (::epoll_ctl(gEpoll, EPOLL_CTL_MOD, st.fd, &ev) != 0 && errno == ENOENT)
            ::epoll_ctl(gEpoll, EPOLL_CTL_ADD, st.fd, &ev);
    } else if (::epoll_ctl(gEpoll, EPOLL_CTL_ADD, st.fd, &ev) != 0 && errno == EEXIST) {
        ::epoll_ctl(gEpoll, EPOLL_CTL_MOD, st.fd, &ev);
    }
    st.inEpoll = true;
}

void UnwatchLocked(SocketState& st) {
    if (st.reg.valid) st.reg.valid->store(false, std::memory_order_release);
    if (st.inEpoll && gEpoll >= 0) ::epoll_ctl(gEpoll, EPOLL_CTL_DEL, st.fd, nullptr);
    st.inEpoll = false;
}

bool NotifierRunning() { return gEpoll >= 0; }

void StartNotifier() {
    gEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    gWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(gEpoll, EPOLL_CTL_ADD, gWake, &ev);
    gThread = std::thread(Run);
}

void StopNotifier() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(gWake, &one, sizeof one);
    if (gThread.joinable()) gThread.join();
    // Sockets left open lose their notifications, as after a clean-up of the original sockets.
    for (SocketState* st : AllSockets()) {
        std::lock_guard lock(st->lock);
        if (!st->inUse) continue;
        if (st->reg.valid) st->reg.valid->store(false);
        st->reg = Registration{};
        st->inEpoll = false;
    }
    ::close(gWake);
    ::close(gEpoll.exchange(-1));
    gWake = -1;
}

}  // namespace winsock::internal
