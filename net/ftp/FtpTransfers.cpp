// TNMFTP uploads and downloads: the data-channel skeleton with each operation's own commands and primitive.
#include "net/ftp/AsciiText.h"
#include "net/ftp/FtpClient.h"

namespace NMFtp {

namespace {

// The bytes of a file from an offset on, seen as a stream of their own (a resumed upload sends them).
class TFileTail : public vcl::TStream {
  public:
    TFileTail(const std::string& FileName, std::int64_t Offset)
        : FFile(FileName, vcl::fmOpenRead), FOffset(Offset) {
        FFile.Seek(FOffset, vcl::soBeginning);
    }
    std::int64_t Read(void* Buffer, std::int64_t Count) override { return FFile.Read(Buffer, Count); }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t Offset, vcl::TSeekOrigin Origin) override {
        const std::int64_t base = Origin == vcl::soBeginning ? FOffset : 0;
        return std::max<std::int64_t>(0, FFile.Seek(base + Offset, Origin) - FOffset);
    }

  private:
    vcl::TFileStream FFile;
    std::int64_t FOffset;
};

std::int64_t FileSize(const std::string& FileName) {
    vcl::TFileStream file(FileName, vcl::fmOpenRead);
    return file.Size();
}

}  // namespace

void TNMFTP::Upload(const std::string& LocalFile, const std::string& RemoteFile) {
    RunWithCatchAll(cmdUpload, DataKind::Upload,
                    [&] { return StoreFile("STOR ", cmdUpload, LocalFile, RemoteFile); });
}

void TNMFTP::UploadAppend(const std::string& LocalFile, const std::string& RemoteFile) {
    RunTransfer(cmdAppend, DataKind::Upload, false,
                [&] { return StoreFile("APPE ", cmdAppend, LocalFile, RemoteFile); });
}

// The common body of Upload and UploadAppend.
TNMFTP::TransferEnd TNMFTP::StoreFile(const std::string& Verb, TCmdType Trans_Type,
                                      const std::string& LocalFile, const std::string& RemoteFile) {
    const std::string name = RemoteFile.empty() ? BareFileName(LocalFile) : RemoteFile;
    RequireCommandText({name});
    FBytesTotal = WireSize(LocalFile);
    if (!SetUpDataConnection(Trans_Type, DataSetUp::AsPassiveSays, WhenHandled::Stop))
        return TransferEnd::Refused;
    StatusMessage(1, Verb + (RemoteFile.empty() ? LocalFile : RemoteFile));
    if (!SendTransferCommand(Verb + name, Trans_Type, Replies::Refused, true)) return TransferEnd::Refused;
    const TransferEnd end = MoveData(Trans_Type, DataKind::Upload, [&] { SendLocalFile(LocalFile, 0); });
    // An appended file's size on the server includes what was there before: only a stored one is checked.
    if (end == TransferEnd::Done && Verb == "STOR " && !VerifyStoredSize(name, FDataSocket->BytesSent(), Trans_Type))
        return TransferEnd::Refused;
    return end;
}

// The size of the local file as the data connection will carry it.
std::int64_t TNMFTP::WireSize(const std::string& LocalFile) const {
    return FDataType == DataType::Ascii ? TAsciiUploadStream::ConvertedSize(LocalFile) : FileSize(LocalFile);
}

// Sends the local file from the wire offset From on: byte for byte, or with CR LF line ends in ASCII type.
void TNMFTP::SendLocalFile(const std::string& LocalFile, std::int64_t From) {
    if (FDataType == DataType::Ascii) {
        TAsciiUploadStream text(LocalFile, From);
        FDataSocket->SendStream(text);
    } else if (From == 0) {
        FDataSocket->SendFile(LocalFile);
    } else {
        TFileTail tail(LocalFile, From);
        FDataSocket->SendStream(tail);
    }
}

TNMFTP::TransferEnd TNMFTP::MoveData(TCmdType Trans_Type, DataKind Kind,
                                     const std::function<void()>& Primitive) {
    AcceptDataConnection();
    SecureDataConnection();
    CallUser(OnTransactionStart, this);
    // Only the caller's cancel skips the data; a time-out whose reply came after all does not.
    const bool moved = !CancelRequested();
    if (moved) {
        // The caller's Cancel stops a file on its way too (a listing tests it after every line itself).
        if (Kind == DataKind::Upload || Kind == DataKind::Download) FDataSocket->CancelAlongWith(this);
        Primitive();
        // The kernel may still hold seconds of the file for a slow link: the sending has ended only once
        // the peer has taken all of it, and only then does the wait for the completion reply begin.
        if (Kind == DataKind::Upload) {
            FDataSocket->WaitUntilSent();
            // Over TLS the file ends with close_notify: without it a server may keep a cut file and
            // say "226", or refuse a whole one.
            FDataSocket->EndTls();
        }
    }
    CallUser(OnTransactionStop, this);
    if (!FinishTransfer(Trans_Type, Kind)) return TransferEnd::Refused;
    if (Kind == DataKind::Download) CallUser(OnTransactionStop, this);  // downloads tell twice
    // A cancel that came while the data moved leaves the outcome unknown: not a success either.
    return moved && !CancelRequested() ? TransferEnd::Done : TransferEnd::Skipped;
}

void TNMFTP::UploadUnique(const std::string& LocalFile) {
    RunTransfer(cmdUpload, DataKind::Upload, false, [&] {
        FBytesTotal = WireSize(LocalFile);
        SetUpDataConnection(cmdUpload, DataSetUp::AlwaysActive, WhenHandled::GoOn);
        StatusMessage(1, "STOU");
        SendTransferCommand("STOU", cmdUpload, Replies::Refused, true);  // a handled refusal goes on all the same
        return MoveData(cmdUpload, DataKind::Upload, [&] { SendLocalFile(LocalFile, 0); });
    });
}

void TNMFTP::UploadRestore(const std::string& LocalFile, const std::string& RemoteFile,
                           std::int64_t Position) {
    RunTransfer(cmdUpload, DataKind::Upload, false, [&] {
        const std::string name = RemoteFile.empty() ? BareFileName(LocalFile) : RemoteFile;
        RequireCommandText({name});
        FBytesTotal = WireSize(LocalFile);
        if (!SetUpDataConnection(cmdUpload, DataSetUp::AsPassiveSays, WhenHandled::Stop))
            return TransferEnd::Refused;
        StatusMessage(1, "REST " + std::to_string(Position) + "STOR ");
        // A server that does not restart would store the tail of the file as the whole file.
        if (!RestartAt(Position, cmdUpload, true)) return TransferEnd::Refused;
        if (!SendTransferCommand("STOR " + name, cmdUpload, Replies::StoreRefused, true)) return TransferEnd::Refused;
        const TransferEnd end = MoveData(cmdUpload, DataKind::Upload, [&] { SendLocalFile(LocalFile, Position); });
        if (end == TransferEnd::Done && !VerifyStoredSize(name, Position + FDataSocket->BytesSent(), cmdUpload))
            return TransferEnd::Refused;
        return end;
    });
}

// "350 Restarting at 4096": anything else refuses the restart, and the transfer must not go on.
bool TNMFTP::RestartAt(std::int64_t Position, TCmdType Trans_Type, bool CheckUnsupported) {
    Transaction("REST " + std::to_string(Position));
    if (FReplyCode == 350) return true;
    FailureReport(Trans_Type, CheckUnsupported);
    return false;
}

// The first line of the preliminary reply is read alone; its continuation lines follow here, and the
// announced size comes from the last of them.
TNMFTP::TransferEnd TNMFTP::Retrieve(const std::string& RemoteFile, TCmdType Trans_Type, WhenHandled Handled,
                                     const std::string& LocalPath, std::int64_t From,
                                     const std::function<void()>& Primitive) {
    RequireReply(SendLine("RETR " + RemoteFile));
    if (ReplyIn(Replies::Refused)) {
        FailureReport(Trans_Type, false);
        if (Handled == WhenHandled::Stop) return TransferEnd::Refused;
    }
    StoreReply(ReadReplyRest(FLastReply), false);  // its lines were reported as they came
    RequireReply(FLastReply);
    AcceptDataConnection();
    FBytesTotal = FAnnouncedBytes = GetBytesTotal(FLastReply);
    const TransferEnd end = MoveData(Trans_Type, DataKind::Download, Primitive);  // accepted above already
    // In ASCII type what arrived from From on has CR LF line ends: this platform's files have LF.
    if (end == TransferEnd::Done && FDataType == DataType::Ascii) ConvertDownloadedText(LocalPath, From);
    return end;
}

// With no local name the file lands under its bare name in the current folder, never elsewhere: a name
// such as "../x" or "/etc/x" from the caller or the server's listing must not reach outside it.
std::string TNMFTP::LocalNameFor(const std::string& RemoteFile, const std::string& LocalFile) {
    if (!LocalFile.empty()) return LocalFile;
    const std::string bare = BareFileName(RemoteFile);
    if (bare.empty() || bare == "." || bare == "..")
        throw vcl::EFCreateError("Impossible de créer le fichier \"" + RemoteFile +
                                 "\" : nom de fichier invalide");
    return bare;
}

void TNMFTP::Download(const std::string& RemoteFile, const std::string& LocalFile) {
    RunWithCatchAll(cmdUpload, DataKind::Download, [&] {
        RequireCommandText({RemoteFile});
        const std::string path = LocalNameFor(RemoteFile, LocalFile);
        if (!SetUpDataConnection(cmdUpload, DataSetUp::AsPassiveSays, WhenHandled::Stop))
            return TransferEnd::Refused;
        StatusMessage(1, "RETR " + RemoteFile);
        FBytesTotal = 0;
        return Retrieve(RemoteFile, cmdUpload, WhenHandled::Stop, path, 0,
                        [&] { FDataSocket->CaptureFile(path); });
    });
}

void TNMFTP::DownloadRestore(const std::string& RemoteFile, const std::string& LocalFile) {
    RunTransfer(cmdDownload, DataKind::Download, false, [&] {
        RequireCommandText({RemoteFile});
        const std::string path = LocalNameFor(RemoteFile, LocalFile);
        if (!SetUpDataConnection(cmdDownload, DataSetUp::AsPassiveSays, WhenHandled::Stop))
            return TransferEnd::Refused;
        std::int64_t have = 0;
        try {
            have = FileSize(path);
        } catch (const vcl::EStreamError&) {
        }
        StatusMessage(1, "REST RETR " + RemoteFile);
        FBytesTotal = 0;
        // A server that does not restart would send the whole file, appended after the part already here.
        if (!RestartAt(have, cmdDownload, false)) return TransferEnd::Refused;
        FRestartOffset = have;
        return Retrieve(RemoteFile, cmdDownload, WhenHandled::GoOn, path, have,
                        [&] { FDataSocket->AppendFile(path); });
    });
}

}  // namespace NMFtp
