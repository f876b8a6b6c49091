// TPowersock connection lifecycle: host resolution, connect, disconnect, cancel and the address queries.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "net/psock/PowersockLink.h"
#include "net/psock/Wait.h"

namespace Psock {

using namespace win32;
using namespace winsock;

namespace {
// Connect tells a time-out or a cancel from a plain lookup failure by comparing the caught message
// with these two exact texts, so the thrown text and the tested text must stay the same.
const char* const kLookupTimedOut = "Temps dépassé pour la recherche de l'hôte";
const char* const kLookupCanceled = "Recherche de l'hôte annulée";
}  // namespace

// A lookup ended by time-out or cancel is withdrawn, so that it never writes into FHostInfo later nor
// completes into the next lookup.
void TPowersock::WithdrawLookup() {
    if (FLookup) WSACancelAsyncRequest(FLookup);
    // Zero means no lookup is pending, so a call with nothing pending does nothing.
    FLookup = 0;
}

// Resolves the proxy name when one is set, otherwise the host. On success FRemoteAddresses holds
// the results and FRemoteAddress the first of them; on any failure the list is left empty and an
// ESockError is thrown.
void TPowersock::ResolveRemoteHost() {
    StatusMessage(8, "Résolution de l'hôte");
    const std::string& name = FProxy.empty() ? FHost : FProxy;
    FRemoteAddresses.clear();
    FRemoteAddress = TNetAddress();
    // A name already in numeric form skips the asynchronous lookup and gives a one-entry list,
    // with no OnHostResolved call.
    if (const auto numeric = TNetAddress::FromText(name)) {
        FRemoteAddresses.push_back(*numeric);
        FRemoteAddress = *numeric;
        return;
    }
    // The request gets a zero-terminated copy of the name in FSockBuffer; a longer name is cut to
    // kSockBufferSize characters.
    const std::size_t len = std::min<std::size_t>(name.size(), kSockBufferSize);
    std::memcpy(FSockBuffer.get(), name.data(), len);
    FSockBuffer[len] = '\0';
    {
        TWait wait(*this);
        // The flag is reset before the request is issued, so only this request's completion or a
        // failed start ends the wait.
        FAsyncDone = false;
        WithdrawLookup();
        FLookup = WSAAsyncGetAddrInfo(FSockWindow, WM_LOOKUPDONE, FSockBuffer.get(), FHostInfo.get());
        // A request that cannot start counts as already finished with a failure, so the wait
        // returns at once and the FLastEventOK check below throws.
        if (!FLookup) FLastEventOK = false, FAsyncDone = true;
        wait.Until([&] { return FAsyncDone || wait.TimedOut() || wait.Canceled(); });
    }
    // Time-out and cancel are tested before FLastEventOK so that their own messages are thrown,
    // and the pending request is withdrawn first.
    if (FTimedOut) {
        WithdrawLookup();
        throw ESockError(kLookupTimedOut);
    }
    if (CancelRequested()) {
        WithdrawLookup();
        throw ESockError(kLookupCanceled);
    }
    // The lookup has completed, so its handle needs no cancel.
    FLookup = 0;
    if (!FLastEventOK) throw ESockError("Echec de la recherche de l'hôte");
    // At most kMaxLookupAddresses entries are read, and entries that FromSockaddr cannot convert
    // are skipped; a reply made only of such entries still fails below.
    const int count = std::min(FHostInfo->Count, kMaxLookupAddresses);
    for (int i = 0; i < count; ++i)
        if (const auto address = TNetAddress::FromSockaddr(FHostInfo->Address[i]))
            FRemoteAddresses.push_back(*address);
    if (FRemoteAddresses.empty()) throw ESockError("Echec de la recherche de l'hôte");
    FRemoteAddress = FRemoteAddresses.front();
    CallUser(OnHostResolved, this);
}

void TPowersock::Connect() {
    StatusMessage(8, "Connexion");
    // A cancel left over from before is cleared, so it cannot end this new attempt.
    ClearCancel();
    if (FConnected) throw ESockError("Déjà connecté");
    FCloseError = 0;
    for (int attempts = 0;; ++attempts) {
        try {
            ResolveRemoteHost();
        } catch (const ESockError& e) {
            // Other lookup failures are swallowed: they leave FRemoteAddresses empty, which the
            // OnInvalidHost path handles.
            if (e.Message() == kLookupTimedOut || e.Message() == kLookupCanceled) throw;
        }
        if (!FRemoteAddresses.empty()) break;
        // OnInvalidHost gets one chance only: a handler that sets handled leads to exactly one
        // more resolution, and a second empty result throws.
        if (attempts > 0 || !OnInvalidHost) throw ESockError("Adresse distante nulle");
        bool handled = false;
        CallUser(OnInvalidHost, handled);
        if (!handled) throw ESockError("Adresse distante nulle");
    }
    // With a proxy set, the proxy's port goes with the proxy name resolved above.
    const std::int32_t port = FProxy.empty() ? FPort : FProxyPort;
    if (FConnector) {
        // Only the low 16 bits are kept; for example 65616 becomes 80.
        FRemoteAddress.SetPort(static_cast<std::uint16_t>(port & 0xFFFF));
        ConnectThroughConnector(port);
        return;
    }
    // A name's addresses in turn: a refusal or a time-out moves on to the next one.
    ConnectOutcome outcome = ConnectOutcome::Failed;
    // The loop runs over a copy, so the sequence tried is fixed here whatever happens to
    // FRemoteAddresses during the attempts.
    const std::vector<TNetAddress> addresses = FRemoteAddresses;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        FRemoteAddress = addresses[i];
        FRemoteAddress.SetPort(static_cast<std::uint16_t>(port & 0xFFFF));
        // With three addresses only i == 2 is last, and only that attempt reports its errors.
        const bool last = i + 1 == addresses.size();
        outcome = ConnectTo(FRemoteAddress, last);
        if (outcome == ConnectOutcome::Connected) return;
        // A cancel stops the search. After the last address, outcome keeps that attempt's reason
        // for the throw below.
        if (outcome == ConnectOutcome::Canceled || last) break;
        StatusMessage(4, "Echec de la connexion à " + FRemoteAddress.Text() + ", adresse suivante");
        // The time-out's cancel ended this attempt only.
        ClearCancel();
        // Each address gets a fresh socket; UseSocketFamily in ConnectTo swaps it if the family
        // differs.
        RenewSocket();
    }
    CallUser(OnConnectionFailed, this);
    if (outcome == ConnectOutcome::TimedOut) throw ESockError("Temps dépassé pour la connexion");
    if (outcome == ConnectOutcome::Canceled) throw ESockError("Connexion annulée");
    throw ESockError("La connection a échoué");
}

// One attempt, within TimeOut. A connect refused at once by the system fails the attempt quietly unless
// it is the last one, which reports it through OnError as ever.
TPowersock::ConnectOutcome TPowersock::ConnectTo(const TNetAddress& Address, bool LastAddress) {
    // A socket of the address's family is made if needed; when it cannot be opened, an address
    // that is not the last is skipped silently.
    if (!UseSocketFamily(Address.SocketFamily())) {
        if (!LastAddress) return ConnectOutcome::Failed;
        ErrorManager(WSAEWOULDBLOCK);
        return ConnectOutcome::Failed;
    }
    // These flags are reset so that the events handled during the wait report on this attempt
    // only.
    FAsyncDone = false;
    FLastEventOK = true;
    FConnectSeen = false;
    sockaddr_storage target;
    const int length = Address.ToSockaddr(target);
    if (winsock::connect(FSocket, reinterpret_cast<const sockaddr*>(&target), length) == SOCKET_ERROR) {
        // The socket was set to asynchronous events by WSAAsyncSelect, so WSAEWOULDBLOCK is the
        // normal in-progress result. Any other error on an address that is not the last fails
        // quietly.
        if (!LastAddress && WSAGetLastError() != WSAEWOULDBLOCK) return ConnectOutcome::Failed;
        ErrorManager(WSAEWOULDBLOCK);
    }
    bool canceled = false;
    {
        TWait wait(*this);
        // A peer that closes at once may have its close handled in the same pass as the connect: the
        // connection was made all the same, and the wait must not go on for it.
        wait.Until([&] {
            canceled = wait.Canceled();
            return FConnected || FConnectSeen || wait.TimedOut() || canceled || !FLastEventOK;
        });
    }
    if (!FTimedOut && !canceled && FLastEventOK) return ConnectOutcome::Connected;
    // The time-out is tested before the cancel because a time-out itself raises a cancel, which
    // would otherwise be reported as Canceled.
    if (FTimedOut) return ConnectOutcome::TimedOut;
    if (canceled) return ConnectOutcome::Canceled;
    return ConnectOutcome::Failed;
}

// The connection is the connector's transport, which is there at once or not at all.
void TPowersock::ConnectThroughConnector(std::int32_t Port) {
    // The connector receives the resolved address text and the proxy or host port; a null
    // transport means failure.
    std::unique_ptr<TTransport> transport = FConnector(GetRemoteIP(), Port);
    if (!transport) {
        CallUser(OnConnectionFailed, this);
        throw ESockError("La connection a échoué");
    }
    UseLayer(std::move(transport));
    FConnected = true;
    FConnectSeen = true;
    CallUser(OnConnect, this);
}

// When not connected, OnConnectionRequired gets one call, and FConnected is checked again after
// it. The method throws without a handler, when the handler does not set handled, or when there is
// still no connection after that call.
void TPowersock::CertifyConnect() {
    StatusMessage(8, "Vérification des connexions");
    for (int attempts = 0; !FConnected; ++attempts) {
        if (attempts > 0 || !OnConnectionRequired) throw Exception("Non connecté");
        bool handled = false;
        CallUser(OnConnectionRequired, handled);
        if (!handled) throw Exception("Non connecté");
    }
}

void TPowersock::Disconnect() {
    StatusMessage(8, "Déconnection");
    RequestCloseSocket();
}

// With ResetOnClose, SO_LINGER set on with a zero time-out makes closesocket reset the connection
// rather than end it gracefully.
bool TPowersock::OpenSocket(int Family, bool ResetOnClose) {
    const SOCKET s = winsock::socket(Family, SOCK_STREAM, 0);
    // FSocket holds 16 bits and kNoSocket marks the absence of a socket, so any handle at or above
    // kNoSocket is closed again and refused.
    if (s == INVALID_SOCKET || s >= kNoSocket) {
        if (s != INVALID_SOCKET) closesocket(s);
        FSocket = kNoSocket;
        return false;
    }
    FSocket = static_cast<std::uint16_t>(s);
    FSocketFamily = Family;
    FSocketResets = ResetOnClose;
    const linger abortive{1, 0};
    return (!ResetOnClose ||
            winsock::setsockopt(s, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) == 0) &&
           WSAAsyncSelect(s, FSockWindow, WM_SOCKETEVENT, kSocketEvents) == 0;
}

// A component whose connections come from a connector keeps no idle socket.
void TPowersock::OpenReplacementSocket() {
    if (FConnector) return;
    if (!OpenSocket(AF_INET, false)) ErrorManager(WSAEWOULDBLOCK);
}

bool TPowersock::UseSocketFamily(int Family) {
    // The current socket is kept only when it exists and already has the wanted family.
    if (Family == FSocketFamily && FSocket != kNoSocket) return true;
    if (FSocket != kNoSocket) closesocket(FSocket);  // never connected: nothing to end
    FSocket = kNoSocket;
    // The first socket's reset on close goes with it into the new family.
    return OpenSocket(Family, FSocketResets);
}

void TPowersock::RequestCloseSocket() {
    StatusMessage(4, "Demande de fermeture de socket");
    // FConnected is cleared first, so it is false even when the close fails.
    FConnected = false;
    // With neither a socket nor a layer there is nothing to close, and no OnDisconnect is raised.
    if (FSocket == kNoSocket && !FLink->HasLayer()) return;
    if (CloseLink() == SOCKET_ERROR) {
        ErrorManager(WSAEWOULDBLOCK);
        return;
    }
    FSocket = kNoSocket;
    if (!(ComponentState() & vcl::csDestroying)) CallUser(OnDisconnect, this);
    // A replacement socket keeps the component ready for the next Connect.
    if (!FShuttingDown) OpenReplacementSocket();
}

void TPowersock::SetConnector(TConnector Value) {
    FConnector = std::move(Value);
    // With a connector, an idle socket is closed because connections will come from the connector;
    // a connected socket is left alone.
    if (FConnector && !FConnected && FSocket != kNoSocket) {
        closesocket(FSocket);
        FSocket = kNoSocket;
    }
}

// Unlike RequestCloseSocket, close errors are ignored and no OnDisconnect is raised.
void TPowersock::RenewSocket() {
    StatusMessage(8, "Renouvellement de la socket");
    FConnected = false;
    if (FSocket != kNoSocket) CloseLink();
    FSocket = kNoSocket;
    if (!FShuttingDown) OpenReplacementSocket();
}

void TPowersock::SetGracefulClose() {
    if (Link().Shutdown() == SOCKET_ERROR) ErrorManager(WSAEWOULDBLOCK);
}

int TPowersock::CloseLink() { return FLink->Close(FSocket != kNoSocket); }

void TPowersock::Cancel() {
    StatusMessage(8, "Annulation");
    RequestCancel(false);
}

void TPowersock::Abort() {
    StatusMessage(8, "Abandonner");
    Cancel();
}

// Closes the given handle, not FSocket, and leaves the component's state as it is.
void TPowersock::Close(std::uint32_t Socket) {
    StatusMessage(8, "Fermeture de la socket");
    closesocket(Socket);
}

std::string TPowersock::GetRemoteIP() {
    StatusMessage(8, "Obtention de l'IP distant");
    return FRemoteAddress.Text();
}

// Takes the first address of the machine's host name, not the socket's own address; a name that
// does not resolve gives an empty string.
std::string TPowersock::GetLocalIP() {
    StatusMessage(8, "Obtention de l'IP local");
    char name[200] = {};
    gethostname(name, sizeof name);
    const hostent* host = gethostbyname(name);
    if (!host || !host->h_addr_list[0]) return "";
    sockaddr_storage found{};
    auto& in = reinterpret_cast<sockaddr_in&>(found);
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr.s_addr, host->h_addr_list[0], 4);
    const auto address = TNetAddress::FromSockaddr(found);
    return address ? address->Text() : "";
}

TNetAddress TPowersock::LocalAddress() {
    sockaddr_storage local{};
    int len = sizeof local;
    // Without a bound or connected socket the call fails, and an invalid address is returned.
    if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &len) == SOCKET_ERROR) return {};
    return TNetAddress::FromSockaddr(local).value_or(TNetAddress());
}

// "127,0,0,1" for an IPv4 address, as a PORT command writes it; the text form for an IPv6 one.
std::string TPowersock::GetLocalAddress() {
    const TNetAddress local = LocalAddress();
    std::string text = local.Text();
    if (!local.IsIPv6())
        for (char& c : text)
            if (c == '.') c = ',';
    return text;
}

std::string TPowersock::GetPortString() {
    const TNetAddress local = LocalAddress();
    if (!local.Valid()) return "";
    const unsigned port = local.Port();
    char text[16];
    // The port is split into a high and a low byte: 5001 gives ",19,137".
    std::snprintf(text, sizeof text, ",%u,%u", port / 256, port % 256);
    return text;
}

}  // namespace Psock
