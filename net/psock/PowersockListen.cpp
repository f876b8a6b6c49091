// TPowersock listening: bind to a local port, on every local address or on one, then accept one incoming
// connection, from anyone or from one peer address only.
#include "net/psock/PowersockLink.h"
#include "net/psock/Wait.h"

namespace Psock {

using namespace winsock;

namespace {

const char* const kDataError = "Erreur à la création de données";

}  // namespace

// Binds FSocket (made anew when its family differs) to the address and listens; false at the first step
// that fails. A listen after a failed bind would bind the socket to a port of the system's choice on every
// address: each step runs only when the one before it succeeded.
bool TPowersock::BindAndListen(const TNetAddress& Address, bool DualStack, bool UseLookupMessage) {
    if (!UseSocketFamily(Address.SocketFamily())) return false;
    FRemoteAddress = Address;
    const int takeIPv4Too = 0;
    sockaddr_storage local;
    const int length = Address.ToSockaddr(local);
    return (!DualStack || winsock::setsockopt(FSocket, IPPROTO_IPV6, IPV6_V6ONLY, &takeIPv4Too,
                                              sizeof takeIPv4Too) != SOCKET_ERROR) &&
           winsock::bind(FSocket, reinterpret_cast<const sockaddr*>(&local), length) != SOCKET_ERROR &&
           WSAAsyncSelect(FSocket, FSockWindow, UseLookupMessage ? WM_LOOKUPDONE : WM_SOCKETEVENT,
                          FD_ACCEPT) != SOCKET_ERROR &&
           winsock::listen(FSocket, 1) != SOCKET_ERROR;
}

void TPowersock::Listen(bool UseLookupMessage) {
    StatusMessage(8, "A l'écoute");
    FAsyncDone = false;
    const auto port = static_cast<std::uint16_t>(FPort & 0xFFFF);
    // One socket for both families where the machine has IPv6. Failures here show only as an Accept that
    // waits until it is cancelled.
    if (!BindAndListen(TNetAddress::Any(TNetAddress::TFamily::IPv6, port), true, UseLookupMessage))
        BindAndListen(TNetAddress::Any(TNetAddress::TFamily::IPv4, port), false, UseLookupMessage);
}

void TPowersock::Listen(bool UseLookupMessage, const std::string& BindAddress) {
    if (BindAddress.empty()) {
        Listen(UseLookupMessage);
        return;
    }
    StatusMessage(8, "A l'écoute");
    auto address = TNetAddress::FromText(BindAddress);
    if (!address) throw ESockError("Adresse d'écoute invalide : " + BindAddress);
    address->SetPort(static_cast<std::uint16_t>(FPort & 0xFFFF));
    FAsyncDone = false;
    if (!BindAndListen(*address, false, UseLookupMessage)) {
        ErrorManager(WSAEWOULDBLOCK);
        throw ESockError("Echec de la mise à l'écoute");
    }
}

void TPowersock::SetAcceptFrom(const std::string& PeerAddress) {
    if (PeerAddress.empty()) {
        FAcceptFrom.clear();
        FAcceptFromAddress = TNetAddress();
        return;
    }
    const auto address = TNetAddress::FromText(PeerAddress);
    if (!address) throw ESockError("Adresse de pair invalide : " + PeerAddress);
    FAcceptFrom = PeerAddress;
    FAcceptFromAddress = *address;
}

std::uint16_t TPowersock::Accept() { return TakeConnection(true); }

std::uint16_t TPowersock::AcceptForAdoption() { return TakeConnection(false); }

std::uint16_t TPowersock::TakeConnection(bool RegisterHere) {
    StatusMessage(4, "Acceptation");
    for (;;) {
        // No time-out of its own: a caller that wants one arms the component's timer around it.
        TWait wait(*this, TWait::TTimer::None);
        if (!FAsyncDone && !wait.Canceled()) wait.Until([&] { return FAsyncDone || wait.Canceled(); });
        if (wait.Canceled()) throw ESockError("Acceptation annulée");
        if (!FLastEventOK) throw ESockError(kDataError);
        // With a peer filter a refused connection sends the wait back for the next announcement, which the
        // accept call below posts again when another connection already waits.
        if (!FAcceptFrom.empty()) FAsyncDone = false;
        sockaddr_storage from{};
        int len = sizeof from;
        const SOCKET s = winsock::accept(FSocket, reinterpret_cast<sockaddr*>(&from), &len);
        if (s == INVALID_SOCKET) {
            ErrorManager(WSAEWOULDBLOCK);
            // The announced connection went away: no handle to give.
            throw ESockError(kDataError);
        }
        if (s >= kNoSocket) {
            closesocket(s);
            throw ESockError(kDataError);
        }
        const TNetAddress peer = TNetAddress::FromSockaddr(from).value_or(TNetAddress());
        if (!FAcceptFrom.empty() && !peer.SameHost(FAcceptFromAddress)) {
            StatusMessage(4, "Connexion refusée de " + peer.Text());
            // Reset rather than closed: the stranger learns nothing more than that it was refused.
            const linger abortive{1, 0};
            winsock::setsockopt(s, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            closesocket(s);
            continue;
        }
        FRemoteAddress = peer;
        FCloseError = 0;
        if (RegisterHere) WSAAsyncSelect(s, FSockWindow, WM_SOCKETEVENT, kSocketEvents);
        return static_cast<std::uint16_t>(s);
    }
}

void TPowersock::AdoptConnection(std::uint16_t Handle, const TNetAddress& Peer) {
    if (FSocket != kNoSocket) closesocket(FSocket);
    FSocket = Handle;
    FRemoteAddress = Peer;
    FCloseError = 0;
    WSAAsyncSelect(Handle, FSockWindow, WM_SOCKETEVENT, kSocketEvents);
}

}  // namespace Psock
