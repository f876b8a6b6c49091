// TPowersock listening: bind to a local port, on every local address or on one, then accept one incoming
// connection, from anyone or from one peer address only.
#include "net/psock/Powersock.h"

namespace Psock {

using namespace winsock;

namespace {

const char* const kDataError = "Erreur à la création de données";

// A dotted IPv4 address; INADDR_NONE for anything else (a name, 255.255.255.255, an empty text).
winsock::u_long DottedAddress(const std::string& text) {
    if (text.empty() || text.find('\0') != std::string::npos) return INADDR_NONE;
    return inet_addr(text.c_str());
}

}  // namespace

void TPowersock::Listen(bool UseLookupMessage) {
    StatusMessage(8, "A l'écoute");
    FRemoteAddress.sin_addr.s_addr = inet_addr("0.0.0.0");
    FRemoteAddress.sin_family = AF_INET;
    FRemoteAddress.sin_port = htons(static_cast<u_short>(FPort & 0xFFFF));
    FAsyncDone = false;
    // Failures here show only as an Accept that waits until it is cancelled.
    winsock::bind(FSocket, &FRemoteAddress, sizeof FRemoteAddress);
    WSAAsyncSelect(FSocket, FSockWindow, UseLookupMessage ? WM_LOOKUPDONE : WM_SOCKETEVENT, FD_ACCEPT);
    winsock::listen(FSocket, 1);
}

void TPowersock::Listen(bool UseLookupMessage, const std::string& BindAddress) {
    StatusMessage(8, "A l'écoute");
    const winsock::u_long address = BindAddress.empty() ? INADDR_ANY : DottedAddress(BindAddress);
    if (address == INADDR_NONE) throw ESockError("Adresse d'écoute invalide : " + BindAddress);
    FRemoteAddress.sin_addr.s_addr = address;
    FRemoteAddress.sin_family = AF_INET;
    FRemoteAddress.sin_port = htons(static_cast<u_short>(FPort & 0xFFFF));
    FAsyncDone = false;
    // A listen after a failed bind would bind the socket to a port of the system's choice on every
    // address: each step runs only when the one before it succeeded.
    if (winsock::bind(FSocket, &FRemoteAddress, sizeof FRemoteAddress) == SOCKET_ERROR ||
        WSAAsyncSelect(FSocket, FSockWindow, UseLookupMessage ? WM_LOOKUPDONE : WM_SOCKETEVENT, FD_ACCEPT) ==
            SOCKET_ERROR ||
        winsock::listen(FSocket, 1) == SOCKET_ERROR) {
        ErrorManager(WSAEWOULDBLOCK);
        throw ESockError("Echec de la mise à l'écoute");
    }
}

void TPowersock::SetAcceptFrom(const std::string& PeerAddress) {
    if (PeerAddress.empty()) {
        FAcceptFrom.clear();
        FAcceptFromAddress = 0;
        return;
    }
    const winsock::u_long address = DottedAddress(PeerAddress);
    if (address == INADDR_NONE) throw ESockError("Adresse de pair invalide : " + PeerAddress);
    FAcceptFrom = PeerAddress;
    FAcceptFromAddress = address;
}

std::uint16_t TPowersock::Accept() {
    StatusMessage(4, "Acceptation");
    for (;;) {
        PumpedWait(false, [this] { return FAsyncDone || FCanceled; });
        if (FCanceled) throw ESockError("Acceptation annulée");
        if (!FLastEventOK) throw ESockError(kDataError);
        // With a peer filter a refused connection sends the wait back for the next announcement, which the
        // accept call below posts again when another connection already waits.
        if (!FAcceptFrom.empty()) FAsyncDone = false;
        TSocketAddress peer{};
        int len = sizeof peer;
        const SOCKET s = winsock::accept(FSocket, &peer, &len);
        if (s == INVALID_SOCKET) {
            ErrorManager(WSAEWOULDBLOCK);
            // The announced connection went away: no handle to give.
            throw ESockError(kDataError);
        }
        if (s >= kNoSocket) {
            closesocket(s);
            throw ESockError(kDataError);
        }
        if (!FAcceptFrom.empty() && peer.sin_addr.s_addr != FAcceptFromAddress) {
            StatusMessage(4, std::string("Connexion refusée de ") + inet_ntoa(peer.sin_addr));
            // Reset rather than closed: the stranger learns nothing more than that it was refused.
            const linger abortive{1, 0};
            winsock::setsockopt(s, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            closesocket(s);
            continue;
        }
        FRemoteAddress = peer;
        FCloseError = 0;
        WSAAsyncSelect(s, FSockWindow, WM_SOCKETEVENT, kSocketEvents);
        return static_cast<std::uint16_t>(s);
    }
}

}  // namespace Psock
