// TPowersock: one TCP socket turned from asynchronous notifications into blocking operations that wait by
// letting the application process its messages, with a time-out and a cancel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/psock/NetAddress.h"
#include "net/psock/Transport.h"
#include "platform/vcl/Classes.h"
#include "platform/vcl/Streams.h"
#include "platform/vcl/StringList.h"
#include "platform/vcl/SysUtils.h"

// What the component's users need not see: the sockets layer, the hidden windows' messages and TLS stay
// in the component's source files.
namespace tls {
class TConnection;
class TContext;
enum class TSessions;
}  // namespace tls
namespace win32 {
struct TMessage;
}  // namespace win32
namespace winsock {
struct TLookupAddresses;
}  // namespace winsock

namespace Psock {

using vcl::Exception;
using vcl::TComponent;
using vcl::TNotifyEvent;
using vcl::TObject;
using vcl::TStringList;

class TPowersock;
class TConnectionLink;
class TThreadTimer;
class TTransferPass;
class TWait;

using THandlerEvent = std::function<void(bool& Handled)>;
using TOnErrorEvent = std::function<void(TComponent* Sender, std::uint16_t Errno, const std::string& Errmsg)>;
using TOnHostResolved = std::function<void(TComponent* Sender)>;
using TOnStatus = std::function<void(TComponent* Sender, const std::string& Status)>;
// Makes a connection without the network: given the address and port that Connect would reach, returns
// the transport that carries the connection, or null for a refusal. The tests and fuzz targets connect
// to in-memory peers this way.
using TConnector = std::function<std::unique_ptr<TTransport>(const std::string& Address, std::int32_t Port)>;

// Failures of the socket layer, of start-up, of host lookup and of connection.
class ESockError : public Exception {
  public:
    using Exception::Exception;
};

// An input or output operation ended by a cancel request or a time-out that cancels.
class EAbortError : public ESockError {
  public:
    using ESockError::ESockError;
};

// An operation whose component was destroyed by a handler of its own that the operation called (an
// OnPacketSent that deletes the FTP client, say): nothing of the component is touched again on the way
// out, and the caller gets this.
class EComponentDestroyed : public EAbortError {
  public:
    EComponentDestroyed() : EAbortError("Composant détruit pendant l'opération") {}
};

// Whether a component still exists: a shared flag that its destructor clears and that outlives it.
using TLifeToken = std::shared_ptr<const std::atomic<bool>>;

// The messages of a component's hidden window: WM_USER + 101 and + 102.
constexpr unsigned WM_SOCKETEVENT = 0x0400 + 101;
constexpr unsigned WM_LOOKUPDONE = 0x0400 + 102;
// A hidden window's handle (win32::HWND).
using TWindowHandle = std::uintptr_t;

constexpr std::uint16_t kNoSocket = 65535;
constexpr int kSockBufferSize = 65536;

struct TWinsockMessageRecord {
    std::int32_t Number;
    const char* Text;
};
extern const TWinsockMessageRecord WinsockMessage[51];

// Count of components that have started Windows Sockets.
int WinsockUsers();

class TPowersock : public TComponent {
  public:
    explicit TPowersock(TComponent* AOwner);
    ~TPowersock() override;

    // Published properties.
    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& Value) { FHost = Value; }
    std::int32_t Port() const { return FPort; }
    void SetPort(std::int32_t Value) { FPort = Value; }
    std::int32_t TimeOut() const { return FTimeOut; }
    void SetTimeOut(std::int32_t Value) { FTimeOut = Value < 0 ? 0 : Value; }
    std::int32_t ReportLevel() const { return FReportLevel; }
    void SetReportLevel(std::int32_t Value) { FReportLevel = Value; }
    vcl::TNotifyEvent OnDisconnect;
    vcl::TNotifyEvent OnConnect;
    THandlerEvent OnInvalidHost;
    TOnHostResolved OnHostResolved;
    TOnStatus OnStatus;
    vcl::TNotifyEvent OnConnectionFailed;

    // Properties that descendants publish.
    const std::string& Proxy() const { return FProxy; }
    void SetProxy(const std::string& Value) { FProxy = Value; }
    std::int32_t ProxyPort() const { return FProxyPort; }
    void SetProxyPort(std::int32_t Value) { FProxyPort = Value; }
    TOnErrorEvent OnError;
    THandlerEvent OnConnectionRequired;
    vcl::TNotifyEvent OnPacketRecvd;
    vcl::TNotifyEvent OnPacketSent;

    // Hooks: every read notification, and an accept announced as a socket event.
    vcl::TNotifyEvent OnDataReady;
    vcl::TNotifyEvent OnAcceptReady;

    std::int64_t BytesTotal() const { return FBytesTotal; }
    std::int32_t GetLastErrorNo();
    void SetLastErrorNo(std::int32_t Value);
    const TStringList& WinsockInfo() const { return *FWinsockInfo; }
    const std::string& LastStatus() const { return FLastStatus; }
    const std::string& LastReply() const { return FLastReply; }
    std::int16_t ReplyCode() const { return FReplyCode; }
    std::uint16_t Socket() const { return FSocket; }
    bool Connected() const { return FConnected; }
    TWindowHandle SockWindow() const { return FSockWindow; }

    // Virtual operations, in slot order.
    virtual std::uint16_t Accept();
    virtual void Connect();
    virtual void Disconnect();
    virtual std::string Transaction(const std::string& CommandString);
    virtual void Abort();

    void Wndproc(win32::TMessage& Msg);
    // The flag that tells whether this component still exists.
    TLifeToken LifeToken() const { return FAlive; }
    // Every handler of the user's is called this way: a copy of it (the handler may destroy the component
    // and the handler with it), then a look at the component's life; EComponentDestroyed when it is gone.
    template <class Handler, class... Args>
    void CallUser(const Handler& Event, Args&&... Arguments) {
        if (!Event) return;
        const TLifeToken alive = FAlive;
        const Handler event = Event;
        event(std::forward<Args>(Arguments)...);
        if (!*alive) throw EComponentDestroyed();
    }
    void StatusMessage(std::uint8_t Level, const std::string& Status);
    // Fixed texts: nothing is built for a level that is filtered out.
    void StatusMessage(std::uint8_t Level, const char* Status) {
        if (Level <= FReportLevel) StatusMessage(Level, std::string(Status));
    }
    std::string ErrorManager(std::uint16_t Ignore);
    std::string SocketErrorStr(std::uint16_t Errno);
    void SetWSAError(std::uint16_t ErrorNo, const std::string& ErrorMsg);
    void TimerOn();
    void TimerOff();
    // The end of every wait that a cancel or a cancelling time-out may have cut: the flag is cleared, so that
    // the next operation starts clean, and EAbortError carries the operation's own message.
    void RaiseIfCanceled(const char* Message);
    // Whether a cancel asks the current wait to end: this component's own, or its owner's (CancelAlongWith).
    bool CancelRequested();
    // Forgets a cancel that no operation has seen yet: every operation starts clean. Cancel (and a
    // server's CancelFromAnotherThread) set it, this clears it: nothing else writes the flag.
    void ClearCancel() { FCanceled = false; }
    void TimerFired(TObject* Sender);

    // Connection lifecycle.
    // Resolves Host (or Proxy when set): a numeric IPv4 or IPv6 address ("::1", "[::1]") at once, a name
    // by a lookup that gives its addresses of both families in the resolver's order. Connect tries them in
    // that order, each within TimeOut.
    void ResolveRemoteHost();
    void CertifyConnect();
    void RequestCloseSocket();
    void Cancel();
    void Close(std::uint32_t Socket);
    // The address of the connection's peer (the one Connect reached, or Accept took), and this end's own.
    const TNetAddress& RemoteAddress() const { return FRemoteAddress; }
    TNetAddress LocalAddress();
    std::string GetRemoteIP();
    std::string GetLocalIP();
    std::string GetLocalAddress();
    std::string GetPortString();

    // Listening for one incoming connection: on every local address, IPv6 and IPv4 alike (IPv4 only where
    // the machine has no IPv6), or on one numeric address of either family (an empty text means every
    // address). The second form raises ESockError when the address is not numeric or when the bind or the
    // listen fails.
    void Listen(bool UseLookupMessage);
    void Listen(bool UseLookupMessage, const std::string& BindAddress);
    // Accept takes only a connection from this numeric address (empty: from anyone); a connection from
    // any other address is reset at once and the wait goes on. Raises ESockError for a text that is not a
    // numeric address.
    void SetAcceptFrom(const std::string& PeerAddress);
    const std::string& AcceptFrom() const { return FAcceptFrom; }
    // Makes a connection that another component accepted this one's own: its idle socket is closed, the
    // handle registered for this component's notifications.
    void AdoptConnection(std::uint16_t Handle, const TNetAddress& Peer);
    // Makes an accepted connection this component's socket (its listening socket is the caller's affair).
    void TakeOverSocket(std::uint16_t Handle) {
        FSocket = Handle;
        FCloseError = 0;
    }
    // Closes the socket and opens a fresh one, without events: after a failed connect the old socket may
    // not connect again.
    void RenewSocket();
    // Closing then sends what is still queued and ends the connection gracefully instead of resetting it
    // (the component's first socket resets on close).
    void SetGracefulClose();
    // From now on a cancel of Owner ends this component's transfers too: a data socket moving a file for the
    // FTP session that owns it stops when the session is cancelled.
    void CancelAlongWith(const TPowersock* Owner) { FCancelOwner = Owner; }
    // Puts a layer over the current connection (a TLS layer, or an in-memory peer in its place): every
    // byte of the connection passes through it until the connection closes, which closes the layer first.
    void UseLayer(std::unique_ptr<TTransport> Layer);
    // Puts TLS over the current connection (over its layer, if it has one) and waits, processing messages,
    // for the handshake: within TimeOut, ended by a cancel (EAbortError "Négociation TLS abandonnée"). A
    // failed handshake raises ESockError with its reason; the connection is then unusable and the caller
    // closes it. HostName is what the certificate must name; StrictEnd: see tls::TConnection.
    void StartTls(std::shared_ptr<tls::TContext> Context, const std::string& HostName, tls::TSessions Reuse,
                  bool StrictEnd);
    // The TLS connection of the current connection, or null when it has none.
    const tls::TConnection* Tls() const;
    // Ends the TLS stream cleanly: close_notify, then reads until the peer's own end (close_notify, or the
    // stream's end), so that the peer knows nothing was cut and no late TLS message meets a closed socket.
    // Within TimeOut (30 s when TimeOut is 0), ended by a cancel. Nothing without TLS.
    void EndTls();
    // Raises ESockError (after OnError) when the connection's layer has failed, a TLS stream that ended
    // without close_notify included: a reader that took that end for the end of the data learns here
    // that its data may be cut short, also once the connection was closed since.
    void RaiseLinkFailure();
    // Connections of this component are made by the connector instead of the network (empty: network).
    // With a connector the component holds no socket of its own while it is not connected: none is
    // needed, and none is reopened after a close.
    void SetConnector(TConnector Value);
    const TConnector& Connector() const { return FConnector; }

    // Line and buffer input and output.
    void SendBuffer(const char* Value, std::uint32_t BufLen);
    void Write(const std::string& Str);
    void Writeln(const std::string& Str);
    std::string Read(std::uint32_t Value);
    std::string ReadLn();
    // For a reader of many lines at once (a listing). Peeks what waits, up to kSockBufferSize bytes, and
    // appends to Text exactly the bytes up to and including the last LF among them, taking only those:
    // whatever follows that LF stays waiting. When no LF is among what waits, all of it is taken (the
    // start of a line whose end is still to come). Text holds the caller's unfinished line, if any, on
    // entry; a line longer than kSockBufferSize raises ESockError, as ReadLn does.
    //   Took     bytes were appended
    //   Nothing  none waits yet
    //   Closed   the peer has closed and all was read, or the connection is gone. A failed connection (a
    //            reset, a TLS stream cut short) reads as Closed too while Text is empty, as PeerClosed
    //            does (RaiseLinkFailure tells a cut TLS stream); in the middle of a line it raises
    //            ESockError after OnError, as ReadLn does.
    enum class TLinesRead { Took, Nothing, Closed };
    TLinesRead TakeLines(std::string& Text);
    bool DataAvailable();
    void ClearInput();
    // True when no more bytes can come: the socket is not connected, or the peer has closed or reset the
    // connection and nothing is left to read.
    bool PeerClosed();

    // Transfer in passes of at most 10 ms, one progress event each; files read by 256 KiB, received by 1 MiB.
    void SendFile(const std::string& FileName);
    void SendStream(vcl::TStream& Stream);
    void AppendFile(const std::string& FileName);
    void CaptureFile(const std::string& FileName);
    void CaptureStream(vcl::TStream& Stream, std::int64_t Size);
    void CaptureString(std::string& AString, std::int64_t Size);
    void FilterHeader(vcl::TFileStream& HeaderStream);
    std::int64_t BytesSent() const { return FBytesSent; }
    // Bytes sent that the peer has not acknowledged yet (0 when none, or when not connected); ESockError
    // (after OnError) when the connection was reset with bytes outstanding.
    std::int64_t UnsentCount();
    // Waits, processing messages, until the peer has acknowledged every byte sent. TimeOut measures a
    // stall (no progress for TimeOut ms), not the whole wait. A stall or a cancel: EAbortError "Envoi de
    // Socket abandonné". A reset: ESockError with the socket error's text (after OnError). A plain close by
    // the peer ends the wait normally.
    void WaitUntilSent();
    std::int64_t BytesRcvd() const { return FBytesRcvd; }

  protected:
    void InitWinsock();
    // Accept's wait and accept, for a connection another component takes over (AdoptConnection): the
    // handle is not registered with this component's window, so no notification of it comes here.
    std::uint16_t AcceptForAdoption();
    // True while Abort runs because the time-out fired (not because a caller asked for it).
    bool AbortByTimeOut() const { return FAbortByTimeOut; }

    // The component's one I/O buffer (one byte more for a terminating zero).
    std::unique_ptr<char[]> FSockBuffer;
    std::unique_ptr<TStringList> FWinsockInfo;
    std::int64_t FBytesSent = 0;
    // Sets the cancel and wakes a wait of another thread (a server's client sleeping on its own queue).
    void RequestCancel(bool AlwaysWake);
    // Stores a reply's line as the last reply, with its code (0 when it has none), and reports it unless
    // it was reported already.
    void StoreReply(const std::string& Line, bool Report = true);
    // The flags below are written by notifications on the thread that owns the window and read by waits
    // that may run on another thread (a server's client): they are atomic.
    bool FShuttingDown = false;
    std::atomic<std::int32_t> FLastErrorNo = 0;
    std::int32_t FTimeOut = 0;
    std::int32_t FReportLevel = 1;
    std::string FLastStatus;
    std::string FProxy;
    std::int32_t FProxyPort = 0;
    TThreadTimer* FTimer = nullptr;  // owned
    std::atomic<bool> FLastEventOK = false;
    std::atomic<bool> FTimedOut = false;
    std::int32_t FPort = 0;
    std::int64_t FBytesTotal = 0;
    std::int64_t FBytesRcvd = 0;
    std::atomic<bool> FAsyncDone = false;
    TNetAddress FRemoteAddress;
    std::string FHost;
    std::unique_ptr<winsock::TLookupAddresses> FHostInfo;  // where an asynchronous lookup writes
    std::uintptr_t FLookup = 0;  // the lookup (winsock::HANDLE) that may still write into FHostInfo
    std::string FLastReply;
    std::int16_t FReplyCode = 0;
    std::atomic<std::uint16_t> FSocket = kNoSocket;
    TWindowHandle FSockWindow = 0;
    std::atomic<bool> FConnected = false;

  private:
    friend class TWait;
    std::atomic<bool> FCanceled = false;
    std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
    // The seam: the connection's layer when there is one, else the plain socket (PowersockLink.h).
    inline TTransport& Link();
    // Closes the layer, then the socket.
    int CloseLink();
    const std::unique_ptr<TConnectionLink> FLink;
    TConnector FConnector;
    const TPowersock* FCancelOwner = nullptr;
    std::string FAcceptFrom;                    // the only peer address that Accept takes; empty: anyone
    TNetAddress FAcceptFromAddress;             // the same, converted
    std::vector<TNetAddress> FRemoteAddresses;  // what ResolveRemoteHost found, in the order to try
    int FSocketFamily = 0;                      // the family of the socket FSocket names
    bool FSocketResets = false;                 // closing FSocket resets the connection (the first socket)
    // The error of the close notification that ended the last connection (10054 for a reset), 0 for a
    // clean close; cleared when a connection starts. The notification may close the socket before a
    // capture sees the reset itself.
    std::atomic<std::int32_t> FCloseError = 0;
    // A connect notification without error arrived during Connect's wait.
    std::atomic<bool> FConnectSeen = false;
    bool FAbortByTimeOut = false;  // set while the time-out handler runs the virtual Abort
    // The socket that a wait may watch itself (select), or kNoSocket when the connection is no socket of
    // its own (an in-memory peer) and the wait is for its notification.
    std::uint16_t WaitableSocket() const;
    // Sends the source's next Left bytes in pieces; stops early when the connection takes nothing at all.
    void SendFrom(TWait& Wait, vcl::TStream& Source, std::int64_t Left);
    // Sends one piece; false when the socket took nothing at all (the sending ends).
    bool SendPiece(TWait& Wait, const char* data, std::size_t length);
    void ReportSent(TWait& Wait);
    const std::unique_ptr<TTransferPass> FPass;
    // One pass of a bulk receive: pieces of up to 1 MiB until the connection has nothing more, ends or
    // fails, `limit` bytes came (-1: no limit) or the pass has lasted 10 ms. The bytes count and raise
    // OnPacketRecvd once; the time-out restarts at most every 10 ms. Returns the last receive's result,
    // with the last socket error as that receive left it.
    int ReceivePass(TWait& Wait, vcl::TStream* sink, std::string* text, std::int64_t limit);
    // How a bulk receive ends, besides a cancel and a failure.
    enum class TReceiveEnd {
        PeerClose,  // when the peer closes the connection
        Count,      // when Wanted() gives 0, or the peer closes first
        OnePass,    // after one pass: what was waiting
    };
    // The bulk receive loop of every capture: passes until its end, waiting on the socket between them.
    // Raises EAbortError(AbortMessage) on a cancel, ESockError on a failure or a reset. Wanted gives the
    // bytes still wanted (Count only).
    void Receive(vcl::TStream* Sink, std::string* Text, TReceiveEnd End,
                 const std::function<std::int64_t()>& Wanted, const char* AbortMessage);
    std::uint16_t TakeConnection(bool RegisterHere);
    void OpenReplacementSocket();
    // Opens FSocket anew in the family, registered for the component's notifications; false on failure.
    bool OpenSocket(int Family, bool ResetOnClose);
    // Makes FSocket a fresh socket of the family, unless it already is one; false when none can be made.
    bool UseSocketFamily(int Family);
    enum class ConnectOutcome { Connected, TimedOut, Canceled, Failed };
    ConnectOutcome ConnectTo(const TNetAddress& Address, bool LastAddress);
    void ConnectThroughConnector(std::int32_t Port);
    bool BindAndListen(const TNetAddress& Address, bool DualStack, bool UseLookupMessage);
    void WithdrawLookup();
    // Raises the error that ended the connection (through ErrorManager) when it ended by a reset.
    void RaiseCloseError();
    // ESockError for a line that does not fit the buffer.
    [[noreturn]] static void RaiseLineTooLong();

  protected:
    // The value of a reply line's leading digits (at most 10), 0 when none or too large for a code.
    static std::int16_t ReplyCodeOf(const std::string& line);
};

// A hidden window of the class "PsockWindowClass" whose messages from WM_SOCKETEVENT on go to the
// component's Wndproc; 0 on failure.
TWindowHandle PsockAllocateHWnd(TPowersock* Obj);

// Writes the text and CR LF to the stream.
void StreamLn(vcl::TStream& Stream, const std::string& Str);

// The N-th field of a text cut at a delimiter, counted from 1.
std::string NthWord(const std::string& InputString, char Delimiter, std::int32_t Number);
// The position (from 1) of the N-th delimiter; the length + 1 when there is none.
std::int32_t NthPos(const std::string& InputString, char Delimiter, std::int32_t Number);

}  // namespace Psock
