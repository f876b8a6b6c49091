// Plain POSIX sockets on loopback addresses for the component's tests, where the scripted peer cannot
// play the part: a client bound to another loopback address, a reader that takes its bytes slowly.
// (Kept apart from the component's headers: the POSIX socket macros clash with the Windows Sockets names.)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace rawpeer {

// A blocking TCP connection from localAddress (port of the system's choice) to toAddress:port; -1 when
// it fails (refused, or not within 5 s).
int ConnectFrom(const char* localAddress, std::uint16_t port, const char* toAddress = "127.0.0.1");
std::uint16_t LocalPort(int fd);
void Close(int fd);
// Abortive close: the other side gets a reset.
void Reset(int fd);
// Receives up to n bytes within ms; the bytes received.
std::size_t ReceiveSome(int fd, char* buffer, std::size_t n, int ms);

enum class Ending { Closed, Reset, StillOpen };
// Discards what arrives until the connection ends or ms pass.
Ending WaitForEnd(int fd, int ms);

// A listener on 127.0.0.1, port of the system's choice. A receive buffer size other than 0 is given to
// the connections it accepts (so that they hold little unread data).
class Listener {
  public:
    explicit Listener(int receiveBuffer = 0);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t Port() const { return port_; }
    // The next connection within ms; -1 when none came.
    int Accept(int ms);

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Reads a connection on a thread of its own, chunk bytes every pauseMs, until the peer closes or maxMs
// pass. Pause() stops the reading (what arrives then stays in the kernel), Resume() goes on.
class SlowReader {
  public:
    SlowReader(int fd, std::size_t chunk, int pauseMs, int maxMs);
    ~SlowReader();
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;
    void Pause() { paused_ = true; }
    void Resume() { paused_ = false; }
    // Every byte that reached this end: read by the thread, or waiting in the kernel's receive queue.
    std::size_t Arrived();
    bool Ended() const { return ended_; }

  private:
    void Run(std::size_t chunk, int pauseMs, int maxMs);
    int fd_;
    std::mutex lock_;  // a read and its count go together, so that Arrived is exact
    std::size_t received_ = 0;
    std::atomic<bool> paused_ = false;
    std::atomic<bool> stop_ = false;
    std::atomic<bool> ended_ = false;
    std::thread thread_;
};

}  // namespace rawpeer
