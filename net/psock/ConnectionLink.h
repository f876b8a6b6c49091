// TConnectionLink: what carries a connection's bytes. The plain transport over the component's socket
// and, when set, one layer over it (TLS, or an in-memory peer in its place); every byte of the
// connection passes through Active(), the seam. Closing closes the layer first, then the socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/psock/SocketTransport.h"
#include "net/psock/TlsTransport.h"
#include "net/psock/Transport.h"

namespace Psock {

class TConnectionLink {
  public:
    explicit TConnectionLink(const std::atomic<std::uint16_t>& Socket) : FPlain(Socket) {}

    // The seam: the layer when there is one, else the plain socket.
    TTransport& Active() { return FLayer ? *FLayer : FPlain; }
    bool HasLayer() const { return FLayer != nullptr; }

    // Puts a layer over the connection, in place of any earlier one.
    void UseLayer(std::unique_ptr<TTransport> Layer);
    // Puts TLS over the connection (over its layer, if it has one) and returns it; the handshake is the
    // caller's wait.
    TTlsTransport& UseTls(std::shared_ptr<tls::TContext> Context, const std::string& HostName,
                          tls::TSessions Reuse, bool StrictEnd);
    // The TLS layer, or null when the connection has none (a handler may have closed it meanwhile).
    TTlsTransport* Tls() const { return FTls; }
    // Whether the bytes go over the component's own socket (which a wait may then watch itself), not over
    // an in-memory peer.
    bool OverSocket() const { return !FLayer || (FTls && FTls->OverSocket()); }

    // Closes the layer, then the socket when there is one; the result of the socket's close.
    int Close(bool HasSocket);
    // Why the layer failed: the current one's reason, or the reason of the one the last Close closed (a
    // close notification may close a connection whose TLS stream was cut short before its reader learns
    // it). Empty when it did not fail.
    std::string FailureText() const { return FLayer ? FLayer->FailureText() : FClosedLayerFailure; }
    void ForgetFailure() { FClosedLayerFailure.clear(); }

  private:
    TSocketTransport FPlain;
    std::unique_ptr<TTransport> FLayer;
    TTlsTransport* FTls = nullptr;  // FLayer when it is TLS
    std::string FClosedLayerFailure;
};

}  // namespace Psock
