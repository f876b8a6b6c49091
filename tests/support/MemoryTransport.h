// An in-memory connection for a TPowersock (through its connector or UseLayer): what the component sends
// is collected, and what the peer says is either given at once or answered line by line by a responder.
// Nothing touches the network, so a fuzz target or a test of the readers runs at memory speed.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "net/psock/Transport.h"
#include "platform/winsock/Winsock.h"

namespace testsupport {

class MemoryTransport final : public Psock::TTransport {
  public:
    // Called for every complete line (CR LF or LF stripped) that the component sends.
    using Responder = std::function<void(const std::string& line, MemoryTransport& peer)>;

    MemoryTransport() = default;
    // The peer says `bytes`, then closes its side.
    explicit MemoryTransport(std::string bytes) : in_(std::move(bytes)), peerClosed_(true) {}

    // What the component will read next.
    void Say(const std::string& bytes) { in_ += bytes; }
    void CloseFromPeer() { peerClosed_ = true; }
    void OnLine(Responder r) { responder_ = std::move(r); }
    const std::string& Sent() const { return sent_; }
    bool Closed() const { return closed_; }
    bool Graceful() const { return graceful_; }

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
        const std::size_t waiting = in_.size() - taken_;
        if (waiting == 0) return peerClosed_ ? 0 : Fail(winsock::WSAEWOULDBLOCK);
        const std::size_t n = std::min(waiting, static_cast<std::size_t>(std::max(length, 0)));
        std::memcpy(buffer, in_.data() + taken_, n);
        if (take) taken_ += n;
        return static_cast<int>(n);
    }

    std::string in_;
    std::size_t taken_ = 0;
    bool peerClosed_ = false;
    bool closed_ = false;
    bool graceful_ = false;
    std::string sent_;
    std::size_t answered_ = 0;
    Responder responder_;
};

}  // namespace testsupport
