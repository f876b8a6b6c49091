// TNMFTP: the FTP client. Its own socket is the control connection; every command is a line sent on it
// and a reply read from it. Every operation reports its outcome once, by the success or the failure report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/ftp/ListingFormats.h"
#include "net/psock/Psock.h"
#include "platform/tls/Tls.h"

namespace NMFtp {

using Psock::TComponent;
using Psock::THandlerEvent;
using Psock::TPowersock;

// The operations named in the success, failure and unsupported-function reports.
enum TCmdType {
    cmdChangeDir,
    cmdMakeDir,
    cmdDelete,
    cmdRemoveDir,
    cmdList,
    cmdRename,
    cmdUpRestore,
    cmdDownRestore,
    cmdDownload,
    cmdUpload,
    cmdAppend,
    cmdReInit,
    cmdAllocate,
    cmdNList,
    cmdDoCommand,
    cmdCurrentDir
};

// How the login passes a proxy.
enum TFirewallType { FTUser, FtOpen, FtSite };

// Whether and how the session is encrypted (FTP over TLS, RFC 4217).
enum TFTPSecurity {
    secNone,          // plain FTP: the password and the files cross the network in clear
    secTLSRequired,   // "AUTH TLS" after the greeting; refused, the session ends before "USER" is sent
    secTLSIfOffered,  // "AUTH TLS" after the greeting; refused, the session goes on in clear
    secImplicitTLS    // TLS from the first byte (a port such as 990)
};

// What a server's certificate says of itself, for the user who decides whether to trust it.
using TCertificateInfo = tls::TCertificate;

// A failing reply; the message is the reply's first line as received, line end included.
class FTPException : public vcl::Exception {
  public:
    using vcl::Exception::Exception;
};

// A caller's text that would end the command line early (CR, LF or NUL): refused before anything is sent,
// so that no name or value can smuggle a second command onto the control connection.
class EFTPBadArgument : public FTPException {
  public:
    EFTPBadArgument();
};

using TFailureEvent = std::function<void(bool& Handled, TCmdType Trans_Type)>;
using TSuccessEvent = std::function<void(TCmdType Trans_Type)>;
using TUnsupportedEvent = std::function<void(TCmdType Trans_Type)>;
using TNMListItem = std::function<void(const std::string& Listing)>;
// A certificate that no trusted authority vouches for (self-signed, or from an unknown authority): the
// handler may set Accept to go on with it for this connection. Problem says what is wrong in French.
using TCertificateEvent =
    std::function<void(const TCertificateInfo& Certificate, const std::string& Problem, bool& Accept)>;

// A span of reply codes that a step judges its reply by.
struct TReplyRange {
    std::int16_t From;
    std::int16_t To;
};
// The spans the steps use, in one place.
namespace Replies {
inline constexpr TReplyRange Preliminary{100, 199};    // "150 Opening BINARY mode data connection"
inline constexpr TReplyRange Completion{200, 299};     // "226 Transfer complete"
inline constexpr TReplyRange Accepted{100, 399};       // what a caller's own command may get and go on
inline constexpr TReplyRange Refused{301, 599};        // a step refused ("350" after RETR included)
inline constexpr TReplyRange RenameRefused{352, 599};  // RNFR refused ("350 Ready for RNTO" goes on)
inline constexpr TReplyRange StoreRefused{400, 599};   // STOR after a restart marker
// "500 Syntax error", "501", "502 Command not implemented": the server does not know the command.
inline constexpr TReplyRange Unknown{500, 502};
// No passive address: "5xx", and beyond (a code no server should send).
inline constexpr TReplyRange NoPassive{500, 32767};
}  // namespace Replies

class TNMFTP : public TPowersock {
  public:
    explicit TNMFTP(TComponent* AOwner);
    ~TNMFTP() override;

    // Published properties (Host, Port, TimeOut, ReportLevel, Proxy, ProxyPort come from the socket).
    const std::string& UserID() const { return FUserID; }
    void SetUserID(const std::string& Value) { FUserID = Value; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& Value) { FPassword = Value; }
    std::int32_t Vendor() const { return FVendor; }
    void SetVendor(std::int32_t Value) { FVendor = Value; }
    bool ParseList() const { return FParseList; }
    void SetParseList(bool Value) { FParseList = Value; }
    bool Passive() const { return FPassive; }
    void SetPassive(bool Value) { FPassive = Value; }
    TFirewallType FirewallType() const { return FFirewallType; }
    void SetFirewallType(TFirewallType Value) { FFirewallType = Value; }
    const std::string& FWUserID() const { return FFWUserID; }
    void SetFWUserID(const std::string& Value) { FFWUserID = Value; }
    const std::string& FWPassword() const { return FFWPassword; }
    void SetFWPassword(const std::string& Value) { FFWPassword = Value; }
    bool FWAuthenticate() const { return FFWAuthenticate; }
    void SetFWAuthenticate(bool Value) { FFWAuthenticate = Value; }
    TFTPSecurity Security() const { return FSecurity; }
    void SetSecurity(TFTPSecurity Value) { FSecurity = Value; }
    // The TLS settings of the next connections, whole: the authorities trusted besides the system's, the
    // lowest version, the certificate checks (see tls::TOptions).
    const tls::TOptions& TlsOptions() const { return FTlsOptions; }
    void SetTlsOptions(const tls::TOptions& Value) { FTlsOptions = Value; }
    // One of them: a file of certificates (PEM) of authorities trusted besides the system's; empty: the
    // system's only.
    const std::string& CAFile() const { return FTlsOptions.CAFile; }
    void SetCAFile(const std::string& Value) { FTlsOptions.CAFile = Value; }

    // The control connection is encrypted; the files and listings are too once DataEncrypted is.
    bool Encrypted() const { return Tls() != nullptr; }
    bool DataEncrypted() const { return Encrypted() && FDataProtected; }
    // "TLS 1.3, TLS_AES_256_GCM_SHA384, P-256" while Encrypted, empty otherwise.
    std::string TlsDescription() const;
    // The certificate that the server showed on the current (or last) encrypted connection.
    const TCertificateInfo& ServerCertificate() const { return FServerCertificate; }

    // Published events. OnConnect is the FTP login's own: raised after a completed login.
    vcl::TNotifyEvent OnConnect;
    vcl::TNotifyEvent OnTransactionStart;
    vcl::TNotifyEvent OnTransactionStop;
    THandlerEvent OnAuthenticationNeeded;
    THandlerEvent OnAuthenticationFailed;  // published, never raised
    TFailureEvent OnFailure;
    TSuccessEvent OnSuccess;
    TNMListItem OnListItem;
    TUnsupportedEvent OnUnSupportedFunction;
    TCertificateEvent OnUnknownCertificate;

    // True when the text can stand in a command line: it holds no CR, LF or NUL.
    static bool IsCommandText(const std::string& Text);

    // Control session.
    void Connect() override;
    void Disconnect() override;
    std::string Transaction(const std::string& CommandString) override;
    void ReadExtraLines(const std::string& FirstLine);
    void Abort() override;
    void CheckRead(vcl::TObject* Sender);

    // Single commands.
    void DoCommand(const std::string& CommandStr);
    void ChangeDir(const std::string& DirName);
    void MakeDirectory(const std::string& DirectoryName);
    void RemoveDir(const std::string& DirectoryName);
    void Delete(const std::string& Filename);
    void Rename(const std::string& Filename, const std::string& FileName2);
    std::string GetCurrentDir();
    void Mode(int TheMode);
    void Reinitialize();
    void Allocate(std::int64_t FileSize);

    // Listings: every line goes to OnListItem; List also feeds the parser while ParseList is set.
    void List();
    void Nlist();
    // The parser of the last parsing List, or null.
    const TFTPDirectoryList* ListParser() const { return FListParser.get(); }

    // Data channel: progress values and helpers shared by listings and transfers.
    std::int64_t GetBytesSent() const;
    std::int64_t GetBytesRcvd() const;
    // The last number before the first "BYTE" of a reply: "150 Opening data connection for a.zip (512
    // bytes)".
    static std::int64_t GetBytesTotal(const std::string& Text);
    // The port of a "PASV" reply: "227 Entering Passive Mode (10,0,0,7,19,137)" gives 19 * 256 + 137.
    // A piece that is not a number raises the integer conversion error.
    static std::int32_t PasvPort(const std::string& Reply);
    // The port of an "EPSV" reply: "229 Entering Extended Passive Mode (|||6446|)" gives 6446. Anything
    // else, a port outside 1-65535 included, raises EConvertError "Réponse EPSV invalide : ...".
    static std::int32_t EpsvPort(const std::string& Reply);
    // The server type named by a "SYST" reply ("215 UNIX Type: L8"), vendorOther when none is named.
    static std::int32_t VendorOf(const std::string& SystReply);
    // The folder named by a "PWD" reply; false when the reply names none.
    static bool CurrentDirOf(const std::string& Reply, std::string& Dir);
    void Flush();

    // Transfers.
    void Upload(const std::string& LocalFile, const std::string& RemoteFile);
    void UploadAppend(const std::string& LocalFile, const std::string& RemoteFile);
    void UploadUnique(const std::string& LocalFile);
    void UploadRestore(const std::string& LocalFile, const std::string& RemoteFile, std::int64_t Position);
    void Download(const std::string& RemoteFile, const std::string& LocalFile);
    void DownloadRestore(const std::string& RemoteFile, const std::string& LocalFile);

  protected:
    // Discards a reply left waiting by an earlier exchange.
    void DrainStaleReplies();
    void SuccessReport(TCmdType Trans_Type);
    // Failure report for the reply in FLastReply: raises FTPException unless OnFailure sets Handled.
    void FailureReport(TCmdType Trans_Type, bool CheckUnsupported);
    // The same with a message of the client's own (a failure that no single reply tells).
    void FailureReport(TCmdType Trans_Type, bool CheckUnsupported, const std::string& Message);

    std::recursive_mutex FTransferLock;
    bool FListBusy = false;
    TPowersock* FDataSocket = nullptr;  // owned, for exactly one listing or transfer
    bool FDataListening = false;
    bool FAwaitingReply = false;  // a reply is awaited on the control connection
    // The representation type that the last accepted "TYPE" set; Unset: the server's default, left alone.
    enum class DataType { Unset, Ascii, Binary };
    DataType FDataType = DataType::Unset;
    std::int64_t FAnnouncedBytes = 0;  // the size that the download's preliminary reply announced
    std::int64_t FRestartOffset = 0;   // where a resumed download restarts
    std::int64_t FNameListBytes = 0;   // bytes of the name listing in progress, line ends included
    std::unique_ptr<TFTPDirectoryList> FListParser;  // active set-up: the data socket waits for the server

    // How a transfer's body ended.
    enum class TransferEnd { Done, Refused, Skipped };
    enum class DataKind { Upload, Download, Listing, NameList };
    // Runs the shared skeleton around Body: connection check, lock, drain, data socket, clean-up and
    // success report. A transfer that moved no data because the caller cancelled raises EAbortError.
    void RunTransfer(TCmdType Trans_Type, DataKind Kind, bool TakeLock,
                     const std::function<TransferEnd()>& Body);
    // RunTransfer with the catch-all of Upload and Download: any exception goes to OnFailure first.
    void RunWithCatchAll(TCmdType Trans_Type, DataKind Kind, const std::function<TransferEnd()>& Body);
    // Whether the data connection follows Passive, and whether an operation goes on after OnFailure handled
    // a refusal (as UploadUnique and the RETR of DownloadRestore do).
    enum class DataSetUp { AsPassiveSays, AlwaysActive };
    enum class WhenHandled { Stop, GoOn };
    // Passive or active set-up; false when a refusal was handled by OnFailure and the operation stops.
    bool SetUpDataConnection(TCmdType Trans_Type, DataSetUp SetUp, WhenHandled Handled);
    void AcceptDataConnection();
    // Sends a transfer command; false when its refusal was handled by OnFailure.
    bool SendTransferCommand(const std::string& Command, TCmdType Trans_Type, TReplyRange Refusal,
                             bool CheckUnsupported);
    // Whether the last reply's code lies in the span.
    bool ReplyIn(TReplyRange Range) const { return FReplyCode >= Range.From && FReplyCode <= Range.To; }
    // Closes the data connection, reads and judges the completion reply; false when a refusal was handled.
    bool FinishTransfer(TCmdType Trans_Type, DataKind Kind);
    Psock::TNetAddress ListenForData();
    std::string ActiveCommand();
    std::optional<std::int32_t> PassivePort(TCmdType Trans_Type);
    using Clock = std::chrono::steady_clock;
    class ScopedTimeOut;
    class ReplyWait;
    // Raises EFTPBadArgument when one of the texts holds CR, LF or NUL.
    static void RequireCommandText(std::initializer_list<std::reference_wrapper<const std::string>> Texts);
    void RequireLoginText();
    // The one-line exchange of the socket component, for a command text that was checked.
    std::string SendLine(const std::string& CommandString);
    // One line of a reply on the control connection, within Deadline when TimeOut is set.
    std::string ReadReplyLine(Clock::time_point Deadline);
    // Reads the rest of a multi-line reply ("230-" ... "230 "), bounded in time and size, and returns its
    // last line (the first line when it has no other; empty when the server closed the connection).
    std::string ReadReplyRest(const std::string& FirstLine);
    // Reads a completion reply, passing over preliminary (1xx) replies; its first line may take up to
    // WaitMs or TimeOut, whichever is longer. Sets FLastReply and FReplyCode; returns the first line.
    std::string ReadFinalReply(std::int32_t WaitMs);
    // Closes the control connection and raises ESockError: the reply cannot be read to its end.
    [[noreturn]] void FailReply(const char* Message);
    static std::string BareFileName(const std::string& Path);
    // A reply line as shown in a message: without its CR LF.
    static std::string WithoutLineEnd(std::string Line);
    // Reads listing lines until the data connection is closed and drained and the completion reply waits.
    void ReadListing(bool NameList, std::int64_t& ByteCount);
    TransferEnd StoreFile(const std::string& Verb, TCmdType Trans_Type, const std::string& LocalFile,
                          const std::string& RemoteFile);
    // Accept (active), OnTransactionStart, the primitive unless the caller cancelled, OnTransactionStop,
    // the completion reply.
    TransferEnd MoveData(TCmdType Trans_Type, DataKind Kind, const std::function<void()>& Primitive);
    // "REST " + Position; false when its refusal was handled by OnFailure.
    bool RestartAt(std::int64_t Position, TCmdType Trans_Type, bool CheckUnsupported);
    static std::string LocalNameFor(const std::string& RemoteFile, const std::string& LocalFile);
    // "RETR " and the data into LocalPath; in ASCII type the bytes from From on are converted afterwards.
    TransferEnd Retrieve(const std::string& RemoteFile, TCmdType Trans_Type, WhenHandled Handled,
                         const std::string& LocalPath, std::int64_t From,
                         const std::function<void()>& Primitive);
    std::int64_t WireSize(const std::string& LocalFile) const;
    void SendLocalFile(const std::string& LocalFile, std::int64_t From);

    // Sends a command and reads its whole reply, whatever it is (an empty one when the server closed).
    std::string Exchange(const std::string& CommandString);
    // Raises ESockError, after closing the control connection, when the server closed it instead of
    // replying.
    void RequireReply(const std::string& Line);

  private:
    // TLS on the control connection: "AUTH TLS" (explicit) and the handshake, the certificate's check,
    // and after the login "PBSZ 0" and "PROT P", without which no file may move.
    void NegotiateTls();
    void StartControlTls();
    void CheckCertificate();
    void ProtectData();
    // TLS on the data connection, resuming the control connection's session; nothing while the data is
    // not protected.
    void SecureDataConnection();
    // After an encrypted upload: the size that the server holds must be what was sent; false when the
    // failure was handled by OnFailure.
    bool VerifyStoredSize(const std::string& RemoteName, std::int64_t Expected, TCmdType Trans_Type);
    // The name or address that the server's certificate must name.
    std::string CertificateHost() const;

    void LoginStep(const std::string& Command, const std::string& Reported);
    void LogIn(const std::string& UserCommand, const std::string& Reported, const std::string& PassCommand);
    void NoteTransferType(const std::string& CommandStr);
    // Whose command it is (a caller's through DoCommand, or the component's own, judged more strictly), and
    // whether the success report follows at once or after the caller's own checks (GetCurrentDir).
    enum class CommandFrom { Caller, Component };
    enum class Reporting { Now, Later };
    // Sends one command and judges its reply; false when its refusal was handled by OnFailure.
    bool RunCommand(const std::string& CommandStr, CommandFrom From, Reporting Report);
    [[noreturn]] void FailLogin(const std::string& Message = "");
    void FailIfClosed();

    std::string FUserID;
    std::string FPassword;
    std::int32_t FVendor = vendorAuto;
    bool FParseList = false;
    bool FPassive = false;
    TFirewallType FFirewallType = FTUser;
    std::string FFWUserID;
    std::string FFWPassword;
    bool FFWAuthenticate = false;
    TFTPSecurity FSecurity = secNone;
    tls::TOptions FTlsOptions;
    std::shared_ptr<tls::TContext> FTlsContext;  // one per session: its data connections resume its TLS session
    bool FDataProtected = false;                 // "PROT P" accepted
    TCertificateInfo FServerCertificate;
};

}  // namespace NMFtp
