// An in-memory FTP server that speaks TLS, for the fuzz targets: an in-memory connection (MemoryTransport)
// whose server side turns to TLS after "234" (or is TLS from its first byte, as an implicit TLS server or a
// data connection is). Its TLS is platform/tls in the server's role, run on the caller's thread inside the
// client's own calls: what the client sends feeds the server's handshake and records at once, and what the
// server writes is what the client reads next. No socket, no thread.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "platform/tls/Tls.h"
#include "support/MemoryTransport.h"

namespace fuzz {

class TlsMemoryPeer final : public Psock::TTransport {
  public:
    // Called for every complete line (CR LF or LF stripped) that the client sends, in clear or through TLS.
    using Responder = std::function<void(const std::string& line, TlsMemoryPeer& peer)>;

    // implicit: TLS from the first byte; otherwise from StartTls().
    TlsMemoryPeer(std::shared_ptr<tls::TContext> server, bool implicit)
        : server_(std::move(server)), lower_(*this) {
        plain_.OnLine([this](const std::string& line, testsupport::MemoryTransport&) {
            if (responder_) responder_(line, *this);
        });
        if (implicit) StartTls();
    }

    void OnLine(Responder r) { responder_ = std::move(r); }
    // What the client reads next: in clear, or as TLS records once TLS has started.
    void Say(const std::string& text) {
        if (!session_) {
            plain_.Say(text);
            return;
        }
        if (!text.empty() && session_->HandshakeDone())
            session_->Send(text.data(), static_cast<int>(text.size()));
    }
    // What the client sends after this is the TLS handshake, then records.
    void StartTls() {
        session_ = std::make_unique<tls::TConnection>(server_, lower_, tls::TConnection::Role::Server, "",
                                                      tls::TConnection::Sessions::None, true);
    }
    // The server ends the connection: close_notify first under TLS; what the client sends afterwards is lost.
    void CloseFromPeer() {
        if (session_ && session_->HandshakeDone() && !ended_) session_->SendEnd();
        ended_ = true;
        plain_.CloseFromPeer();
    }
    // The handshake is done: what is said and heard goes through TLS.
    bool Secure() const { return session_ && session_->HandshakeDone(); }
    // The plain text that the client sent through TLS (a data connection's bytes, a control connection's
    // lines); it outlives the peer, which goes with the client's connection.
    std::shared_ptr<const std::string> Received() const { return received_; }
    void Notify(win32::HWND window, win32::UINT message) { plain_.Notify(window, message); }

    int Peek(char* buffer, int length) override { return plain_.Peek(buffer, length); }
    int Take(char* buffer, int length) override { return plain_.Take(buffer, length); }
    int Send(const char* buffer, int length) override {
        if (!session_) return plain_.Send(buffer, length);
        if (ended_) return length;  // the server is gone: dropped, as the network would
        fromClient_.append(buffer, static_cast<std::size_t>(length));
        Pump();
        return length;
    }
    int Shutdown() override { return plain_.Shutdown(); }
    int Close() override { return plain_.Close(); }
    int Pending(std::int64_t& count) override { return plain_.Pending(count); }
    int Unsent(std::int64_t& count) override { return plain_.Unsent(count); }

  private:
    // The server's TLS reads what the client sent and writes into what the client reads.
    struct Lower final : tls::TLower {
        explicit Lower(TlsMemoryPeer& peer) : peer_(peer) {}
        int Receive(char* buffer, int length) override {
            std::string& in = peer_.fromClient_;
            if (in.empty()) return tls::kWouldBlock;
            const std::size_t n = std::min(in.size(), static_cast<std::size_t>(length));
            in.copy(buffer, n);
            in.erase(0, n);
            return static_cast<int>(n);
        }
        int Send(const char* buffer, int length) override {
            peer_.plain_.Say(std::string(buffer, static_cast<std::size_t>(length)));
            return length;
        }
        TlsMemoryPeer& peer_;
    };

    // Runs the server's side on what the client sent: the handshake, then its lines, then its end.
    void Pump() {
        if (!session_->HandshakeDone()) {
            const int r = session_->Handshake();
            if (r == tls::kWouldBlock) return;
            if (r != 1) return CloseFromPeer();
        }
        char buffer[4096];
        int n;
        std::string& received = *received_;
        while ((n = session_->Take(buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; !ended_ && (end = received.find('\n', answered_)) != std::string::npos;) {
            std::string line = received.substr(answered_, end - answered_);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            answered_ = end + 1;
            if (responder_) responder_(line, *this);
        }
        if (n != tls::kWouldBlock) CloseFromPeer();  // the client's close_notify, or a broken stream
    }

    std::shared_ptr<tls::TContext> server_;
    testsupport::MemoryTransport plain_;
    Lower lower_;
    std::unique_ptr<tls::TConnection> session_;
    std::string fromClient_;
    std::shared_ptr<std::string> received_ = std::make_shared<std::string>();
    std::size_t answered_ = 0;
    bool ended_ = false;
    Responder responder_;
};

}  // namespace fuzz
