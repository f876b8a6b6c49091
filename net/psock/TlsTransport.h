// The TLS layer of a connection: the same calls as the connection beneath it, with every byte encrypted on
// its way out and decrypted on its way in. Results keep the sockets layer's conventions; a TLS failure is
// SOCKET_ERROR with WSAECONNABORTED, and FailureText() says what happened.
#pragma once

#include <memory>
#include <string>

#include "net/psock/Transport.h"
#include "platform/tls/Tls.h"

namespace Psock {

class TTlsTransport final : public TTransport {
  public:
    // Over Lower, which OwnedLower holds when this layer owns it (an in-memory peer) and is empty when
    // the connection's own socket lies beneath.
    TTlsTransport(std::shared_ptr<tls::TContext> Context, TTransport& Lower,
                  std::unique_ptr<TTransport> OwnedLower, const std::string& HostName,
                  tls::TConnection::Sessions Reuse, bool StrictEnd);
    ~TTlsTransport() override;

    // 1 once the handshake is done, else SOCKET_ERROR.
    int Handshake();
    // Sends close_notify: 1 once sent, else SOCKET_ERROR.
    int SendEnd();
    tls::TConnection& Session() { return FSession; }
    // The layer works over the component's own socket (not over a transport of its own, in memory).
    bool OverSocket() const { return !FOwnedLower; }
    const tls::TConnection& Session() const { return FSession; }

    int Peek(char* Buffer, int Length) override;
    int Take(char* Buffer, int Length) override;
    int Send(const char* Buffer, int Length) override;
    int Shutdown() override;
    int Close() override;
    // Plain text waiting, bytes of the socket not read yet and, while the peer's end still has to be
    // judged (during the handshake, or on a connection where a missing close_notify means lost data), one
    // more: the end is news that the handshake or the reader must find itself.
    int Pending(std::int64_t& Count) override;
    int Unsent(std::int64_t& Count) override;
    std::string FailureText() const override { return FSession.FailureText(); }

  private:
    // The lower connection as the TLS library sees it; keeps the socket error that broke it.
    class TLowerLink final : public tls::TLower {
      public:
        explicit TLowerLink(TTransport& Lower) : FLower(Lower) {}
        int Receive(char* Buffer, int Length) override;
        int Send(const char* Buffer, int Length) override;
        int Error() const { return FError; }

      private:
        int Result(int N);
        TTransport& FLower;
        int FError = 0;
    };
    // The library's result in the sockets layer's terms.
    int Result(int N);

    std::unique_ptr<TTransport> FOwnedLower;
    TTransport& FLower;
    TLowerLink FLink;
    tls::TConnection FSession;
    bool FClosed = false;
};

}  // namespace Psock
