// The TLS layer over the connection beneath it.
#include "net/psock/TlsTransport.h"

#include "platform/winsock/Winsock.h"

namespace Psock {

using namespace winsock;

int TTlsTransport::TLowerLink::Result(int N) {
    if (N >= 0) return N;
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return tls::kWouldBlock;
    FError = error;
    return tls::kFailed;
}

int TTlsTransport::TLowerLink::Receive(char* Buffer, int Length) { return Result(FLower.Take(Buffer, Length)); }

int TTlsTransport::TLowerLink::Send(const char* Buffer, int Length) { return Result(FLower.Send(Buffer, Length)); }

TTlsTransport::TTlsTransport(std::shared_ptr<tls::TContext> Context, TTransport& Lower,
                             std::unique_ptr<TTransport> OwnedLower, const std::string& HostName,
                             tls::TConnection::Sessions Reuse, bool StrictEnd)
    : FOwnedLower(std::move(OwnedLower)),
      FLower(Lower),
      FLink(FLower),
      FSession(std::move(Context), FLink, tls::TConnection::Role::Client, HostName, Reuse, StrictEnd) {}

TTlsTransport::~TTlsTransport() = default;

int TTlsTransport::Result(int N) {
    if (N >= 0) return N;
    if (N == tls::kWouldBlock) {
        WSASetLastError(WSAEWOULDBLOCK);
    } else {
        // A reset or a closed socket beneath tells itself; anything else is the TLS layer's own failure.
        WSASetLastError(FSession.FailureText().empty() && FLink.Error() != 0 ? FLink.Error() : WSAECONNABORTED);
    }
    return SOCKET_ERROR;
}

int TTlsTransport::Handshake() {
    const int r = FSession.Handshake();
    return r == 1 ? 1 : Result(r);
}

int TTlsTransport::SendEnd() {
    const int r = FSession.SendEnd();
    return r == 1 ? 1 : Result(r);
}

int TTlsTransport::Peek(char* Buffer, int Length) { return Result(FSession.Peek(Buffer, Length)); }

int TTlsTransport::Take(char* Buffer, int Length) { return Result(FSession.Take(Buffer, Length)); }

int TTlsTransport::Send(const char* Buffer, int Length) { return Result(FSession.Send(Buffer, Length)); }

int TTlsTransport::Shutdown() { return FLower.Shutdown(); }

int TTlsTransport::Close() {
    if (FClosed) return 0;
    FClosed = true;
    // The peer learns that the stream ended here, not that it was cut: one try, without waiting.
    if (FSession.HandshakeDone() && FSession.FailureText().empty()) FSession.SendEnd();
    return FOwnedLower ? FOwnedLower->Close() : 0;
}

int TTlsTransport::Pending(std::int64_t& Count) {
    std::int64_t below = 0;
    const int rc = FLower.Pending(below);
    Count = FSession.Buffered() + below;
    // The close notification leaves the end to the handshake that still waits for the peer (a close then
    // fails it with its reason), and to the reader where a missing close_notify means lost data.
    const bool judging = !FSession.HandshakeDone() || (FSession.StrictEnd() && !FSession.EndSeen());
    if (judging && FSession.FailureText().empty()) ++Count;
    return rc == SOCKET_ERROR && Count == 0 ? SOCKET_ERROR : 0;
}

int TTlsTransport::Unsent(std::int64_t& Count) {
    // Records still gathered in the layer count as unsent; asking hands them down when the socket takes
    // them, so a drain that polls this makes them go.
    const std::int64_t gathered = FSession.Unflushed();
    if (gathered < 0) {
        Count = 0;
        return Result(tls::kFailed);
    }
    const int rc = FLower.Unsent(Count);
    Count += gathered;
    return rc;
}

}  // namespace Psock
