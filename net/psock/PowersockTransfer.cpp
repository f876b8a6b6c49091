// TPowersock file and stream transfer: bulk data between the socket and a file, a stream or a string, with
// the byte counters and the progress events, in passes: receiving reads until the connection has nothing
// more (see ReceivePass), sending sends until the socket is full, each with one progress event a pass.
#include <algorithm>
#include <chrono>
#include <memory>

#include "net/psock/Powersock.h"
#include "net/psock/TimerGuard.h"
#include "net/psock/TlsTransport.h"
#include "platform/vcl/Forms.h"

namespace Psock {

using namespace winsock;

namespace {

const char* const kSendAborted = "Envoi de Socket abandonné";
const char* const kCaptureAborted = "Capture de Socket abandonnée";

// The send queue's drain is polled: no notification tells that the peer acknowledged bytes. The first
// passes are short, so that a queue that empties at once costs no wait; a pass never exceeds this, so
// that a cancel is seen at once.
constexpr unsigned kDrainPollMs = 50;

// A bulk receive takes pieces of up to this size; a pass that keeps finding bytes ends after kPassLength,
// so that progress, the time-out and the user's messages are seen at least that often, and no more often:
// a receive loop that stopped for them after every piece spent more on them than on the data.
constexpr std::size_t kBulkPiece = std::size_t{1} << 20;
constexpr auto kPassLength = std::chrono::milliseconds(10);
// An upload reads its file in pieces of this size. (Handing the socket the file itself, by sendfile, cost
// a quarter of the CPU but fed the local servers more slowly: 0.93x curl's speed against 1.11x.)
constexpr std::size_t kSendPiece = std::size_t{256} << 10;

// A file created (or emptied) only when the first bytes are written to it, so that a transfer that fails
// before any byte leaves an existing file as it was.
class TFileOnFirstWrite final : public vcl::TStream {
  public:
    explicit TFileOnFirstWrite(const std::string& FileName) : FFileName(FileName) {}
    void Create() {
        if (!FFile) FFile = std::make_unique<vcl::TFileStream>(FFileName, vcl::fmCreate);
    }
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* Buffer, std::int64_t Count) override {
        Create();
        return FFile->Write(Buffer, Count);
    }
    std::int64_t Seek(std::int64_t Offset, vcl::TSeekOrigin Origin) override {
        return FFile ? FFile->Seek(Offset, Origin) : 0;
    }

  private:
    std::string FFileName;
    std::unique_ptr<vcl::TFileStream> FFile;
};

}  // namespace

// A bulk transfer whose connection would block waits on the socket itself, at most kPassLength at a time:
// the thread wakes the moment bytes or room come, without the hop through the notification thread and
// the message queue that a wait for the notification costs. Messages are processed after such a wait, at
// most every kPassLength unless the wait ran its full length. A connection that is no socket (an
// in-memory peer) waits for its notification as every other loop does.
void TPowersock::WaitForLink(bool forWrite) {
    const bool overSocket = !FLayer || (FTls && FTls->OverSocket());
    if (!overSocket || FSocket == kNoSocket) {
        IdleWait(true);
        return;
    }
    winsock::fd_set set;
    set.fd_count = 1;
    set.fd_array[0] = FSocket;
    winsock::timeval wait;
    wait.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(kPassLength).count();
    const int ready = winsock::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &wait);
    const auto now = std::chrono::steady_clock::now();
    if (ready == 0 || ready == SOCKET_ERROR || now - FMessagesProcessed >= kPassLength) {
        FMessagesProcessed = now;
        IdleWait(ready == SOCKET_ERROR);
    }
}

// Sends `length` bytes, retrying while the socket is full. Progress is reported once a pass: before a wait
// for room, or after kPassLength of sends that never had to wait. False when a send took nothing at all
// (the piece ends).
bool TPowersock::SendPiece(const char* data, std::size_t length, bool& stopAll) {
    std::size_t remaining = length;
    do {
        const int sent = Link().Send(data + (length - remaining), static_cast<int>(remaining));
        if (sent == 0) {
            stopAll = true;
            return false;
        }
        if (sent == SOCKET_ERROR) {
            ErrorManager(WSAEWOULDBLOCK);
            ReportSent();
            WaitForLink(true);
        } else {
            remaining -= static_cast<std::size_t>(sent);
            FBytesSent += sent;
            FSentUnreported = true;
            if (std::chrono::steady_clock::now() - FSendPassStart >= kPassLength) {
                ReportSent();
                IdleWait(false);
            }
        }
    } while (remaining > 0 && !CancelRequested());
    return true;
}

// Raises OnPacketSent for what was sent since the last report, and restarts the time-out: it measures a
// stall, not the length of the whole transfer.
void TPowersock::ReportSent() {
    FSendPassStart = std::chrono::steady_clock::now();
    if (!FSentUnreported) return;
    FSentUnreported = false;
    CallUser(OnPacketSent, this);
    TimerOnNowAndThen();
}

char* TPowersock::BulkBuffer() {
    if (!FBulkBuffer) FBulkBuffer = std::make_unique_for_overwrite<char[]>(kBulkPiece);
    return FBulkBuffer.get();
}

void TPowersock::SendFile(const std::string& FileName) {
    StatusMessage(8, "SendFile");
    // A peer that stops reading ends the sending after TimeOut without progress.
    TimerGuard timer(*this, LifeToken());
    vcl::TFileStream file(FileName, vcl::fmOpenRead);
    std::int64_t left = file.Size();  // counted here rather than asked of the file for every piece
    FSendPassStart = std::chrono::steady_clock::now();
    char* buffer = BulkBuffer();
    do {
        if (!CancelRequested()) {
            const auto n = static_cast<std::size_t>(file.Read(buffer, kSendPiece));
            bool stopAll = false;
            if (n > 0) SendPiece(buffer, n, stopAll);
            if (n == 0) break;  // the file got shorter meanwhile: nothing more to send
            left -= static_cast<std::int64_t>(n);
        }
    } while (left > 0 && !CancelRequested());
    // The last pass's progress, unless the transfer was cancelled: no handler runs after a cancel.
    if (!CancelRequested()) ReportSent();
    RaiseIfCanceled(kSendAborted);
}

void TPowersock::SendStream(vcl::TStream& Stream) {
    StatusMessage(8, "SendStream");
    TimerGuard timer(*this, LifeToken());
    Stream.SetPosition(0);
    if (!CancelRequested()) {
        FBytesSent = 0;
        FBytesTotal = Stream.Size();
        char* buffer = BulkBuffer();
        FSendPassStart = std::chrono::steady_clock::now();
        do {
            const std::int64_t left = FBytesTotal - Stream.Position();
            const auto n = static_cast<std::size_t>(
                Stream.Read(buffer, std::min<std::int64_t>(left, kSendPiece)));
            if (n == 0) break;
            bool stopAll = false;
            SendPiece(buffer, n, stopAll);
            if (stopAll) {
                ReportSent();
                return;
            }
        } while (Stream.Position() < FBytesTotal && !CancelRequested());
        if (!CancelRequested()) ReportSent();
    }
    RaiseIfCanceled(kSendAborted);
}

std::int64_t TPowersock::UnsentCount() {
    std::int64_t unsent = 0;
    if (Link().Unsent(unsent) == SOCKET_ERROR) {
        ErrorManager(WSAEWOULDBLOCK);
        return 0;
    }
    return unsent;
}

void TPowersock::RaiseCloseError() {
    const int error = FCloseError;
    if (error == 0) return;
    WSASetLastError(error);
    ErrorManager(WSAEWOULDBLOCK);
}

void TPowersock::WaitUntilSent() {
    StatusMessage(8, "Attente de l'envoi");
    TimerGuard timer(*this);
    const std::uint16_t socket = FSocket;
    std::int64_t last = -1;
    unsigned pause = 1;
    // The time-out's Abort may leave FCanceled alone (a descendant's): FTimedOut ends the wait as well.
    while (!CancelRequested() && !FTimedOut) {
        RaiseCloseError();
        if (FSocket != socket) return;  // the peer's close notification closed the connection
        const std::int64_t unsent = UnsentCount();
        if (unsent == 0) return;
        if (last >= 0 && unsent < last) {
            TimerOn();  // progress: the countdown measures a stall, not the whole drain
            pause = 1;
        }
        last = unsent;
        vcl::Application->ProcessMessagesWaiting(pause);
        pause = std::min(pause * 2, kDrainPollMs);
    }
    FCanceled = false;
    throw EAbortError(kSendAborted);
}

void TPowersock::TimerOnNowAndThen() {
    const auto now = std::chrono::steady_clock::now();
    if (now - FTimerRestarted < kPassLength) return;
    FTimerRestarted = now;
    TimerOn();
}

int TPowersock::ReceivePass(vcl::TStream* sink, std::string* text, std::int64_t limit) {
    char* buffer = BulkBuffer();
    const auto start = std::chrono::steady_clock::now();
    std::int64_t got = 0;
    int n = 0;
    for (;;) {
        std::size_t ask = kBulkPiece;
        if (limit >= 0) ask = static_cast<std::size_t>(std::min<std::int64_t>(limit - got, kBulkPiece));
        if (ask == 0) break;
        n = Link().Take(buffer, static_cast<int>(ask));
        if (n <= 0) break;
        if (sink) sink->WriteBuffer(buffer, n);
        if (text) text->append(buffer, static_cast<std::size_t>(n));
        got += n;
        FBytesRcvd += n;
        if (CancelRequested() || std::chrono::steady_clock::now() - start >= kPassLength) break;
    }
    if (got > 0) {
        // The handler may use sockets itself: the error of the receive that ended the pass is kept.
        const int error = WSAGetLastError();
        CallUser(OnPacketRecvd, this);
        TimerOnNowAndThen();
        WSASetLastError(error);
    }
    return n;
}

void TPowersock::AppendFile(const std::string& FileName) {
    StatusMessage(8, "Ajouter au fichier");
    FBytesRcvd = 0;
    // A peer that stops sending ends the receiving after TimeOut without data, as for CaptureFile.
    TimerGuard timer(*this, LifeToken());
    vcl::TFileStream file(FileName, vcl::fmOpenWrite);
    file.Seek(0, vcl::soEnd);
    while (FConnected && !CancelRequested()) {
        const int n = ReceivePass(&file, nullptr, -1);
        if (n == SOCKET_ERROR) ErrorManager(WSAEWOULDBLOCK);
        if (n == 0) break;
        if (n == SOCKET_ERROR)
            WaitForLink(false);
        else
            IdleWait(false);
    }
    RaiseIfCanceled(kSendAborted);
    RaiseCloseError();
}

void TPowersock::CaptureFile(const std::string& FileName) {
    StatusMessage(8, "FichierCapture");
    FBytesRcvd = 0;
    TimerGuard timer(*this, LifeToken());
    TFileOnFirstWrite file(FileName);
    while (!CancelRequested()) {
        const int n = ReceivePass(&file, nullptr, -1);
        if (n == SOCKET_ERROR) {
            FLastErrorNo = WSAGetLastError();
            if (FLastErrorNo == WSAENOTCONN) break;  // closed by the close notification: the end of data
            ErrorManager(WSAEWOULDBLOCK);
        }
        if (n == 0) break;
        if (n == SOCKET_ERROR)
            WaitForLink(false);
        else
            IdleWait(false);
    }
    RaiseIfCanceled(kSendAborted);
    RaiseCloseError();
    file.Create();  // a clean end without any byte: the empty file that the peer sent
}

void TPowersock::CaptureStream(vcl::TStream& Stream, std::int64_t Size) {
    StatusMessage(8, "Flux de capture");
    FBytesRcvd = 0;
    TimerGuard timer(*this, LifeToken());
    bool closed = false;
    while (!CancelRequested() && (Size == -1 || Stream.Size() < Size)) {
        const int n = ReceivePass(&Stream, nullptr, Size == -1 ? -1 : Size - Stream.Size());
        if (n == 0) {
            closed = true;
            break;
        }
        if (n == SOCKET_ERROR) {
            FLastErrorNo = WSAGetLastError();
            if (FLastErrorNo == WSAENOTCONN) {
                closed = true;
                break;
            }
            ErrorManager(WSAEWOULDBLOCK);
        }
        if (n == SOCKET_ERROR && Size != -1)
            WaitForLink(false);
        else
            IdleWait(false);
        if (Size == -1) break;  // one pass: what was waiting
    }
    RaiseIfCanceled(kCaptureAborted);
    if (closed) RaiseCloseError();
}

void TPowersock::CaptureString(std::string& AString, std::int64_t Size) {
    StatusMessage(8, "Chaîne de capture");
    AString.clear();
    FBytesRcvd = 0;
    TimerGuard timer(*this, LifeToken());
    bool closed = false;
    while (!CancelRequested() && (Size == -1 || static_cast<std::int64_t>(AString.size()) < Size)) {
        const int n = ReceivePass(nullptr, &AString,
                                  Size == -1 ? -1 : Size - static_cast<std::int64_t>(AString.size()));
        if (n == 0) {
            closed = true;
            break;
        }
        if (n == SOCKET_ERROR) {
            FLastErrorNo = WSAGetLastError();
            if (FLastErrorNo == WSAENOTCONN) {
                closed = true;
                break;
            }
            ErrorManager(WSAEWOULDBLOCK);
        }
        if (n == SOCKET_ERROR)
            WaitForLink(false);
        else
            IdleWait(false);
    }
    RaiseIfCanceled(kCaptureAborted);
    if (closed) RaiseCloseError();
}

void TPowersock::FilterHeader(vcl::TFileStream& HeaderStream) {
    StatusMessage(8, "FilterHeader");
    for (;;) {
        const std::string line = ReadLn();
        if (line.empty()) return;
        HeaderStream.WriteBuffer(line.data(), static_cast<std::int64_t>(line.size()));
        if (line == "\n" || line == "\r\n") return;
    }
}

void StreamLn(vcl::TStream& Stream, const std::string& Str) {
    const std::string line = Str + "\r\n";
    Stream.WriteBuffer(line.data(), static_cast<std::int64_t>(line.size()));
}

}  // namespace Psock
