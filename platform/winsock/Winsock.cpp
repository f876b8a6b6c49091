// The socket calls: a table of sockets with their notification state and read-ahead, over POSIX sockets.
#include "platform/winsock/PosixNames.h"
// (PosixNames.h first: it removes the POSIX macros that clash with Windows Sockets names.)
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

// FIONREAD is also a Windows Sockets name, with another value.
namespace posix {
constexpr unsigned long kFionread = FIONREAD;
constexpr unsigned long kSiocoutq = SIOCOUTQ;
}  // namespace posix
#undef FIONREAD

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/winsock/WinsockInternal.h"

namespace winsock {

using namespace internal;

namespace internal {
std::mutex gSocketLock;

namespace {
// Slots in chunks of 256 descriptor numbers, made as numbers come into use.
constexpr std::size_t kChunkBits = 8;
constexpr std::size_t kChunks = 65536 >> kChunkBits;
struct Chunk {
    SocketState slots[std::size_t{1} << kChunkBits];
};
std::atomic<Chunk*> gChunks[kChunks] = {};
}  // namespace

SocketState* Slot(SOCKET s, bool make) {
    const std::size_t index = s >> kChunkBits;
    if (index >= kChunks) return nullptr;
    Chunk* chunk = gChunks[index].load(std::memory_order_acquire);
    if (!chunk && make) {
        std::lock_guard lock(gSocketLock);
        chunk = gChunks[index].load(std::memory_order_acquire);
        if (!chunk) {
            chunk = new Chunk;  // never freed: see SocketState
            gChunks[index].store(chunk, std::memory_order_release);
        }
    }
    return chunk ? &chunk->slots[s & ((std::size_t{1} << kChunkBits) - 1)] : nullptr;
}

std::vector<SocketState*> AllSockets() {
    // No lock: chunks are never freed, and the caller looks at each slot under the slot's own lock.
    std::vector<SocketState*> all;
    for (auto& entry : gChunks) {
        Chunk* chunk = entry.load(std::memory_order_acquire);
        if (!chunk) continue;
        for (SocketState& st : chunk->slots) all.push_back(&st);
    }
    return all;
}
}  // namespace internal

namespace {

std::mutex gStartupLock;
int gStartups = 0;
std::atomic<std::uint32_t> gGeneration{1};

// Kernel read-ahead size: one receive takes up to this much from the kernel.
constexpr std::size_t kAheadCapacity = 65536;

bool Started() {
    std::lock_guard lock(gStartupLock);
    return gStartups > 0;
}

int PosixFamily(int family) { return family == AF_INET6 ? posix::kAfInet6 : posix::kAfInet; }

// Writes the address into the caller's buffer of *namelen bytes.
int CopyOut(const ::sockaddr_storage& p, sockaddr* name, int* namelen) {
    sockaddr_storage a;
    const int size = FromPosix(p, a);
    if (size == 0) return Fail(WSAEAFNOSUPPORT);
    if (*namelen < size) return Fail(WSAEFAULT);
    std::memcpy(static_cast<void*>(name), &a, static_cast<std::size_t>(size));
    *namelen = size;
    return 0;
}

// The name of a socket that was never bound: the wildcard address and port 0.
bool Unnamed(const ::sockaddr_storage& p) {
    if (p.ss_family == posix::kAfInet6) {
        ::sockaddr_in6 a;
        std::memcpy(&a, &p, sizeof a);
        const ::in6_addr any{};
        return a.sin6_port == 0 && std::memcmp(&a.sin6_addr, &any, sizeof any) == 0;
    }
    ::sockaddr_in a;
    std::memcpy(&a, &p, sizeof a);
    return a.sin_port == 0 && a.sin_addr.s_addr == 0;
}

// Takes the slot of a new descriptor; false (and the descriptor closed) when its number is beyond the
// table. The caller may hold another socket's lock.
bool Add(int fd, int family, bool established, bool nonBlocking = false) {
    SocketState* st = Slot(static_cast<SOCKET>(fd), true);
    if (!st) {
        ::close(fd);
        return false;
    }
    std::lock_guard lock(st->lock);
    st->Clear();
    st->inUse = true;
    st->fd = fd;
    st->family = family;
    st->generation = gGeneration++;
    st->established = established;
    st->nonBlocking = nonBlocking;
    return true;
}

// Moves what the kernel holds into the read-ahead, up to its capacity. Returns false with errno set on a
// failure other than "nothing there"; kernelEmpty tells that the kernel had nothing at all.
bool TopUpLocked(SocketState& st, std::size_t want, bool& kernelEmpty) {
    if (st.peerClosed || st.stickyError) return true;
    if (st.aheadStart > 0) {
        std::memmove(st.ahead.get(), st.ahead.get() + st.aheadStart, st.AheadSize());
        st.aheadEnd -= st.aheadStart;
        st.aheadStart = 0;
    }
    const std::size_t capacity = std::max(kAheadCapacity, want);
    const std::size_t have = st.aheadEnd;
    if (have >= capacity) return true;
    if (st.aheadCapacity < capacity) {
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (have) std::memcpy(bigger.get(), st.ahead.get(), have);
        st.ahead = std::move(bigger);
        st.aheadCapacity = capacity;
    }
    const ssize_t n = ::recv(st.fd, st.ahead.get() + have, capacity - have, MSG_DONTWAIT);
    if (n > 0) st.aheadEnd += static_cast<std::size_t>(n);
    if (n == 0) st.peerClosed = true;
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            kernelEmpty = true;
            return true;
        }
        if (errno == EINTR) return true;
        if (errno == ECONNRESET) st.stickyError = ECONNRESET;
        if (st.stickyError) return true;
        return false;
    }
    return true;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A receive of up to want bytes through the read-ahead, topped up from the kernel when it holds fewer.
// peek leaves them waiting; a delimiter (0-255, or -1 for none) found among them takes them up to and
// including the first one all the same, and a delimiter already held spares the top-up.
int ReceiveHeldLocked(SocketState& st, char* buf, std::size_t want, bool peek, int delimiter) {
    const char* found = nullptr;
    if (delimiter >= 0 && st.AheadSize() > 0)
        found = static_cast<const char*>(
            std::memchr(st.ahead.get() + st.aheadStart, delimiter, std::min(st.AheadSize(), want)));
    bool kernelEmpty = false;
    if (!found && st.AheadSize() < want && !TopUpLocked(st, want, kernelEmpty)) {
        const int err = errno;
        ReceivedLocked(st, false);
        if (st.AheadSize() == 0) return FailFromErrno(err);
    }
    const std::size_t have = st.AheadSize();
    std::size_t n = 0;
    if (have > 0) {
        // (A top-up, which only comes when no delimiter was held, may have moved the bytes.)
        const char* start = st.ahead.get() + st.aheadStart;
        n = std::min(have, want);
        if (delimiter >= 0 && !found) found = static_cast<const char*>(std::memchr(start, delimiter, n));
        if (found) n = static_cast<std::size_t>(found - start) + 1;
        std::memcpy(buf, start, n);
        if (!peek || found) st.aheadStart += n;
    }
    ReceivedLocked(st, kernelEmpty && st.AheadSize() == 0);
    if (n > 0) return static_cast<int>(n);
    if (st.stickyError) return FailFromErrno(st.stickyError);
    if (st.peerClosed) return 0;
    return Fail(WSAEWOULDBLOCK);
}

}  // namespace

// (The stand-in's address structures have member initializers, so copies into them go through void*.)
namespace internal {

int AddressSize(int family) {
    return family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                              : static_cast<int>(sizeof(sockaddr_in));
}

socklen_t ToPosix(const sockaddr* name, int namelen, ::sockaddr_storage& out) {
    out = ::sockaddr_storage{};
    std::int16_t family = 0;
    if (!name || namelen < static_cast<int>(sizeof family)) return Fail(WSAEFAULT), 0;
    std::memcpy(&family, name, sizeof family);
    if (family != AF_INET && family != AF_INET6) return Fail(WSAEAFNOSUPPORT), 0;
    if (namelen < AddressSize(family)) return Fail(WSAEFAULT), 0;
    if (family == AF_INET) {
        sockaddr_in a;
        std::memcpy(static_cast<void*>(&a), name, sizeof a);
        ::sockaddr_in p{};
        p.sin_family = posix::kAfInet;
        p.sin_port = a.sin_port;
        p.sin_addr.s_addr = a.sin_addr.s_addr;
        std::memcpy(&out, &p, sizeof p);
        return sizeof p;
    }
    sockaddr_in6 a;
    std::memcpy(static_cast<void*>(&a), name, sizeof a);
    ::sockaddr_in6 p{};
    p.sin6_family = posix::kAfInet6;
    p.sin6_port = a.sin6_port;
    p.sin6_flowinfo = a.sin6_flowinfo;
    std::memcpy(&p.sin6_addr, a.sin6_addr.s6_addr, sizeof p.sin6_addr);
    p.sin6_scope_id = a.sin6_scope_id;
    std::memcpy(&out, &p, sizeof p);
    return sizeof p;
}

int FromPosix(const ::sockaddr_storage& p, sockaddr_storage& out) {
    out = sockaddr_storage{};
    if (p.ss_family == posix::kAfInet) {
        ::sockaddr_in pa;
        std::memcpy(&pa, &p, sizeof pa);
        sockaddr_in a;
        a.sin_family = AF_INET;
        a.sin_port = pa.sin_port;
        a.sin_addr.s_addr = pa.sin_addr.s_addr;
        std::memcpy(static_cast<void*>(&out), &a, sizeof a);
        return sizeof a;
    }
    if (p.ss_family == posix::kAfInet6) {
        ::sockaddr_in6 pa;
        std::memcpy(&pa, &p, sizeof pa);
        sockaddr_in6 a;
        a.sin6_family = AF_INET6;
        a.sin6_port = pa.sin6_port;
        a.sin6_flowinfo = pa.sin6_flowinfo;
        std::memcpy(a.sin6_addr.s6_addr, &pa.sin6_addr, sizeof a.sin6_addr.s6_addr);
        a.sin6_scope_id = pa.sin6_scope_id;
        std::memcpy(static_cast<void*>(&out), &a, sizeof a);
        return sizeof a;
    }
    return 0;
}

}  // namespace internal

int WSAStartup(WORD versionRequested, WSADATA* data) {
    if (!data) return WSAEFAULT;
    if ((versionRequested & 0xFF) < 1) return WSAVERNOTSUPPORTED;
    {
        std::lock_guard lock(gStartupLock);
        if (gStartups++ == 0) StartNotifier();
    }
    *data = WSADATA{};
    data->wVersion = 0x0101;
    data->wHighVersion = 0x0101;
    std::snprintf(data->szDescription, sizeof data->szDescription,
                  "Windows Sockets 1.1 stand-in over POSIX sockets");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    rlimit rl{};
    unsigned long maxSockets = 65535;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < maxSockets) maxSockets = rl.rlim_cur;
    data->iMaxSockets = static_cast<unsigned short>(maxSockets);
    data->iMaxUdpDg = 65467;
    return 0;
}

int WSACleanup() {
    std::lock_guard lock(gStartupLock);
    if (gStartups == 0) return Fail(WSANOTINITIALISED);
    if (--gStartups == 0) StopNotifier();
    return 0;
}

SOCKET socket(int af, int type, int protocol) {
    if (!Started()) return Fail(WSANOTINITIALISED), INVALID_SOCKET;
    if (af != AF_INET && af != AF_INET6) return Fail(WSAEAFNOSUPPORT), INVALID_SOCKET;
    if (type != SOCK_STREAM) return Fail(WSAESOCKTNOSUPPORT), INVALID_SOCKET;
    if (protocol != 0 && protocol != IPPROTO_TCP) return Fail(WSAEPROTONOSUPPORT), INVALID_SOCKET;
    int fd = ::socket(PosixFamily(af), posix::kSockStream | SOCK_CLOEXEC, 0);
    if (fd < 0) return FailFromErrno(errno), INVALID_SOCKET;
    // IPv6 only until the program says otherwise, as on Windows, whatever this system's default is.
    const int v6Only = 1;
    if (af == AF_INET6 &&
        ::setsockopt(fd, posix::kIpprotoIpv6, posix::kIpv6V6only, &v6Only, sizeof v6Only) != 0) {
        const int err = errno;
        ::close(fd);
        return FailFromErrno(err), INVALID_SOCKET;
    }
    if (!Add(fd, af, false)) return Fail(WSAEMFILE), INVALID_SOCKET;
    return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET s) {
    LockedSocket st(s);
    if (!st) return Fail(WSAENOTSOCK);
    st->inEpoll = false;  // closing the descriptor takes it out of the poller's set
    UnwatchLocked(*st);
    const int fd = st->fd;
    st->Clear();
    // Closed under the slot's lock: a socket that gets the same number next waits for the slot, and a call
    // that found the slot before finds it free or already the new socket's, never half of each.
    if (::close(fd) != 0 && errno != EINTR) return FailFromErrno(errno);
    return 0;
}

int setsockopt(SOCKET s, int level, int optname, const void* optval, int optlen) {
    LockedSocket st(s);
    if (!st) return Fail(WSAENOTSOCK);
    // The two options that take an int flag.
    const bool v6Only = level == IPPROTO_IPV6 && optname == IPV6_V6ONLY;
    const bool noDelay = level == IPPROTO_TCP && optname == TCP_NODELAY;
    if (v6Only || noDelay) {
        if (!optval || optlen < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
        int flag;
        std::memcpy(&flag, optval, sizeof flag);
        flag = flag != 0;
        const int rc = v6Only
                           ? ::setsockopt(st->fd, posix::kIpprotoIpv6, posix::kIpv6V6only, &flag, sizeof flag)
                           : ::setsockopt(st->fd, posix::kIpprotoTcp, posix::kTcpNodelay, &flag, sizeof flag);
        if (rc != 0) return FailFromErrno(errno);
        return 0;
    }
    if (level != SOL_SOCKET || optname != SO_LINGER) return Fail(WSAENOPROTOOPT);
    if (!optval || optlen < static_cast<int>(sizeof(linger))) return Fail(WSAEFAULT);
    const auto* l = static_cast<const linger*>(optval);
    ::linger pl{l->l_onoff ? 1 : 0, l->l_linger};
    if (::setsockopt(st->fd, posix::kSolSocket, posix::kSoLinger, &pl, sizeof pl) != 0)
        return FailFromErrno(errno);
    return 0;
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
    ::sockaddr_storage addr;
    const socklen_t addrlen = ToPosix(name, namelen, addr);
    if (addrlen == 0) return SOCKET_ERROR;
    LockedSocket st(s);
    if (!st) return Fail(WSAENOTSOCK);
    if (addr.ss_family != PosixFamily(st->family)) return Fail(WSAEAFNOSUPPORT);
    const bool async = st->reg.window != 0;
    // The lock is held throughout: the notification thread sees the outcome only once it is recorded.
    if (::connect(st->fd, reinterpret_cast<::sockaddr*>(&addr), addrlen) == 0) {
        st->established = true;
        if (!async) return 0;
        WatchLocked(*st);
        // Completed at once: still announced by notification, as a non-blocking connect always is.
        if (st->reg.events & FD_CONNECT) PostLocked(*st, FD_CONNECT, 0);
        return Fail(WSAEWOULDBLOCK);
    }
    const int err = errno;
    if (async && err == EINPROGRESS) {
        st->connectPending = true;
        WatchLocked(*st);
        return Fail(WSAEWOULDBLOCK);
    }
    if (async && (err == ECONNREFUSED || err == ETIMEDOUT || err == ENETUNREACH || err == EHOSTUNREACH)) {
        if (st->reg.events & FD_CONNECT) PostLocked(*st, FD_CONNECT, MapErrno(err));
        return Fail(WSAEWOULDBLOCK);
    }
    return FailFromErrno(err);
}

int connect(SOCKET s, const sockaddr_in* name, int namelen) {
    return connect(s, reinterpret_cast<const sockaddr*>(name), namelen);
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
    ::sockaddr_storage addr;
    const socklen_t addrlen = ToPosix(name, namelen, addr);
    if (addrlen == 0) return SOCKET_ERROR;
    LockedSocket st(s);
    if (!st) return Fail(WSAENOTSOCK);
    if (addr.ss_family != PosixFamily(st->family)) return Fail(WSAEAFNOSUPPORT);
    if (::bind(st->fd, reinterpret_cast<::sockaddr*>(&addr), addrlen) != 0) return FailFromErrno(errno);
    return 0;
}

int bind(SOCKET s, const sockaddr_in* name, int namelen) {
    return bind(s, reinterpret_cast<const sockaddr*>(name), namelen);
}

int listen(SOCKET s, int backlog) {
    LockedSocket st(s);
    if (!st) return Fail(WSAENOTSOCK);
    if (::listen(st->fd, std::clamp(backlog, 0, 4096)) != 0) return FailFromErrno(errno);
    st->listening = true;
    WatchLocked(*st);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
    LockedSocket st(s);
    if (!st) return Fail(WSAENOTSOCK), INVALID_SOCKET;
    // Checked before a connection is taken: one whose peer cannot be told stays waiting.
    const bool room = !addr || (addrlen && *addrlen >= AddressSize(st->family));
    ::sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // The connection is non-blocking from the start when the listener is, as on the original sockets,
    // where it inherits the listener's mode: registering it for notifications then changes no flag.
    const int acceptFlags = SOCK_CLOEXEC | (st->nonBlocking ? SOCK_NONBLOCK : 0);
    int fd = room ? ::accept4(st->fd, reinterpret_cast<::sockaddr*>(&peer), &len, acceptFlags) : -1;
    const int err = room ? errno : EFAULT;
    // FD_ACCEPT may come again: at once if another connection is already waiting. Only the queue itself
    // tells: an arrival noted meanwhile may be the very connection just taken.
    st->acceptEnabled = true;
    st->acceptPending = false;
    if (fd < 0 && (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EFAULT)) {
        // Out of descriptors (or of room for the address) the connection stays queued, and announcing it
        // again at once would only have the program fail again, as fast as it can. The next arrival or
        // the program's next accept tells.
        return FailFromErrno(err), INVALID_SOCKET;
    }
    pollfd p{st->fd, POLLIN, 0};
    if (st->reg.window && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        if (st->reg.window && (st->reg.events & FD_ACCEPT)) {
            st->acceptEnabled = false;
            PostLocked(*st, FD_ACCEPT, 0);
        }
    }
    if (fd < 0) return FailFromErrno(err), INVALID_SOCKET;
    if (addr) CopyOut(peer, addr, addrlen);  // room was checked above; the family is the listener's
    if (!Add(fd, st->family, true, st->nonBlocking)) return Fail(WSAEMFILE), INVALID_SOCKET;
    return static_cast<SOCKET>(fd);
}

SOCKET accept(SOCKET s, sockaddr_in* addr, int* addrlen) {
    return accept(s, reinterpret_cast<sockaddr*>(addr), addrlen);
}

namespace {

// The result of a send as the original sockets give it.
int SentLocked(SocketState& st, ssize_t n) {
    if (n >= 0) return static_cast<int>(n);
    const int err = errno;
    // Linux answers EPIPE on a socket that never connected; the original sockets say "not connected",
    // and keep "can't send after shutdown" for a connection that was there.
    if ((err == EPIPE || err == ENOTCONN) && !st.established && !st.connectPending) return Fail(WSAENOTCONN);
    if (err == EAGAIN || err == EWOULDBLOCK) SendWouldBlockLocked(st);
    if (err == ECONNRESET) st.stickyError = ECONNRESET;
    return FailFromErrno(err);
}

}  // namespace

int send(SOCKET s, const void* buf, int len, int) {
    LockedSocket st(s);
    if (!st) return Fail(WSAENOTSOCK);
    if (st->stickyError) return FailFromErrno(st->stickyError);
    if (len < 0) return Fail(WSAEINVAL);
    return SentLocked(*st, ::send(st->fd, buf, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT));
}

int recv(SOCKET s, void* buf, int len, int flags) {
    LockedSocket st(s);
    if (!st) return Fail(WSAENOTSOCK);
    if (len < 0 || (len > 0 && !buf)) return Fail(WSAEFAULT);
    if (st->listening) return Fail(WSAENOTCONN);
    const std::size_t want = static_cast<std::size_t>(len);
    // A large receive takes what is held ahead, then goes straight into the caller's buffer for the rest:
    // bulk data is copied once, whatever a small read before it left ahead. One system call a pass: a
    // receive that finds the kernel empty answers at once.
    if (!(flags & MSG_PEEK) && want >= 4096 && !st->peerClosed && !st->stickyError) {
        std::size_t got = std::min(st->AheadSize(), want);
        if (got > 0) std::memcpy(buf, st->ahead.get() + st->aheadStart, got);
        st->aheadStart += got;
        int err = 0;
        if (got < want) {
            const ssize_t n = ::recv(st->fd, static_cast<char*>(buf) + got, want - got, MSG_DONTWAIT);
            err = n < 0 ? errno : 0;
            if (n > 0) got += static_cast<std::size_t>(n);
            if (n == 0) st->peerClosed = true;
            if (err == ECONNRESET) st->stickyError = ECONNRESET;
        }
        const bool kernelEmpty = WouldBlock(err);
        ReceivedLocked(*st, kernelEmpty && st->AheadSize() == 0);
        if (got > 0) return static_cast<int>(got);
        if (kernelEmpty) return Fail(WSAEWOULDBLOCK);
        if (err != 0 && err != EINTR && err != ECONNRESET) return FailFromErrno(err);
        // Otherwise the end or the reset, answered below.
    }
    return ReceiveHeldLocked(*st, static_cast<char*>(buf), want, (flags & MSG_PEEK) != 0, -1);
}

int recv_through(SOCKET s, char* buf, int len, char delimiter) {
    LockedSocket st(s);
    if (!st) return Fail(WSAENOTSOCK);
    if (len < 0 || (len > 0 && !buf)) return Fail(WSAEFAULT);
    if (st->listening) return Fail(WSAENOTCONN);
    return ReceiveHeldLocked(*st, buf, static_cast<std::size_t>(len), true,
                             static_cast<unsigned char>(delimiter));
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
    if (!name || !namelen || *namelen < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
    LockedSocket st(s);
    if (!st) return Fail(WSAENOTSOCK);
    ::sockaddr_storage p{};
    socklen_t len = sizeof p;
    if (::getsockname(st->fd, reinterpret_cast<::sockaddr*>(&p), &len) != 0) return FailFromErrno(errno);
    // An unbound socket has no name on the original sockets.
    if (Unnamed(p)) return Fail(WSAEINVAL);
    return CopyOut(p, name, namelen);
}

int getsockname(SOCKET s, sockaddr_in* name, int* namelen) {
    return getsockname(s, reinterpret_cast<sockaddr*>(name), namelen);
}

int getpeername(SOCKET s, sockaddr* name, int* namelen) {
    if (!name || !namelen || *namelen < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
    LockedSocket st(s);
    if (!st) return Fail(WSAENOTSOCK);
    ::sockaddr_storage p{};
    socklen_t len = sizeof p;
    if (::getpeername(st->fd, reinterpret_cast<::sockaddr*>(&p), &len) != 0) return FailFromErrno(errno);
    return CopyOut(p, name, namelen);
}

int getpeername(SOCKET s, sockaddr_in* name, int* namelen) {
    return getpeername(s, reinterpret_cast<sockaddr*>(name), namelen);
}

namespace {

// The socket's pending error, taken (as reading SO_ERROR does); errno when it cannot be read.
int TakePendingError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, posix::kSolSocket, posix::kSoError, &err, &len) != 0) return errno;
    return err;
}

bool ConnectionGone(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(fd, SOL_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
}

}  // namespace

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
    if (!argp) return Fail(WSAEFAULT);
    LockedSocket st(s);
    if (!st) return Fail(WSAENOTSOCK);
    constexpr std::uint64_t kMax = 0xFFFFFFFFu;
    if (cmd == FIONREAD) {
        int queued = 0;
        if (st->listening || ::ioctl(st->fd, posix::kFionread, &queued) != 0) queued = 0;
        *argp = static_cast<u_long>(
            std::min<std::uint64_t>(st->AheadSize() + static_cast<std::uint64_t>(queued), kMax));
        return 0;
    }
    if (cmd == SIO_UNSENT) {
        if (st->stickyError) return FailFromErrno(st->stickyError);
        if (st->listening) return Fail(WSAEINVAL);
        int unsent = 0;
        if (::ioctl(st->fd, posix::kSiocoutq, &unsent) != 0) return FailFromErrno(errno);
        if (unsent > 0 && ConnectionGone(st->fd)) {
            // The connection ended with bytes that will never be acknowledged: it was reset (or timed out).
            int err = TakePendingError(st->fd);
            if (err == 0 || err == EPIPE) err = ECONNRESET;
            st->stickyError = err;
            return FailFromErrno(err);
        }
        *argp = static_cast<u_long>(std::max(unsent, 0));
        return 0;
    }
    return Fail(WSAEINVAL);
}

int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
    if (exceptfds && exceptfds->fd_count > 0) return Fail(WSAEINVAL);
    const u_int reads = readfds ? readfds->fd_count : 0;
    const u_int writes = writefds ? writefds->fd_count : 0;
    if (reads + writes == 0) return Fail(WSAEINVAL);
    pollfd polls[2 * kSelectSetSize];
    bool readyNow[2 * kSelectSetSize] = {};
    bool anyReadyNow = false;
    for (u_int i = 0; i < reads + writes; ++i) {
        const bool reading = i < reads;
        const SOCKET s = reading ? readfds->fd_array[i] : writefds->fd_array[i - reads];
        LockedSocket st(s);
        if (!st) return Fail(WSAENOTSOCK);
        polls[i] = {st->fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
        // Bytes held ahead, the end or a reset already seen: readable without asking the kernel.
        if (reading && (st->AheadSize() > 0 || st->peerClosed || st->stickyError))
            readyNow[i] = anyReadyNow = true;
    }
    int ms = -1;
    if (timeout)
        ms = static_cast<int>(std::min<long>(timeout->tv_sec * 1000L + timeout->tv_usec / 1000L, 1L << 30));
    const int n = ::poll(polls, reads + writes, anyReadyNow ? 0 : ms);
    if (n < 0 && errno != EINTR) return FailFromErrno(errno);
    fd_set readyRead, readyWrite;
    for (u_int i = 0; i < reads + writes; ++i) {
        const bool ready = readyNow[i] || (n > 0 && polls[i].revents != 0);
        if (!ready) continue;
        if (i < reads)
            readyRead.fd_array[readyRead.fd_count++] = readfds->fd_array[i];
        else
            readyWrite.fd_array[readyWrite.fd_count++] = writefds->fd_array[i - reads];
    }
    if (readfds) *readfds = readyRead;
    if (writefds) *writefds = readyWrite;
    return static_cast<int>(readyRead.fd_count + readyWrite.fd_count);
}

u_long inet_addr(const char* cp) { return cp ? ::inet_addr(cp) : INADDR_NONE; }

int inet_pton(int af, const char* src, void* dst) {
    if (af != AF_INET && af != AF_INET6) return Fail(WSAEAFNOSUPPORT);
    if (!src || !dst) return Fail(WSAEFAULT);
    ::in6_addr a{};  // room for either family
    if (::inet_pton(PosixFamily(af), src, &a) != 1) return 0;
    std::memcpy(dst, &a, af == AF_INET6 ? sizeof(in6_addr) : sizeof(in_addr));
    return 1;
}

const char* inet_ntop(int af, const void* src, char* dst, std::size_t size) {
    if (af != AF_INET && af != AF_INET6) return Fail(WSAEAFNOSUPPORT), nullptr;
    if (!src || !dst) return Fail(WSAEFAULT), nullptr;
    ::in6_addr a{};
    std::memcpy(&a, src, af == AF_INET6 ? sizeof(in6_addr) : sizeof(in_addr));
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(PosixFamily(af), &a, text, sizeof text)) return FailFromErrno(errno), nullptr;
    const std::size_t n = std::strlen(text) + 1;
    if (n > size) return Fail(WSAEFAULT), nullptr;
    std::memcpy(dst, text, n);
    return dst;
}

const char* inet_ntoa(in_addr in) {
    thread_local char text[16];
    const auto* b = reinterpret_cast<const unsigned char*>(&in.s_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

u_short htons(u_short v) { return __builtin_bswap16(v); }
u_short ntohs(u_short v) { return __builtin_bswap16(v); }
u_long htonl(u_long v) { return __builtin_bswap32(v); }
u_long ntohl(u_long v) { return __builtin_bswap32(v); }

int gethostname(char* name, int namelen) {
    if (!name || namelen <= 0) return Fail(WSAEFAULT);
    if (::gethostname(name, static_cast<std::size_t>(namelen)) != 0) return FailFromErrno(errno);
    name[namelen - 1] = '\0';
    return 0;
}

int WSAAsyncSelect(SOCKET s, win32::HWND window, win32::UINT msg, long events) {
    if (!Started()) return Fail(WSANOTINITIALISED);
    if (events != 0 && window == 0) return Fail(WSAEINVAL);
    LockedSocket st(s);
    if (!st) return Fail(WSAENOTSOCK);
    UnwatchLocked(*st);
    st->reg = Registration{};
    if (!st->nonBlocking) {
        const int flags = ::fcntl(st->fd, F_GETFL);
        if (flags < 0 || ::fcntl(st->fd, F_SETFL, flags | O_NONBLOCK) != 0) return FailFromErrno(errno);
        st->nonBlocking = true;
    }
    if (events == 0) return 0;
    st->reg.window = window;
    st->reg.msg = msg;
    st->reg.events = events;
    st->reg.valid = std::make_shared<std::atomic<bool>>(true);
    st->generation = gGeneration++;
    st->readEnabled = true;
    st->readArmed = true;
    st->acceptEnabled = true;
    st->acceptPending = false;
    st->closePosted = false;
    // Bytes already in the read-ahead are announced at once, as data waiting at registration is.
    if (st->AheadSize() > 0 && (events & FD_READ)) {
        st->readEnabled = false;
        PostLocked(*st, FD_READ, 0);
    }
    // A socket that neither connects nor listens yet has nothing to announce (the system reports it as
    // hung up at once, which would only wake the notification thread): connect and listen watch it.
    if (st->listening || st->connectPending || st->established) WatchLocked(*st);
    return 0;
}

}  // namespace winsock
