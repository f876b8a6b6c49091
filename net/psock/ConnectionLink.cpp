// TConnectionLink: the connection's plain transport and its layer (see ConnectionLink.h).
#include "net/psock/ConnectionLink.h"

namespace Psock {

// The previous layer is freed here, and FTls is cleared because the new layer is not known to be
// TLS.
void TConnectionLink::UseLayer(std::unique_ptr<TTransport> Layer) {
    FLayer = std::move(Layer);
    FTls = nullptr;
    FClosedLayerFailure.clear();
}

TTlsTransport& TConnectionLink::UseTls(std::shared_ptr<tls::TContext> Context, const std::string& HostName,
                                       tls::TSessions Reuse, bool StrictEnd) {
    FClosedLayerFailure.clear();
    // Any existing layer moves into the TLS layer, which then owns it and runs over it; with none,
    // TLS runs over FPlain, which it does not own.
    std::unique_ptr<TTransport> owned = std::move(FLayer);
    TTransport& lower = owned ? *owned : static_cast<TTransport&>(FPlain);
    auto layer = std::make_unique<TTlsTransport>(std::move(Context), lower, std::move(owned), HostName, Reuse,
                                                 StrictEnd);
    FTls = layer.get();
    FLayer = std::move(layer);
    return *FTls;
}

int TConnectionLink::Close(bool HasSocket) {
    if (FLayer) {
        // The failure text is saved before the layer is freed, so that FailureText still reports
        // it after the close; FTls is cleared first so that it never dangles.
        FClosedLayerFailure = FLayer->FailureText();
        FLayer->Close();
        FTls = nullptr;
        FLayer.reset();
    }
    return HasSocket ? FPlain.Close() : 0;
}

}  // namespace Psock
