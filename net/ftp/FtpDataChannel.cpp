// TNMFTP data channel: the data socket made per listing or transfer, its passive or active set-up, the
// judging of replies, the completion reply and the clean-up on every way out.
#include <cctype>
#include <chrono>
#include <climits>
#include <optional>

#include "net/ftp/FtpClient.h"
#include "net/psock/Wait.h"

namespace NMFtp {

namespace {
// The least time a completion reply is awaited, whatever TimeOut is.
constexpr std::int32_t kCompletionWaitMs = 60000;
// How long Flush waits for what the server still has to say.
constexpr auto kFlushWait = std::chrono::microseconds(950400);
}  // namespace

std::int64_t TNMFTP::GetBytesSent() const { return FDataSocket ? FDataSocket->BytesSent() : 0; }
std::int64_t TNMFTP::GetBytesRcvd() const { return FDataSocket ? FDataSocket->BytesRcvd() : 0; }

std::int64_t TNMFTP::GetBytesTotal(const std::string& Text) {
    std::size_t word = std::string::npos;
    for (std::size_t i = 0; i + 4 <= Text.size() && word == std::string::npos; ++i) {
        if (std::toupper(static_cast<unsigned char>(Text[i])) == 'B' &&
            std::toupper(static_cast<unsigned char>(Text[i + 1])) == 'Y' &&
            std::toupper(static_cast<unsigned char>(Text[i + 2])) == 'T' &&
            std::toupper(static_cast<unsigned char>(Text[i + 3])) == 'E')
            word = i;
    }
    if (word == std::string::npos || word == 0) return 0;
    auto isDigit = [&](std::size_t i) { return Text[i] >= '0' && Text[i] <= '9'; };
    std::size_t last = word;  // one past the digit run
    while (last > 0 && !isDigit(last - 1)) --last;
    if (last == 0) return 0;
    std::size_t first = last - 1;
    while (first > 0 && isDigit(first - 1)) --first;
    std::int64_t value = 0;
    for (std::size_t i = first; i < last; ++i) {
        const int digit = Text[i] - '0';
        if (value > (INT64_MAX - digit) / 10) return 0;  // does not fit
        value = value * 10 + digit;
    }
    return value;
}

// "227 Entering Passive Mode (10,0,0,7,19,137)": the last two numbers are the port.
std::int32_t TNMFTP::PasvPort(const std::string& Reply) {
    const std::string piece6 = Psock::NthWord(Reply, ',', 6);
    const std::size_t paren = piece6.find(')');
    const int p2 = vcl::StrToInt(paren == std::string::npos ? "" : piece6.substr(0, paren));
    const int p1 = vcl::StrToInt(Psock::NthWord(Reply, ',', 5));
    // A piece beyond a byte, or port 0, names no port this client may connect to.
    if (p1 < 0 || p1 > 255 || p2 < 0 || p2 > 255 || (p1 == 0 && p2 == 0))
        throw vcl::EConvertError("Port invalide dans la réponse PASV : " + std::to_string(p1) + "," +
                                 std::to_string(p2));
    return p1 * 256 + p2;
}

// "229 Entering Extended Passive Mode (|||6446|)": three delimiters (one character of 33 to 126, the same
// each time), the port in decimal, the delimiter again, the parenthesis. Nothing else is taken: no
// address (the data connection goes to the control connection's peer), no sign, no space.
std::int32_t TNMFTP::EpsvPort(const std::string& Reply) {
    for (std::size_t open = Reply.find('('); open != std::string::npos; open = Reply.find('(', open + 1)) {
        const std::size_t d = open + 1;
        if (d + 3 > Reply.size()) break;
        const char delimiter = Reply[d];
        if (delimiter < 33 || delimiter > 126 || (delimiter >= '0' && delimiter <= '9') ||
            Reply[d + 1] != delimiter || Reply[d + 2] != delimiter)
            continue;
        std::size_t i = d + 3;
        std::int32_t port = 0;
        std::size_t digits = 0;
        while (i < Reply.size() && Reply[i] >= '0' && Reply[i] <= '9' && digits < 6) {
            port = port * 10 + (Reply[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 5 || port < 1 || port > 65535 || i + 1 >= Reply.size() ||
            Reply[i] != delimiter || Reply[i + 1] != ')')
            break;
        return port;
    }
    throw vcl::EConvertError("Réponse EPSV invalide : " + WithoutLineEnd(Reply.substr(0, 80)));
}

void TNMFTP::Flush() {
    ClearCancel();
    Psock::TWait wait(*this, Psock::TWait::TTimer::None);
    wait.SetDeadline(kFlushWait);
    std::string text;
    do {
        text = Read(0);
        wait.Sleep(10);
    } while (text.empty() && !wait.PastDeadline());
    StatusMessage(1, text);
}

std::string TNMFTP::BareFileName(const std::string& Path) {
    const std::size_t cut = Path.find_last_of("\\:/");
    return cut == std::string::npos ? Path : Path.substr(cut + 1);
}

bool TNMFTP::SetUpDataConnection(TCmdType Trans_Type, DataSetUp SetUp, WhenHandled Handled) {
    const bool forceActive = SetUp == DataSetUp::AlwaysActive;
    if (FPassive && !forceActive) {
        const std::optional<std::int32_t> port = PassivePort(Trans_Type);
        if (!port) return false;
        // The data connection goes where the control connection went (the same address of a name that has
        // several), or through a proxy to the configured host; the address in a "227" reply is not used.
        FDataSocket->SetHost(FProxy.empty() ? GetRemoteIP() : FHost);
        FDataSocket->SetPort(*port);
        FDataSocket->Connect();
        return true;
    }
    const std::string command = ActiveCommand();
    if (forceActive) StatusMessage(1, command);
    Transaction(command);
    if (ReplyIn(Replies::Refused)) {
        FailureReport(Trans_Type, false);
        return Handled == WhenHandled::GoOn;
    }
    return true;
}

// Over IPv6 "EPSV" (RFC 2428) asks for the port; over IPv4 "PASV", and "EPSV" once when the server does not
// know "PASV" (some firewalls refuse it with "502"). Nothing when the refusal was reported.
std::optional<std::int32_t> TNMFTP::PassivePort(TCmdType Trans_Type) {
    if (!RemoteAddress().IsIPv6()) {
        Transaction("PASV");
        if (!ReplyIn(Replies::NoPassive)) return PasvPort(FLastReply);
        if (!ReplyIn(Replies::Unknown)) {
            FailureReport(Trans_Type, false);
            return std::nullopt;
        }
    }
    Transaction("EPSV");
    if (ReplyIn(Replies::Refused)) {
        FailureReport(Trans_Type, false);
        return std::nullopt;
    }
    return EpsvPort(FLastReply);
}

// Active set-up: the data socket listens on the control connection's own local address (not every
// interface) and will take a connection from the control connection's peer only, so that no other host
// can receive an upload or feed a download. Returns the listening address.
Psock::TNetAddress TNMFTP::ListenForData() {
    const Psock::TNetAddress local = LocalAddress();
    FDataSocket->SetPort(0);
    if (!local.Valid())
        FDataSocket->Listen(true);
    else
        FDataSocket->Listen(true, local.Text());
    FDataSocket->SetAcceptFrom(GetRemoteIP());
    FDataListening = true;
    return FDataSocket->LocalAddress();
}

// Listens for the data connection and names it to the server: "PORT 127,0,0,1,195,80" over IPv4,
// "EPRT |2|::1|50000|" (RFC 2428) over IPv6.
std::string TNMFTP::ActiveCommand() {
    const Psock::TNetAddress data = ListenForData();
    if (RemoteAddress().IsIPv6()) return "EPRT |2|" + data.Text() + "|" + std::to_string(data.Port()) + "|";
    return "PORT " + GetLocalAddress() + FDataSocket->GetPortString();
}

bool TNMFTP::SendTransferCommand(const std::string& Command, TCmdType Trans_Type, TReplyRange Refusal,
                                 bool CheckUnsupported) {
    Transaction(Command);
    if (ReplyIn(Refusal)) {
        FailureReport(Trans_Type, CheckUnsupported);
        return false;
    }
    return true;
}

// Active mode: the server connects to the listening data socket, whose listening handle is then closed.
void TNMFTP::AcceptDataConnection() {
    if (!FDataListening) return;
    FDataListening = false;
    const std::uint16_t listening = FDataSocket->Socket();
    std::uint16_t connection;
    {
        // A server that never connects would hold the caller for ever: the data socket's time-out
        // cancels the wait, and Accept raises.
        Psock::TWait timeOut(*FDataSocket);
        connection = FDataSocket->Accept();
    }
    FDataSocket->TakeOverSocket(connection);
    FDataSocket->Close(listening);
}

bool TNMFTP::FinishTransfer(TCmdType Trans_Type, DataKind Kind) {
    // A reset on close would drop the file's last bytes.
    if (Kind == DataKind::Upload) FDataSocket->SetGracefulClose();
    // A TLS stream that ended without close_notify was cut: what came is not the whole listing or file.
    if (Kind != DataKind::Upload && !CancelRequested()) FDataSocket->RaiseLinkFailure();
    FDataSocket->RequestCloseSocket();
    const std::int64_t received = FDataSocket->BytesRcvd();
    if (Kind == DataKind::Download) FBytesTotal = received;
    if (Kind == DataKind::NameList) FBytesTotal = FNameListBytes;
    // A name listing has counted its bytes itself.
    if (Kind == DataKind::Download || Kind == DataKind::NameList)
        StatusMessage(1, "Reçu " + std::to_string(FBytesTotal) + " Octets");
    if (CancelRequested()) {
        StatusMessage(1, FLastReply);
        return true;
    }
    // A host may scan or move a large file before it replies: a minute at least, whatever TimeOut is.
    ReadFinalReply(kCompletionWaitMs);
    // Only "226 Transfer complete" and its kin say the file arrived: "426 Connection closed; transfer
    // aborted", a stray "350" or a line without a code do not.
    if (!ReplyIn(Replies::Completion)) {
        FailureReport(Trans_Type, false);
        return false;
    }
    // "150 Opening BINARY mode data connection for a.zip (512 bytes)" and fewer bytes came: the file is
    // incomplete whatever the server says. (In ASCII type the line ends may change the count.)
    // A resumed download: servers announce either the whole file or what is left of it, so the part
    // already here counts towards the announced size.
    if (Kind == DataKind::Download && FDataType == DataType::Binary && FAnnouncedBytes > 0 &&
        FRestartOffset + received < FAnnouncedBytes) {
        FailureReport(Trans_Type, false,
                      "Transfert incomplet : " + std::to_string(FRestartOffset + received) +
                          " octets reçus sur " + std::to_string(FAnnouncedBytes) + " annoncés");
        return false;
    }
    return true;
}

void TNMFTP::RunTransfer(TCmdType Trans_Type, DataKind Kind, bool TakeLock,
                         const std::function<TransferEnd()>& Body) {
    ClearCancel();
    CertifyConnect();
    // One listing or transfer at a time: a handler of the one in progress may not start another.
    if (FDataSocket) throw FTPException("Un transfert ou une liste est déjà en cours");
    const Psock::TLifeToken alive = LifeToken();
    std::unique_lock<std::recursive_mutex> lock(FTransferLock, std::defer_lock);
    if (TakeLock) lock.lock();
    DrainStaleReplies();
    FAnnouncedBytes = 0;
    FRestartOffset = 0;
    FDataSocket = new TPowersock(this);
    FDataSocket->SetTimeOut(FTimeOut);
    FDataSocket->SetConnector(Connector());  // an in-memory session's data goes in memory too
    if (Kind == DataKind::Upload)
        FDataSocket->OnPacketSent = OnPacketSent;
    else if (Kind != DataKind::NameList)
        FDataSocket->OnPacketRecvd = OnPacketRecvd;
    FDataListening = false;

    // Runs Step; a failure is kept quiet when asked, except the component's destruction by a handler.
    auto quietIf = [&](bool quietly, const std::function<void()>& Step) {
        try {
            Step();
        } catch (const Psock::EComponentDestroyed&) {
            throw;
        } catch (...) {
            if (!quietly) throw;
        }
    };
    auto cleanUp = [&](bool quietly) {
        delete FDataSocket;
        FDataSocket = nullptr;
        FDataListening = false;
        try {
            if (Kind == DataKind::NameList && CancelRequested()) {
                // A name listing answers a cancel by collecting what the server still says, not with ABOR.
                quietIf(quietly, [&] { Flush(); });
            } else if (Kind != DataKind::Upload && CancelRequested()) {
                ClearCancel();
                quietIf(quietly, [&] { Transaction("ABOR"); });
            }
        } catch (const Psock::EComponentDestroyed&) {
            if (!*alive) lock.release();  // it went with the component
            throw;
        }
        if (lock.owns_lock()) lock.unlock();
    };
    TransferEnd end;
    try {
        end = Body();
    } catch (const Psock::EComponentDestroyed&) {
        if (!*alive) {
            lock.release();  // it went with the component
            throw;
        }
        cleanUp(true);
        throw;
    } catch (...) {
        cleanUp(true);
        throw;
    }
    cleanUp(false);
    if (end == TransferEnd::Skipped) throw Psock::EAbortError("Transfert abandonné");
    if (end == TransferEnd::Done) SuccessReport(Trans_Type);
}

void TNMFTP::RunWithCatchAll(TCmdType Trans_Type, DataKind Kind, const std::function<TransferEnd()>& Body) {
    try {
        RunTransfer(Trans_Type, Kind, true, Body);
    } catch (const Psock::EComponentDestroyed&) {
        throw;  // nothing of the component may be touched
    } catch (...) {
        if (!OnFailure) throw;
        bool handled = false;
        CallUser(OnFailure, handled, Trans_Type);
        if (!handled) throw;
    }
}

}  // namespace NMFtp
