// Helpers shared by the fuzz targets: the input as a byte string, and an FTP client whose connections go
// to in-memory peers (no socket, no peer thread), so that a dialogue costs what its parsing costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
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
// freed before the static objects go, as main would do (libFuzzer leaves by exit). Windows Sockets is
// started for the whole run too: otherwise each input's client, the only component alive, would start
// and stop it, and with it the notification thread.
inline void InitApplication() {
    vcl::Application->Initialize();
    winsock::WSADATA data;
    winsock::WSAStartup(0x0101, &data);
    std::atexit([] {
        vcl::Application->Finalize();
        winsock::WSACleanup();
    });
}

// The client of one input, connected (no login) to the in-memory peer `control`. Each data connection
// that the client opens afterwards takes the next transport queued by Data; none left is a refusal.
// A peer never keeps the client waiting as long as it has either answered or closed; the time-out bounds
// any wait that an input still causes.
class MemorySession {
  public:
    std::unique_ptr<NMFtp::TNMFTP> ftp;

    explicit MemorySession(std::unique_ptr<testsupport::MemoryTransport> control) {
        peers_.push_back(std::move(control));
        ftp = std::make_unique<NMFtp::TNMFTP>(nullptr);
        ftp->SetHost("127.0.0.1");  // a literal address: no lookup
        ftp->SetTimeOut(2000);
        ftp->SetConnector([this](const std::string&, std::int32_t) -> std::unique_ptr<Psock::TTransport> {
            if (peers_.empty()) return nullptr;
            std::unique_ptr<Psock::TTransport> next = std::move(peers_.front());
            peers_.pop_front();
            return next;
        });
        ftp->TPowersock::Connect();
    }
    // The client goes first: its connector refers to the queue.
    ~MemorySession() { ftp.reset(); }
    MemorySession(const MemorySession&) = delete;
    MemorySession& operator=(const MemorySession&) = delete;

    // The peer of the next data connection.
    void Data(std::unique_ptr<testsupport::MemoryTransport> peer) { peers_.push_back(std::move(peer)); }

  private:
    std::deque<std::unique_ptr<testsupport::MemoryTransport>> peers_;
};

}  // namespace fuzz
