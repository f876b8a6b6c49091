// Helpers shared by the fuzz targets: the input as a byte string, and an FTP client whose connections go
// to in-memory peers, with no socket and no peer thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "net/ftp/NMFtp.h"
#include "platform/vcl/Forms.h"
#include "platform/winsock/Winsock.h"
#include "support/MemoryTransport.h"

namespace fuzz {

inline std::string Bytes(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The application's event loop, once per process: the components wait by processing its messages. It is
// finalized when the main thread ends, before the static objects go (libFuzzer leaves by exit). Windows
// Sockets is started for the whole run too: otherwise each data socket, alone alive for a moment, would
// start and stop it, and with it the notification thread.
inline void InitApplication() {
    vcl::Application->Initialize();
    winsock::WSADATA data;
    winsock::WSAStartup(0x0101, &data);
    std::atexit([] { winsock::WSACleanup(); });
}

// One FTP client for the whole run, connected for each input to that input's in-memory peers. A client
// per input would cost more than most inputs (a socket, two hidden windows, a 64 KiB buffer): instead each
// input finds it as a new one is, connects it (no login) and leaves it so again.
class MemoryClient final : public NMFtp::TNMFTP {
  public:
    // Bounds any wait that an input still causes.
    static constexpr std::int32_t kTimeOut = 2000;

    // Owned by the application object, which frees it with the event loop at exit.
    MemoryClient() : TNMFTP(vcl::Application) {
        SetHost("127.0.0.1");  // a literal address: no lookup
        SetTimeOut(kTimeOut);
        SetConnector([this](const std::string&, std::int32_t) { return NextPeer(); });
    }

    // Connects to `control`; the data connections that follow take the peers queued by Data.
    void Begin(std::unique_ptr<testsupport::MemoryTransport> control) {
        Data(std::move(control));
        TPowersock::Connect();
    }
    // Logs in to `control` as Connect does (greeting, TLS, USER and PASS, PBSZ and PROT); what it raises
    // is the caller's.
    template <class Peer>
    void Login(std::unique_ptr<Peer> control) {
        Data(std::move(control));
        TNMFTP::Connect();
    }
    // Queues the peer of the next connection: any in-memory transport that can notify the component.
    template <class Peer>
    void Data(std::unique_ptr<Peer> peer) {
        Peer* raw = peer.get();
        peers_.push_back({std::move(peer),
                          [raw](win32::HWND window, win32::UINT message) { raw->Notify(window, message); }});
    }

    // Drops the connection without "QUIT" (the peer goes with it) and the notifications still queued, and
    // puts back what the input may have changed as a new client has it. What the input made is freed here,
    // so that an input that frees all it allocates shows no growth to the fuzzer's leak check.
    void End() {
        if (FConnected) {
            UseLayer(nullptr);
            FConnected = false;
        }
        peers_.clear();
        vcl::Application->ProcessMessages();
        SetTimeOut(kTimeOut);
        SetSecurity(NMFtp::secNone);
        SetCAFile("");
        SetUserID("");
        SetPassword("");
        SetReportLevel(1);
        OnStatus = nullptr;
        SetVendor(NMFtp::vendorAuto);
        SetParseList(false);
        SetPassive(false);
        OnListItem = nullptr;
        FListParser.reset();
        FDataType = DataType::Unset;
        FAnnouncedBytes = FRestartOffset = FNameListBytes = 0;
        FBytesSent = FBytesRcvd = FBytesTotal = 0;
        FLastReply = std::string();
        FLastStatus = std::string();
        FReplyCode = 0;
        FLastErrorNo = 0;
    }

  private:
    // The next peer, told to notify the component that connects: the data socket while there is one.
    std::unique_ptr<Psock::TTransport> NextPeer() {
        if (peers_.empty()) return nullptr;
        Queued next = std::move(peers_.front());
        peers_.pop_front();
        next.notify(FDataSocket ? FDataSocket->SockWindow() : SockWindow(), Psock::WM_SOCKETEVENT);
        return std::move(next.peer);
    }

    struct Queued {
        std::unique_ptr<Psock::TTransport> peer;
        std::function<void(win32::HWND, win32::UINT)> notify;
    };
    std::deque<Queued> peers_;
};

// The client, connected to the peer `control` for the length of one input.
class MemorySession {
  public:
    MemoryClient* const ftp;

    explicit MemorySession(std::unique_ptr<testsupport::MemoryTransport> control) : ftp(&Shared()) {
        ftp->Begin(std::move(control));
    }
    // Not connected yet: the input's own dialogue connects it (ftp->Login).
    MemorySession() : ftp(&Shared()) {}
    ~MemorySession() { ftp->End(); }
    MemorySession(const MemorySession&) = delete;
    MemorySession& operator=(const MemorySession&) = delete;

    // The peer of the next data connection; none left is a refusal.
    template <class Peer>
    void Data(std::unique_ptr<Peer> peer) {
        ftp->Data(std::move(peer));
    }

  private:
    // Made at the first input (after InitApplication); the application object frees it at exit.
    static MemoryClient& Shared() {
        static MemoryClient* const client = new MemoryClient;
        return *client;
    }
};

}  // namespace fuzz
