// TPowersock over TLS: the handshake and the clean end of a TLS stream, waited for like any other
// operation of the component (messages processed, TimeOut, cancel).
#include <chrono>

#include "net/psock/PowersockLink.h"
#include "net/psock/Wait.h"

namespace Psock {

using namespace winsock;

namespace {

// How long the end of a TLS stream is awaited when the component has no time-out of its own: a peer that
// never answers close_notify must not hold the caller for ever.
constexpr std::int32_t kEndWaitWithoutTimeOutMs = 30000;

}  // namespace

void TPowersock::StartTls(std::shared_ptr<tls::TContext> Context, const std::string& HostName,
                          tls::TSessions Reuse, bool StrictEnd) {
    StatusMessage(8, "Négociation TLS");
    // A TLS flight and the command that follows it are small writes that Nagle's rule would hold back
    // until the peer's delayed acknowledgement (some 40 ms each): every write goes at once.
    if (!FLink->HasLayer() && FSocket != kNoSocket) {
        const int one = 1;
        winsock::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    FLink->UseTls(std::move(Context), HostName, Reuse, StrictEnd);
    TWait wait(*this);
    // The time-out's Abort may leave the cancel alone (a descendant's): the time-out ends the wait as well.
    while (!wait.Canceled() && !wait.TimedOut()) {
        // A handler that ran during the wait may have closed the connection, and its TLS layer with it.
        TTlsTransport* tls = FLink->Tls();
        if (!tls) throw ESockError("Connexion fermée pendant la négociation TLS");
        if (tls->Handshake() == 1) return;
        ErrorManager(WSAEWOULDBLOCK);
        wait.Idle();
    }
    wait.Abandon("Négociation TLS abandonnée");
}

void TPowersock::EndTls() {
    if (!FLink->Tls()) return;
    StatusMessage(8, "Fin du flux TLS");
    TWait wait(*this);
    if (FTimeOut == 0) wait.SetDeadline(std::chrono::milliseconds(kEndWaitWithoutTimeOutMs));
    auto waiting = [&] { return !wait.Canceled() && !wait.TimedOut() && !wait.PastDeadline(); };
    // A handler that ran during a wait may have closed the connection: its stream is over then.
    while (waiting() && FLink->Tls() && FLink->Tls()->SendEnd() != 1) {
        ErrorManager(WSAEWOULDBLOCK);
        wait.Idle();
    }
    // What comes now is no data (a late session ticket, the peer's close_notify): read and dropped.
    while (waiting() && FLink->Tls()) {
        TTlsTransport& tls = *FLink->Tls();
        const int n = tls.Take(FSockBuffer.get(), kSockBufferSize);
        if (n == 0) return;
        if (n > 0) continue;
        const int error = WSAGetLastError();
        // Everything was sent and acknowledged before close_notify: a peer that closes or resets now
        // has ended the stream all the same, and its reply on the control connection tells the outcome.
        if (error != WSAEWOULDBLOCK && (tls.Session().LowerEnded() || error != WSAECONNABORTED)) return;
        ErrorManager(WSAEWOULDBLOCK);
        wait.Idle();
    }
    if (!FLink->Tls() && waiting()) return;
    wait.Abandon("Fin TLS abandonnée");
}

void TPowersock::RaiseLinkFailure() {
    const std::string text = FLink->FailureText();
    if (text.empty()) return;
    CallUser(OnError, this, WSAECONNABORTED, text);
    throw ESockError(text);
}

}  // namespace Psock
