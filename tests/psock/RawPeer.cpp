/*
 * Plain POSIX helpers give the tests peers that the component must handle: a client from a chosen
 * loopback address, a listener whose accepted connections get a chosen receive buffer size, a
 * reader thread that takes bytes slowly, and an abortive close. Waits are bounded: each blocking
 * step goes through poll with a time limit, using RemainingMs to count down one deadline over
 * several polls. SlowReader shares its count between its thread and callers under one mutex, so
 * Arrived can add the kernel's queued bytes without counting any of them twice or missing them.
 */
#include "psock/RawPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace rawpeer {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Address(const char* dotted, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is stored in network byte order.
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

int RemainingMs(Clock::time_point deadline) {
    // A passed deadline gives 0 and never a negative value, because poll would treat a negative
    // timeout as a wait without end.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

int ConnectFrom(const char* localAddress, std::uint16_t port, const char* toAddress) {
    // Non-blocking, so that the connect can be bounded by the 5 s poll below.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // Port 0 lets the system choose the local port on the given address.
    sockaddr_in local = Address(localAddress, 0);
    sockaddr_in remote = Address(toAddress, port);
    // EINPROGRESS is the usual result of a non-blocking connect: the connection is still being
    // made and is checked below.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writable means the attempt ended; SO_ERROR tells whether it failed, for example when it is
    // refused because no socket listens on that address.
    if (::poll(&p, 1, 5000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void Close(int fd) {
    if (fd >= 0) ::close(fd);
}

void Reset(int fd) {
    // A linger of zero time makes close send a reset instead of an orderly end.
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
}

std::size_t ReceiveSome(int fd, char* buffer, std::size_t n, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, RemainingMs(deadline)) != 1) break;
        const ssize_t r = ::recv(fd, buffer + got, n - got, MSG_DONTWAIT);
        // EAGAIN and EINTR only retry; end of stream or any other error stops with what was
        // received so far.
        if (r <= 0 && !(r < 0 && (errno == EAGAIN || errno == EINTR))) break;
        if (r > 0) got += static_cast<std::size_t>(r);
    }
    return got;
}

Ending WaitForEnd(int fd, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, RemainingMs(deadline)) != 1) return Ending::StillOpen;
        const ssize_t r = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // 0 bytes is an orderly close, ECONNRESET is a reset, and any other error also counts as
        // closed; data that arrives is thrown away and the loop goes on.
        if (r == 0) return Ending::Closed;
        if (r < 0 && errno == ECONNRESET) return Ending::Reset;
        if (r < 0 && errno != EAGAIN && errno != EINTR) return Ending::Closed;
    }
}

Listener::Listener(int receiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted connections inherit the size; it must be set before the handshake to shape the window.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a = Address("127.0.0.1", 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // The port the system chose on bind is read back from the socket.
    port_ = LocalPort(fd_);
}

Listener::~Listener() { ::close(fd_); }

int Listener::Accept(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // -1 when no connection came within ms.
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

SlowReader::SlowReader(int fd, std::size_t chunk, int pauseMs, int maxMs)
    : fd_(fd), thread_([this, chunk, pauseMs, maxMs] { Run(chunk, pauseMs, maxMs); }) {}

SlowReader::~SlowReader() {
    // Run checks stop_ once per pass, so the join waits at most about one pause.
    stop_ = true;
    thread_.join();
}

void SlowReader::Run(std::size_t chunk, int pauseMs, int maxMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
    std::vector<char> buffer(chunk);
    while (!stop_ && Clock::now() < deadline) {
        if (!paused_) {
            // A read and its addition to received_ happen under the lock, so Arrived never sees
            // bytes that have left the kernel queue but are not yet counted.
            std::lock_guard guard(lock_);
            const ssize_t r = ::recv(fd_, buffer.data(), chunk, MSG_DONTWAIT);
            if (r > 0) received_ += static_cast<std::size_t>(r);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
        // The sleep also runs while paused, so a paused reader still checks stop_ and the
        // deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    ended_ = true;
}

std::size_t SlowReader::Arrived() {
    std::lock_guard guard(lock_);
    int queued = 0;
    // A failed FIONREAD counts as nothing queued.
    if (::ioctl(fd_, FIONREAD, &queued) != 0) queued = 0;
    return received_ + static_cast<std::size_t>(queued);
}

}  // namespace rawpeer
