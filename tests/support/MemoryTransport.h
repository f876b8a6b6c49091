// An in-memory connection for a TPowersock (through its connector or UseLayer): what the component sends
// is collected, and what the peer says is either given at once or answered line by line by a responder.
// Nothing touches the network, so a fuzz target or a test of the readers runs at memory speed.
//
// A socket tells its component by a notification that something can be read, and the component's waits
// end on it. Without notifications (Notify) a component that waits on this transport, for the rest of a
// line that the peer closed without its end say, comes back only at its idle bound of 50 ms.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "net/psock/Transport.h"
#include "platform/win32/Windows.h"
#include "platform/winsock/Winsock.h"

namespace testsupport {

class MemoryTransport final : public Psock::TTransport {
  public:
    // Called for every complete line (CR LF or LF stripped) that the component sends.
    using Responder = std::function<void(const std::string& line, MemoryTransport& peer)>;

    MemoryTransport() = default;
    // The peer says `bytes`, then closes its side.
    explicit MemoryTransport(std::string bytes) : in_(std::move(bytes)), peerClosed_(true) {}

    // What the component will read next (after any pieces still on their way).
    void Say(const std::string& bytes) {
        if (pieces_.empty())
            in_ += bytes;
        else
            pieces_.push_back(bytes);
        Signal();
    }
    // The peer says `bytes` in pieces of `size` bytes (at least one), after what was said before: one more
    // piece arrives with each read, so that the component finds lines cut at any place and comes back for
    // their rest.
    void SayInPieces(const std::string& bytes, std::size_t size) {
        size = std::max<std::size_t>(size, 1);
        for (std::size_t at = 0; at < bytes.size(); at += size) pieces_.push_back(bytes.substr(at, size));
        Signal();
    }
    void CloseFromPeer() {
        peerClosed_ = true;
        Signal();
    }
    // From now on `message` goes to `window` with FD_READ whenever a read would find something (bytes, or
    // the end after the peer's close) and the last such notification has not been delivered yet: after the
    // peer says something or closes, and after every read that leaves something, as a socket selected for
    // FD_READ is told again after each receive.
    void Notify(win32::HWND window, win32::UINT message) {
        window_ = window;
        message_ = message;
        Signal();
    }
    void OnLine(Responder r) { responder_ = std::move(r); }
    const std::string& Sent() const { return sent_; }
    bool Closed() const { return closed_; }
    bool Graceful() const { return graceful_; }
    // The notifications posted so far.
    int Notifications() const { return notifications_; }

    int Peek(char* buffer, int length) override { return Read(buffer, length, false); }
    int Take(char* buffer, int length) override { return Read(buffer, length, true); }
    int Send(const char* buffer, int length) override {
        if (closed_) return Fail(winsock::WSAENOTCONN);
        sent_.append(buffer, static_cast<std::size_t>(length));
        for (std::size_t end; (end = sent_.find('\n', answered_)) != std::string::npos;) {
            std::string line = sent_.substr(answered_, end - answered_);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            answered_ = end + 1;
            if (responder_) responder_(line, *this);
        }
        return length;
    }
    int Shutdown() override {
        graceful_ = true;
        return 0;
    }
    int Close() override {
        closed_ = true;
        return 0;
    }
    int Pending(std::int64_t& count) override {
        count = closed_ ? 0 : static_cast<std::int64_t>(in_.size() - taken_);
        return 0;
    }
    int Unsent(std::int64_t& count) override {
        count = 0;
        return 0;
    }

  private:
    static int Fail(int error) {
        winsock::WSASetLastError(error);
        return winsock::SOCKET_ERROR;
    }
    int Read(char* buffer, int length, bool take) {
        if (closed_) return Fail(winsock::WSAENOTCONN);
        if (!pieces_.empty()) {
            in_ += pieces_.front();
            pieces_.pop_front();
        }
        const std::size_t waiting = in_.size() - taken_;
        if (waiting == 0) return peerClosed_ ? 0 : Fail(winsock::WSAEWOULDBLOCK);
        const std::size_t n = std::min(waiting, static_cast<std::size_t>(std::max(length, 0)));
        std::memcpy(buffer, in_.data() + taken_, n);
        if (take) taken_ += n;
        Signal();
        return static_cast<int>(n);
    }
    void Signal() {
        if (!window_ || closed_ || (taken_ == in_.size() && pieces_.empty() && !peerClosed_)) return;
        // Deliveries on this thread have not moved since the last notification: it is still queued.
        const std::uint64_t delivered = win32::DeliveredMessageCount();
        if (notifications_ > 0 && delivered == deliveredAtPost_) return;
        if (win32::PostMessage(window_, message_, 0, winsock::FD_READ)) ++notifications_;
        deliveredAtPost_ = delivered;
    }

    std::string in_;  // what has arrived
    std::size_t taken_ = 0;
    std::deque<std::string> pieces_;  // what is still on its way
    bool peerClosed_ = false;
    bool closed_ = false;
    bool graceful_ = false;
    std::string sent_;
    std::size_t answered_ = 0;
    Responder responder_;
    win32::HWND window_ = 0;
    win32::UINT message_ = 0;
    int notifications_ = 0;
    std::uint64_t deliveredAtPost_ = 0;
};

}  // namespace testsupport
