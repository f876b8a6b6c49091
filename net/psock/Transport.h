// The one seam through which every byte of a TPowersock connection passes: the line reader, Read, the
// transfers and the listings peek, take and send here, never on the socket itself. The plain transport
// works on the component's socket; a TLS layer wraps it behind the same calls, and the tests put an
// in-memory connection in its place.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace Psock {

// Each call answers as the socket call it stands for: a count of bytes (> 0); 0 when the peer has closed
// and nothing is left to read; or SOCKET_ERROR (-1) with the calling thread's last socket error set:
// WSAEWOULDBLOCK when nothing waits (or no room is left to send), WSAENOTCONN when no connection exists,
// WSAECONNRESET after a reset. A transport never blocks: the component waits, processing messages, and
// comes back on the next notification.
class TTransport {
  public:
    virtual ~TTransport() = default;

    // Copies up to Length waiting bytes and leaves them waiting.
    virtual int Peek(char* Buffer, int Length) = 0;
    // Takes up to Length waiting bytes.
    virtual int Take(char* Buffer, int Length) = 0;
    // A line reader's peek and take in one: looks at up to Length waiting bytes and, when Delimiter is among
    // them, takes them up to and including the first one; otherwise leaves them all waiting, as Peek. The
    // answer is the count copied either way (the last byte copied is Delimiter exactly when they were
    // taken). A transport that can do it under one lock says so; this one peeks, then takes.
    virtual int TakeThrough(char* Buffer, int Length, char Delimiter) {
        const int n = Peek(Buffer, Length);
        if (n <= 0) return n;
        const auto* found =
            static_cast<const char*>(std::memchr(Buffer, Delimiter, static_cast<std::size_t>(n)));
        return found ? Take(Buffer, static_cast<int>(found - Buffer) + 1) : n;
    }
    virtual int Send(const char* Buffer, int Length) = 0;
    // From now on the close ends the connection gracefully (what is queued still goes, then the end)
    // instead of resetting it.
    virtual int Shutdown() = 0;
    // Ends the connection; the transport may be used again by the next one.
    virtual int Close() = 0;
    // The bytes received that a Take would find now.
    virtual int Pending(std::int64_t& Count) = 0;
    // The bytes sent that the peer has not acknowledged yet (0 when none, or when never connected).
    virtual int Unsent(std::int64_t& Count) = 0;
    // Why the last call failed when the sockets layer's error number cannot say it (a TLS layer's
    // failure); empty otherwise.
    virtual std::string FailureText() const { return {}; }
};

}  // namespace Psock
