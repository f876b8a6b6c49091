// TNMFTP control session: construction, login, logout, reading a reply, and the outcome reports.
#include "net/ftp/FtpClient.h"

namespace NMFtp {

namespace {

const char* const kClosedByServer = "Connexion fermée par le serveur";
const char* const kReplyTooLong = "Réponse du serveur trop longue";
const char* const kReplyTooSlow = "Réponse du serveur trop lente";

// A reply longer than any real one is a server gone wrong or hostile: reading it must end.
constexpr std::size_t kMaxReplyLines = 10000;
constexpr std::size_t kMaxReplyBytes = 1 << 20;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "230-Welcome" opens a multi-line reply: three digits and a hyphen.
bool OpensMultiLine(const std::string& line) {
    return line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) && line[3] == '-';
}

// "230 Logged in" closes the multi-line reply that "230-" opened. Whatever stands between (text without a
// code, an indented line, other digits, "230-" again) belongs to the reply. A bare "230" at the line end
// closes it too.
bool ClosesMultiLine(const std::string& line, const std::string& code) {
    return line.size() >= 4 && line.compare(0, 3, code) == 0 &&
           (line[3] == ' ' || line[3] == '\r' || line[3] == '\n');
}

}  // namespace

EFTPBadArgument::EFTPBadArgument()
    : FTPException("Caractère interdit dans la commande : retour chariot, saut de ligne ou octet nul") {}

std::string TNMFTP::WithoutLineEnd(std::string Line) {
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) Line.pop_back();
    return Line;
}

bool TNMFTP::IsCommandText(const std::string& Text) {
    return Text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

void TNMFTP::RequireCommandText(std::initializer_list<std::reference_wrapper<const std::string>> Texts) {
    for (const std::string& text : Texts)
        if (!IsCommandText(text)) throw EFTPBadArgument();
}

// Sets the time-out for the length of one wait and puts the component's own back afterwards (unless a
// handler destroyed the component meanwhile).
class TNMFTP::ScopedTimeOut {
  public:
    ScopedTimeOut(TNMFTP& Ftp, std::int32_t TimeOut)
        : FFtp(Ftp), FAlive(Ftp.LifeToken()), FSaved(Ftp.FTimeOut) {
        Ftp.FTimeOut = TimeOut;
    }
    ~ScopedTimeOut() {
        if (*FAlive) FFtp.FTimeOut = FSaved;
    }
    ScopedTimeOut(const ScopedTimeOut&) = delete;
    ScopedTimeOut& operator=(const ScopedTimeOut&) = delete;

  private:
    TNMFTP& FFtp;
    const Psock::TLifeToken FAlive;
    std::int32_t FSaved;
};

// Marks the control connection as waiting for a reply, so that Abort ends that wait too.
class TNMFTP::ReplyWait {
  public:
    explicit ReplyWait(TNMFTP& Ftp) : FFtp(Ftp), FAlive(Ftp.LifeToken()), FSaved(Ftp.FAwaitingReply) {
        Ftp.FAwaitingReply = true;
    }
    ~ReplyWait() {
        if (*FAlive) FFtp.FAwaitingReply = FSaved;
    }
    ReplyWait(const ReplyWait&) = delete;
    ReplyWait& operator=(const ReplyWait&) = delete;

  private:
    TNMFTP& FFtp;
    const Psock::TLifeToken FAlive;
    bool FSaved;
};

TNMFTP::TNMFTP(TComponent* AOwner) : TPowersock(AOwner) {
    FPort = 21;
    FVendor = vendorAuto;
    OnDataReady = [this](vcl::TObject* Sender) { CheckRead(Sender); };
}

TNMFTP::~TNMFTP() {
    Destroying();
    Cancel();
    // The socket's destructor cancels through the base Abort only; a data socket still alive is ours.
    Abort();
}

void TNMFTP::CheckRead(vcl::TObject*) {}

// Cancels the data socket of the listing or transfer in progress. The control connection's time-out runs
// only while the control itself waits (for a reply, or to send a command): it ends that wait, so that a
// server that stops answering fails the operation with EAbortError after TimeOut instead of holding it
// until the server closes. The data socket bounds its own waits.
void TNMFTP::Abort() {
    if (AbortByTimeOut()) {
        Cancel();
        return;
    }
    if (FDataSocket) FDataSocket->Cancel();
    // A caller's Abort also ends a wait for a reply (a completion that never comes, say).
    if (FAwaitingReply) Cancel();
}

std::string TNMFTP::Transaction(const std::string& CommandString) {
    const std::string first = Exchange(CommandString);
    RequireReply(first);
    return first;
}

std::string TNMFTP::Exchange(const std::string& CommandString) {
    const std::string first = SendLine(CommandString);
    ReadReplyRest(first);
    return first;
}

std::string TNMFTP::SendLine(const std::string& CommandString) {
    RequireCommandText({CommandString});
    ReplyWait waiting(*this);
    return TPowersock::Transaction(CommandString);
}

// An empty line is what a read returns once the server has closed the connection: no reply came, and the
// command cannot count as answered, let alone accepted.
void TNMFTP::RequireReply(const std::string& Line) {
    if (!Line.empty()) return;
    if (FConnected) TPowersock::Disconnect();
    throw Psock::ESockError(kClosedByServer);
}

void TNMFTP::ReadExtraLines(const std::string& FirstLine) { ReadReplyRest(FirstLine); }

void TNMFTP::FailReply(const char* Message) {
    // The rest of the reply may still come: nothing read on this connection afterwards could be trusted.
    if (FConnected) TPowersock::Disconnect();
    throw Psock::ESockError(Message);
}

// One line of a reply, within Deadline when the component has a time-out (EAbortError after it, as for
// any line).
std::string TNMFTP::ReadReplyLine(Clock::time_point Deadline) {
    ReplyWait waiting(*this);
    if (FTimeOut == 0) return ReadLn();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    ScopedTimeOut bounded(*this, static_cast<std::int32_t>(std::max<std::int64_t>(left, 1)));
    return ReadLn();
}

std::string TNMFTP::ReadReplyRest(const std::string& FirstLine) {
    if (!OpensMultiLine(FirstLine)) return FirstLine;
    const std::string code = FirstLine.substr(0, 3);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(FTimeOut);
    std::size_t lines = 1;
    std::size_t bytes = FirstLine.size();
    for (;;) {
        std::string line;
        try {
            line = ReadReplyLine(deadline);
        } catch (const Psock::EAbortError&) {
            if (!FTimedOut) throw;
            FailReply(kReplyTooSlow);
        }
        if (line.empty()) return line;  // closed by the server: the caller sees no reply
        StatusMessage(1, line);
        bytes += line.size();
        if (++lines > kMaxReplyLines || bytes > kMaxReplyBytes) FailReply(kReplyTooLong);
        if (ClosesMultiLine(line, code)) return line;
    }
}

std::string TNMFTP::ReadFinalReply(std::int32_t WaitMs) {
    const std::int32_t wait = FTimeOut == 0 ? 0 : std::max(FTimeOut, WaitMs);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait);
    for (;;) {
        const std::string first = ReadReplyLine(deadline);
        RequireReply(first);
        StoreReply(first);
        ReadReplyRest(first);
        // "150 Opening BINARY mode data connection": preliminary, the final reply is still to come.
        if (!ReplyIn(Replies::Preliminary)) return first;
    }
}

void TNMFTP::DrainStaleReplies() {
    if (DataAvailable()) Read(0);
}

void TNMFTP::SuccessReport(TCmdType Trans_Type) { CallUser(OnSuccess, Trans_Type); }

void TNMFTP::FailureReport(TCmdType Trans_Type, bool CheckUnsupported) {
    FailureReport(Trans_Type, CheckUnsupported, FLastReply);
}

void TNMFTP::FailureReport(TCmdType Trans_Type, bool CheckUnsupported, const std::string& Message) {
    // Kept before any handler runs: a handler may send commands of its own.
    const std::string reply = Message;
    const std::int16_t code = FReplyCode;
    if (CheckUnsupported && code >= Replies::Unknown.From && code <= Replies::Unknown.To)
        CallUser(OnUnSupportedFunction, Trans_Type);
    if (!OnFailure) throw FTPException(reply);
    bool handled = false;
    CallUser(OnFailure, handled, Trans_Type);
    if (!handled) throw FTPException(reply);
}

// A refused greeting or login step: OnConnectionFailed, then FTPException with the reply (or Message).
void TNMFTP::FailLogin(const std::string& Message) {
    const std::string reply = Message.empty() ? FLastReply : Message;
    CallUser(OnConnectionFailed, this);
    throw FTPException(reply);
}

// An empty reply means the server closed the connection: the login cannot have succeeded.
void TNMFTP::FailIfClosed() {
    if (!FLastReply.empty()) return;
    if (FConnected) TPowersock::Disconnect();
    CallUser(OnConnectionFailed, this);
    throw Psock::ESockError(kClosedByServer);
}

void TNMFTP::LoginStep(const std::string& Command, const std::string& Reported) {
    if (!Reported.empty()) StatusMessage(1, Reported);
    Exchange(Command);
    FailIfClosed();
}

// One login: "230 Logged in" after USER needs no password, "331 Password required" asks for it, and only a
// 2xx after PASS logs in. Anything else fails, "332 Need account" too: this client has no account step.
void TNMFTP::LogIn(const std::string& UserCommand, const std::string& Reported,
                   const std::string& PassCommand) {
    LoginStep(UserCommand, Reported);
    if (ReplyIn(Replies::Completion)) return;
    if (FReplyCode == 331) {
        // The password itself is never reported.
        LoginStep(PassCommand, "PASS ");
        if (ReplyIn(Replies::Completion)) return;
    }
    if (FReplyCode == 332) {
        FailLogin("Le serveur demande un compte (ACCT), que ce client ne sait pas donner : " +
                  WithoutLineEnd(FLastReply));
    }
    FailLogin();
}

// Every value that the login puts into a command line.
void TNMFTP::RequireLoginText() {
    RequireCommandText({FUserID, FPassword});
    if (FFWAuthenticate) RequireCommandText({FFWUserID, FFWPassword});
    if (!FProxy.empty()) RequireCommandText({FHost});
}

void TNMFTP::Connect() {
    ClearCancel();
    if (FConnected) return;
    RequireLoginText();
    FDataType = DataType::Unset;  // a new session is in the server's default type
    ClearInput();
    try {
        TPowersock::Connect();
    } catch (const Psock::EComponentDestroyed&) {
        throw;
    } catch (...) {
        // A socket whose connection failed (or was reset as it was made) may not connect again: the next
        // Connect starts from a fresh one.
        if (FConnected)
            TPowersock::Disconnect();
        else
            RenewSocket();
        throw;
    }
    try {
        FDataProtected = false;
        if (FSecurity == secImplicitTLS) StartControlTls();
        FReplyCode = 0;
        {
            ReplyWait waiting(*this);
            StoreReply(ReadLn());
        }
        ReadExtraLines(FLastReply);
        FailIfClosed();
        // "120 Service ready in 2 minutes" comes before the greeting that counts; only "220" opens the
        // session ("421 Too many users", or a web server's "HTTP/1.1 400 Bad Request", does not).
        if (ReplyIn(Replies::Preliminary)) ReadFinalReply(0);
        if (FReplyCode != 220) FailLogin();
        NegotiateTls();

        if (FFWAuthenticate) LogIn("USER " + FFWUserID, "", "PASS " + FFWPassword);
        if ((FUserID.empty() || FPassword.empty()) && OnAuthenticationNeeded) {
            bool handled = false;
            CallUser(OnAuthenticationNeeded, handled);
            RequireLoginText();  // the handler may have filled them in
        }
        if (!FProxy.empty() && FFirewallType == FTUser) {
            // The proxy's own form of USER takes the place of the ordinary one.
            LogIn("USER " + FUserID + "@" + FHost, "", "PASS " + FPassword);
        } else {
            if (!FProxy.empty()) {
                Exchange((FFirewallType == FtOpen ? "OPEN " : "SITE ") + FHost);
                FailIfClosed();
            }
            LogIn("USER " + FUserID, "USER " + FUserID, "PASS " + FPassword);
        }
        ProtectData();
        CallUser(OnConnect, this);
    } catch (const Psock::EComponentDestroyed&) {
        throw;  // nothing of the component may be touched
    } catch (...) {
        Disconnect();
        StatusMessage(1, "Déconnecté");
        throw;
    }
}

void TNMFTP::Disconnect() {
    ClearCancel();
    if (!FConnected) return;
    StatusMessage(1, "QUIT");
    FListParser.reset();
    FVendor = vendorAuto;
    std::string reply;
    std::int16_t code = 0;
    try {
        DrainStaleReplies();
        // A server that closes on QUIT without a reply has logged us out all the same.
        reply = Exchange("QUIT");
        code = FReplyCode;
    } catch (const Psock::EComponentDestroyed&) {
        throw;
    } catch (...) {
        TPowersock::Disconnect();
        throw;
    }
    TPowersock::Disconnect();
    if (code >= 301 && code <= 599) throw FTPException(reply);
}

}  // namespace NMFtp
