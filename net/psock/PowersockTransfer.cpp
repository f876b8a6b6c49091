// TPowersock file and stream transfer: bulk data between the socket and a file, a stream or a string, with
// the byte counters and the progress events, in passes: receiving reads until the connection has nothing
// more (see ReceivePass), sending sends until the socket is full, each with one progress event a pass.
#include <algorithm>
#include <chrono>
#include <memory>

#include "net/psock/PowersockLink.h"
#include "net/psock/Wait.h"

namespace Psock {

using namespace winsock;

namespace {

const char* const kSendAborted = "Envoi de Socket abandonné";
const char* const kCaptureAborted = "Capture de Socket abandonnée";

// The send queue's drain is polled: no notification tells that the peer acknowledged bytes. The first
// passes are short, so that a queue that empties at once costs no wait; a pass never exceeds this, so
// that a cancel is seen at once.
constexpr unsigned kDrainPollMs = 50;

constexpr std::size_t kBulkPiece = TTransferPass::kBulkPiece;
// Over TLS a receive takes pieces of this size instead: the layer decrypts record by record into the
// buffer, so a larger piece saves no call beneath it, and the buffer's pages that a piece touches stay
// resident (a quarter of them, 768 KiB less at the peak of a download).
constexpr std::size_t kTlsPiece = std::size_t{256} << 10;
constexpr auto kPassLength = TWait::kPassLength;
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

// Sends `length` bytes, retrying while the socket is full. Progress is reported once a pass: before a wait
// for room, or after kPassLength of sends that never had to wait. False when a send took nothing at all
// (the sending ends).
bool TPowersock::SendPiece(TWait& Wait, const char* data, std::size_t length) {
    std::size_t remaining = length;
    do {
        const int sent = Link().Send(data + (length - remaining), static_cast<int>(remaining));
        if (sent == 0) return false;
        if (sent == SOCKET_ERROR) {
            ErrorManager(WSAEWOULDBLOCK);
            ReportSent(Wait);
            Wait.ForLink(true);
        } else {
            remaining -= static_cast<std::size_t>(sent);
            FBytesSent += sent;
            FPass->Sent();
            if (FPass->SendingPassOver()) {
                ReportSent(Wait);
                Wait.Messages();
            }
        }
    } while (remaining > 0 && !Wait.Canceled());
    return true;
}

// Raises OnPacketSent for what was sent since the last report, and restarts the time-out: it measures a
// stall, not the length of the whole transfer.
void TPowersock::ReportSent(TWait& Wait) {
    if (!FPass->TakeUnreported()) return;
    CallUser(OnPacketSent, this);
    Wait.Progress();
}

// The one send loop of SendFile and SendStream. The last pass's progress is reported unless the transfer
// was cancelled: no handler runs after a cancel.
void TPowersock::SendFrom(TWait& Wait, vcl::TStream& Source, std::int64_t Left) {
    FPass->StartSending();
    char* buffer = FPass->Buffer();
    while (Left > 0 && !Wait.Canceled()) {
        const auto n =
            static_cast<std::size_t>(Source.Read(buffer, std::min<std::int64_t>(Left, kSendPiece)));
        if (n == 0) break;                       // the source got shorter meanwhile: nothing more to send
        if (!SendPiece(Wait, buffer, n)) break;  // the connection takes nothing more
        Left -= static_cast<std::int64_t>(n);
    }
    if (!Wait.Canceled()) ReportSent(Wait);
    Wait.RaiseIfCanceled(kSendAborted);
}

void TPowersock::SendFile(const std::string& FileName) {
    StatusMessage(8, "SendFile");
    // A peer that stops reading ends the sending after TimeOut without progress.
    TWait wait(*this);
    vcl::TFileStream file(FileName, vcl::fmOpenRead);
    SendFrom(wait, file, file.Size());
}

void TPowersock::SendStream(vcl::TStream& Stream) {
    StatusMessage(8, "SendStream");
    TWait wait(*this);
    Stream.SetPosition(0);
    if (!wait.Canceled()) {
        FBytesSent = 0;
        FBytesTotal = Stream.Size();
    }
    SendFrom(wait, Stream, FBytesTotal);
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
    TWait wait(*this);
    const std::uint16_t socket = FSocket;
    std::int64_t last = -1;
    unsigned pause = 1;
    // The time-out's Abort may leave the cancel alone (a descendant's): the time-out ends the wait as well.
    while (!wait.Canceled() && !wait.TimedOut()) {
        RaiseCloseError();
        if (FSocket != socket) return;  // the peer's close notification closed the connection
        const std::int64_t unsent = UnsentCount();
        if (unsent == 0) return;
        if (last >= 0 && unsent < last) {
            wait.Progress();  // the countdown measures a stall, not the whole drain
            pause = 1;
        }
        last = unsent;
        wait.Sleep(pause);
        pause = std::min(pause * 2, kDrainPollMs);
    }
    wait.Abandon(kSendAborted);
}

int TPowersock::ReceivePass(TWait& Wait, vcl::TStream* sink, std::string* text, std::int64_t limit) {
    char* buffer = FPass->Buffer();
    const auto start = std::chrono::steady_clock::now();
    const std::size_t piece = FLink->Tls() ? kTlsPiece : kBulkPiece;
    std::int64_t got = 0;
    int n = 0;
    for (;;) {
        std::size_t ask = piece;
        if (limit >= 0) ask = static_cast<std::size_t>(std::min<std::int64_t>(limit - got, piece));
        if (ask == 0) break;
        n = Link().Take(buffer, static_cast<int>(ask));
        if (n <= 0) break;
        if (sink) sink->WriteBuffer(buffer, n);
        if (text) text->append(buffer, static_cast<std::size_t>(n));
        got += n;
        FBytesRcvd += n;
        if (Wait.Canceled() || std::chrono::steady_clock::now() - start >= kPassLength) break;
    }
    if (got > 0) {
        // The handler may use sockets itself: the error of the receive that ended the pass is kept.
        const int error = WSAGetLastError();
        CallUser(OnPacketRecvd, this);
        Wait.Progress();
        WSASetLastError(error);
    }
    return n;
}

void TPowersock::Receive(vcl::TStream* Sink, std::string* Text, TReceiveEnd End,
                         const std::function<std::int64_t()>& Wanted, const char* AbortMessage) {
    FBytesRcvd = 0;
    // A peer that stops sending ends the receiving after TimeOut without data.
    TWait wait(*this);
    bool closed = false;
    while (!wait.Canceled() && (End != TReceiveEnd::Count || Wanted() > 0)) {
        const int n = ReceivePass(wait, Sink, Text, End == TReceiveEnd::Count ? Wanted() : -1);
        if (n == 0) {
            closed = true;
            break;
        }
        if (n == SOCKET_ERROR) {
            FLastErrorNo = WSAGetLastError();
            // Closed by the close notification: the end of the data (a reset is told below).
            if (FLastErrorNo == WSAENOTCONN) {
                closed = true;
                break;
            }
            ErrorManager(WSAEWOULDBLOCK);
        }
        if (End == TReceiveEnd::OnePass) {
            wait.Messages();
            break;
        }
        if (n == SOCKET_ERROR)
            wait.ForLink(false);
        else
            wait.Messages();
    }
    wait.RaiseIfCanceled(AbortMessage);
    if (closed) RaiseCloseError();
}

void TPowersock::AppendFile(const std::string& FileName) {
    StatusMessage(8, "Ajouter au fichier");
    vcl::TFileStream file(FileName, vcl::fmOpenWrite);
    file.Seek(0, vcl::soEnd);
    Receive(&file, nullptr, TReceiveEnd::PeerClose, nullptr, kSendAborted);
}

void TPowersock::CaptureFile(const std::string& FileName) {
    StatusMessage(8, "FichierCapture");
    TFileOnFirstWrite file(FileName);
    Receive(&file, nullptr, TReceiveEnd::PeerClose, nullptr, kSendAborted);
    file.Create();  // a clean end without any byte: the empty file that the peer sent
}

void TPowersock::CaptureStream(vcl::TStream& Stream, std::int64_t Size) {
    StatusMessage(8, "Flux de capture");
    if (Size == -1) {
        Receive(&Stream, nullptr, TReceiveEnd::OnePass, nullptr, kCaptureAborted);
        return;
    }
    Receive(
        &Stream, nullptr, TReceiveEnd::Count, [&] { return Size - Stream.Size(); }, kCaptureAborted);
}

void TPowersock::CaptureString(std::string& AString, std::int64_t Size) {
    StatusMessage(8, "Chaîne de capture");
    AString.clear();
    if (Size == -1) {
        Receive(nullptr, &AString, TReceiveEnd::PeerClose, nullptr, kCaptureAborted);
        return;
    }
    Receive(
        nullptr, &AString, TReceiveEnd::Count,
        [&] { return Size - static_cast<std::int64_t>(AString.size()); }, kCaptureAborted);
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
