// The plain transport over the sockets layer.
#include "net/psock/SocketTransport.h"

#include "platform/winsock/Winsock.h"

namespace Psock {

using namespace winsock;

int TSocketTransport::Peek(char* Buffer, int Length) { return recv(FSocket, Buffer, Length, MSG_PEEK); }

int TSocketTransport::Take(char* Buffer, int Length) { return recv(FSocket, Buffer, Length, 0); }

int TSocketTransport::TakeThrough(char* Buffer, int Length, char Delimiter) {
    return recv_through(FSocket, Buffer, Length, Delimiter);
}

int TSocketTransport::Send(const char* Buffer, int Length) {
    return winsock::send(FSocket, Buffer, Length, 0);
}

// Lingering switched off (l_onoff 0), so a later closesocket returns at once while the system
// still delivers queued data and closes gracefully, unlike the reset an accept refusal sets up.
int TSocketTransport::Shutdown() {
    const linger graceful{0, 0};
    return winsock::setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &graceful, sizeof graceful);
}

int TSocketTransport::Close() { return closesocket(FSocket); }

int TSocketTransport::Pending(std::int64_t& Count) {
    winsock::u_long n = 0;
    const int rc = ioctlsocket(FSocket, FIONREAD, &n);
    // On failure Count is 0 rather than left as it was, so a caller that ignores the return code
    // sees no pending bytes.
    Count = rc == SOCKET_ERROR ? 0 : n;
    return rc;
}

int TSocketTransport::Unsent(std::int64_t& Count) {
    winsock::u_long n = 0;
    // WaitUntilSent polls this count until it reaches 0.
    const int rc = ioctlsocket(FSocket, SIO_UNSENT, &n);
    Count = rc == SOCKET_ERROR ? 0 : n;
    return rc;
}

}  // namespace Psock
