// State shared by the files of the Windows Sockets stand-in. Not for use outside platform/winsock.
#pragma once

#include "platform/winsock/PosixNames.h"
// (PosixNames.h first: it removes the POSIX macros that clash with Windows Sockets names.)
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/winsock/Winsock.h"

namespace winsock::internal {

// Sets the calling thread's last error from errno (mapped) and returns SOCKET_ERROR.
int FailFromErrno(int err);
int Fail(int wsaError);
int MapErrno(int err);

// Addresses at the boundary. ToPosix checks the form of a caller's address (see connect) and gives its
// POSIX length, or 0 with the last error set. FromPosix gives the size of the stand-in's form, 0 for a
// family other than IPv4 and IPv6.
socklen_t ToPosix(const sockaddr* name, int namelen, ::sockaddr_storage& out);
int FromPosix(const ::sockaddr_storage& p, sockaddr_storage& out);
// The size of an address of the family (AF_INET or AF_INET6).
int AddressSize(int family);

struct Registration {
    win32::HWND window = 0;
    win32::UINT msg = 0;
    long events = 0;
    std::shared_ptr<std::atomic<bool>> valid;  // cleared when replaced or when the socket closes
};

// One socket of the stand-in. Its fields are guarded by its own lock: a call on one socket never waits for
// a call on another, and no lock of the whole table is held across a system call.
//
// Read readiness is announced once per piece of news. The poller watches for arrivals only while the
// program has received since the last FD_READ (readArmed); once FD_READ is posted it stops watching, so
// that bytes streaming in wake nobody while the program drains them. After a receive the watch starts
// when the receiving thread is about to wait for its messages (ReceivedLocked): bytes still held ahead are
// then announced at once, the kernel's by the poller. A thread that waits on the socket itself meanwhile
// (select) costs the poller nothing.
struct SocketFields {
    bool inUse = false;  // a socket of the program holds this descriptor number
    int fd = -1;
    int family = AF_INET;  // the stand-in's number
    std::uint32_t generation = 0;
    Registration reg;
    bool listening = false;
    bool readEnabled = true;    // FD_READ may be posted (none is outstanding since the last receive)
    bool readArmed = true;      // the poller watches for arrivals
    bool armDeferred = false;   // to watch for arrivals before its thread waits (in that thread's list)
    bool roomDeferred = false;  // to watch for room to send before its thread waits (likewise)
    bool acceptEnabled = true;  // FD_ACCEPT may be posted on the next arrival
    bool acceptPending = false;
    bool connectPending = false;
    bool closePosted = false;
    bool inEpoll = false;      // in the poller's set (as far as this table knows)
    bool nonBlocking = false;  // O_NONBLOCK set already
    bool established = false;  // connected or accepted: only then can a close be announced
    bool writeWake = false;    // a send would block: wake the window's thread when room comes
    bool peerClosed = false;
    int stickyError = 0;  // a reset stays reported, as on the original sockets

    // Read-ahead: bytes taken from the kernel but not yet received by the program.
    // The buffer only grows; [aheadStart, aheadEnd) holds the bytes.
    std::unique_ptr<char[]> ahead;
    std::size_t aheadCapacity = 0;
    std::size_t aheadStart = 0;
    std::size_t aheadEnd = 0;
    std::size_t AheadSize() const { return aheadEnd - aheadStart; }
};

// A slot's lock: almost never contended (the notification thread and the program meet on one socket only
// now and then), so its uncontended path is all that matters: one compare-exchange to take it, one
// exchange to give it back, and a futex wait (std::atomic::wait) only for a thread that finds it taken.
class SlotLock {
  public:
    void lock() {
        int expected = 0;
        if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
        // Taken: mark it contended (2) and sleep until it is given back.
        while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
    }

  private:
    std::atomic<int> state_{0};  // 0 free, 1 taken, 2 taken with a thread waiting
};

// The slot of one descriptor number. Slots are made on first use and never freed: a lookup needs no lock
// and no reference count, and a call that raced with closesocket finds the slot no longer in use (or in
// use by the socket that took the number since, as a POSIX call would).
struct SocketState : SocketFields {
    SlotLock lock;
    // Back to a free slot (the lock held); the read-ahead buffer goes.
    void Clear() { static_cast<SocketFields&>(*this) = SocketFields{}; }
};

// The slot of that number, made when `make`; null for a number beyond the table or never used.
SocketState* Slot(SOCKET s, bool make = false);
// Serialises the making of slots and whole-table walks; never held across a system call.
extern std::mutex gSocketLock;
// Every slot made so far, for a walk that locks each in turn and skips those not in use.
std::vector<SocketState*> AllSockets();

// A socket found and locked for one call; empty when the number names no open socket.
class LockedSocket {
  public:
    explicit LockedSocket(SOCKET s) : state_(Slot(s)) {
        if (!state_) return;
        lock_ = std::unique_lock(state_->lock);
        if (!state_->inUse) {
            lock_.unlock();
            state_ = nullptr;
        }
    }
    explicit operator bool() const { return state_ != nullptr; }
    SocketState* operator->() const { return state_; }
    SocketState& operator*() const { return *state_; }

  private:
    SocketState* state_;
    std::unique_lock<SlotLock> lock_;
};

// Notification helpers; call with the socket's lock held.
void PostLocked(SocketState& st, long event, int error);
void WatchLocked(SocketState& st);  // (re)sets the poller's interest for st from its state
void UnwatchLocked(SocketState& st);
// The program received from st: FD_READ may come again. nothingThere: the receive found the socket empty,
// so the poller watches again at once; otherwise the watch waits until this thread is about to wait.
void ReceivedLocked(SocketState& st, bool nothingThere);
// A send would block: the window's thread is woken when room comes (watched from its next wait on).
void SendWouldBlockLocked(SocketState& st);
bool NotifierRunning();
void StartNotifier();
void StopNotifier();

}  // namespace winsock::internal
