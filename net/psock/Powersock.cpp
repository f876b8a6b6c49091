// TPowersock core: construction, the hidden window and its dispatch, waiting, status and error reports,
// and the time-out control.
#include "net/psock/Powersock.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "net/psock/HiddenWindow.h"
#include "net/psock/PowersockLink.h"
#include "platform/vcl/Forms.h"

namespace Psock {

using namespace win32;
using namespace winsock;

namespace {

// The first component to count itself here calls WSAStartup and the last one's CleanupIfLast calls
// WSACleanup, both under this mutex.
std::mutex gWinsockUsersLock;
int gWinsockUsers = 0;

// Messages below WM_SOCKETEVENT, and any that arrive before the slot holds a component, go to the
// default procedure.
LRESULT PsockWindowProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
    auto* sock = reinterpret_cast<TPowersock*>(GetWindowLongPtr(Window, 0));
    if (!sock || Msg < WM_SOCKETEVENT) return DefWindowProc(Window, Msg, WParam, LParam);
    TMessage message{Msg, WParam, LParam, 0};
    sock->Wndproc(message);
    return message.Result;
}

void CleanupIfLast() {
    std::lock_guard lock(gWinsockUsersLock);
    if (--gWinsockUsers == 0) WSACleanup();
}

}  // namespace

int WinsockUsers() {
    std::lock_guard lock(gWinsockUsersLock);
    return gWinsockUsers;
}

TWindowHandle PsockAllocateHWnd(TPowersock* Obj) {
    return AllocateHiddenWindow("PsockWindowClass", PsockWindowProc, Obj);
}

namespace {
// Set per thread for the scope of a TNoFirstSocket. The first component whose InitWinsock reaches
// Take in that scope clears it and opens no first socket, and later components in the same scope
// open theirs.
thread_local bool tNoFirstSocket = false;
}  // namespace

TNoFirstSocket::TNoFirstSocket() : FPrevious(tNoFirstSocket) { tNoFirstSocket = true; }
TNoFirstSocket::~TNoFirstSocket() { tNoFirstSocket = FPrevious; }
bool TNoFirstSocket::Take() { return std::exchange(tNoFirstSocket, false); }

TPowersock::TPowersock(TComponent* AOwner)
    : TComponent(AOwner),
      FSockBuffer(new char[kSockBufferSize + 1]),
      FLink(std::make_unique<TConnectionLink>(FSocket)),
      FPass(std::make_unique<TTransferPass>()) {
    // The window is made before InitWinsock, which opens a socket registered for its
    // notifications. If initialisation throws, the window is destroyed before the exception goes
    // on, because a throwing constructor runs no destructor.
    FSockWindow = PsockAllocateHWnd(this);
    FProxy.clear();
    FHostInfo = std::make_unique<TLookupAddresses>();
    FTimer = new TThreadTimer(this);
    FTimer->SetEnabled(false);
    FTimer->SetOnTimer([this](TObject* Sender) { TimerFired(Sender); });
    FTimeOut = 0;
    FReportLevel = 1;
    FWinsockInfo = std::make_unique<TStringList>();
    FCanceled = FShuttingDown = FConnected = false;
    try {
        InitWinsock();
    } catch (...) {
        DestroyWindow(FSockWindow);
        throw;
    }
}

// The life token is cleared first, so any handler call further up the stack (CallUser) finds the
// component gone and throws EComponentDestroyed instead of touching it.
TPowersock::~TPowersock() {
    *FAlive = false;
    Destroying();
    try {
        // The qualified call runs this class's Abort. Failures of the abort and the cancel are
        // swallowed so the rest of the teardown still runs.
        TPowersock::Abort();
        Cancel();
    } catch (...) {
    }
    // The lookup is withdrawn before its destination and the window go, since it may still write
    // into FHostInfo.
    WithdrawLookup();
    FWinsockInfo.reset();
    delete FTimer;
    FTimer = nullptr;
    DestroyWindow(FSockWindow);
    FSockWindow = 0;
    FShuttingDown = true;
    // A component in design state never counted itself in InitWinsock, so it neither closes a
    // socket nor lowers the count.
    if (!(ComponentState() & vcl::csDesigning)) {
        try {
            RequestCloseSocket();
        } catch (...) {
        }
        CleanupIfLast();
    }
}

void TPowersock::InitWinsock() {
    StatusMessage(8, "Initialisation de Winsock");
    if (ComponentState() & vcl::csDesigning) return;
    {
        std::lock_guard lock(gWinsockUsersLock);
        // Only the first user records the start-up data, so later components keep an empty
        // WinsockInfo.
        if (++gWinsockUsers == 1) {
            WSADATA data;
            // The requested version word has the major number in its low byte, which is how the
            // lambda reads it: 0x0101 reads "1.1".
            WSAStartup(0x0101, &data);
            auto version = [](WORD w) {
                return std::to_string(w & 0xFF) + "." + std::to_string((w >> 8) & 0xFF);
            };
            FWinsockInfo->Add("Version= " + version(data.wVersion));
            FWinsockInfo->Add("High Version= " + version(data.wHighVersion));
            FWinsockInfo->Add(std::string("Description= ") + data.szDescription);
            FWinsockInfo->Add(std::string("System= ") + data.szSystemStatus);
            FWinsockInfo->Add("Max Sockets= " + std::to_string(data.iMaxSockets));
            FWinsockInfo->Add("Max Udp pack size= " + std::to_string(data.iMaxUdpDg));
        }
    }
    if (TNoFirstSocket::Take()) return;
    // Closing this first socket resets the connection rather than closing it gracefully.
    if (!OpenSocket(AF_INET, true)) {
        // Undoes this component's count before throwing, since no destructor will run for it.
        CleanupIfLast();
        throw ESockError("Echec de l'initialisation des sockets Windows");
    }
}

void TPowersock::Wndproc(TMessage& Msg) {
    try {
        // The high word of LParam is the notification's error and the low word its event, so a
        // zero high word means success.
        FLastEventOK = HIWORD(Msg.LParam) == 0;
        if (Msg.Msg == WM_SOCKETEVENT) {
            switch (LOWORD(Msg.LParam)) {
                case FD_READ:
                    try {
                        // A read handler's failure is ignored, but its destroying the component
                        // reaches the outer catch.
                        CallUser(OnDataReady, this);
                    } catch (const EComponentDestroyed&) {
                        throw;
                    } catch (...) {
                    }
                    break;
                case FD_ACCEPT:
                    FConnected = true;
                    CallUser(OnAcceptReady, this);
                    break;
                case FD_CONNECT:
                    if (FLastEventOK) {
                        FConnected = true;
                        FConnectSeen = true;
                        CallUser(OnConnect, this);
                    }
                    break;
                case FD_CLOSE: {
                    // Kept before the socket is replaced: a reset must not pass for a normal end of data.
                    FCloseError = HIWORD(Msg.LParam);
                    // While received bytes still wait the close is left for the reader to find.
                    std::int64_t waiting = 0;
                    // When Pending fails or nothing waits, the socket closes now. For example,
                    // with 12 bytes still waiting it stays open until the reader takes them.
                    if (Link().Pending(waiting) == SOCKET_ERROR || waiting == 0) RequestCloseSocket();
                    break;
                }
                default:
                    break;
            }
        } else if (Msg.Msg == WM_LOOKUPDONE) {
            FAsyncDone = true;
            // A lookup message whose low word is FD_ACCEPT also marks the component connected.
            if (LOWORD(Msg.LParam) == FD_ACCEPT) FConnected = true;
        }
    } catch (const EComponentDestroyed&) {
        return;  // a handler destroyed the component: the wait that processed this message will see it
    } catch (...) {
    }
    Msg.Result = 0;
}

void TPowersock::StatusMessage(std::uint8_t Level, const std::string& Status) {
    // Levels above ReportLevel are dropped entirely. With ReportLevel 1, the level-8 traces
    // neither change LastStatus nor reach OnStatus.
    if (Level > FReportLevel) return;
    FLastStatus = Status;
    if (ComponentState() & vcl::csDestroying) return;
    // A status handler's failure never ends the operation; its destroying the component does.
    try {
        CallUser(OnStatus, this, Status);
    } catch (const EComponentDestroyed&) {
        throw;
    } catch (...) {
    }
}

void TPowersock::StoreReply(const std::string& Line, bool Report) {
    FLastReply = Line;
    // An empty line clears the code to 0 and is never reported.
    FReplyCode = Line.empty() ? 0 : ReplyCodeOf(Line);
    if (Report && !Line.empty()) StatusMessage(1, Line);
}

std::string TPowersock::ErrorManager(std::uint16_t Ignore) {
    FLastErrorNo = WSAGetLastError();
    // Numbers up to 10000, and the one named by Ignore, return "" quietly. Anything else raises
    // OnError and then ESockError with the same text.
    if (FLastErrorNo != Ignore && FLastErrorNo > 10000) {
        // A TLS layer's failure says more than its error number.
        std::string text = Link().FailureText();
        // The link's own failure text wins, and the table is the fallback.
        if (text.empty()) text = SocketErrorStr(static_cast<std::uint16_t>(FLastErrorNo));
        CallUser(OnError, this, static_cast<std::uint16_t>(FLastErrorNo.load()), text);
        throw ESockError(text);
    }
    return "";
}

std::string TPowersock::SocketErrorStr(std::uint16_t Errno) {
    StatusMessage(8, "Recherche du message d'erreur");
    // Otherwise the table row gives "number:text", and a number not in the table gets the
    // unknown-number text.
    if (Errno == 0) return "";
    for (const auto& row : WinsockMessage)
        if (row.Number == Errno) return std::to_string(Errno) + ":" + row.Text;
    return "N° d'erreur inconnu " + std::to_string(Errno);
}

void TPowersock::SetWSAError(std::uint16_t ErrorNo, const std::string& ErrorMsg) {
    StatusMessage(8, "Définition de l'erreur Winsock");
    FLastErrorNo = ErrorNo;
    WSASetLastError(ErrorNo);
    // OnError receives the given message, or the table's text when the message is empty.
    CallUser(OnError, this, ErrorNo, ErrorMsg.empty() ? SocketErrorStr(ErrorNo) : ErrorMsg);
}

std::int32_t TPowersock::GetLastErrorNo() {
    StatusMessage(8, "Obtention du numéro LastError");
    return FLastErrorNo;
}

void TPowersock::SetLastErrorNo(std::int32_t Value) {
    StatusMessage(8, "Définition du numéro LastError");
    FLastErrorNo = Value;
}

bool TPowersock::CancelRequested() {
    // An owner's cancel is copied into this component's own flag, so it stays seen until
    // RaiseIfCanceled clears it here, whatever the owner does with its own flag.
    if (!FCanceled && FCancelOwner && FCancelOwner->FCanceled) FCanceled = true;
    return FCanceled;
}

void TPowersock::RaiseIfCanceled(const char* Message) {
    if (!CancelRequested()) return;
    // The flag is cleared before throwing so the next operation starts clean.
    ClearCancel();
    throw EAbortError(Message);
}

void TPowersock::RequestCancel(bool AlwaysWake) {
    FCanceled = true;
    // A wait on another thread (a server's client sleeping on its own queue) is woken to see it.
    if (AlwaysWake || win32::WindowThread(FSockWindow) != std::this_thread::get_id())
        win32::PostMessage(FSockWindow, win32::WM_NULL, 0, 0);
}

// Without a socket of its own (an in-memory peer), a wait relies on notifications rather than
// watching a handle.
std::uint16_t TPowersock::WaitableSocket() const { return FLink->OverSocket() ? FSocket.load() : kNoSocket; }

void TPowersock::UseLayer(std::unique_ptr<TTransport> Layer) { FLink->UseLayer(std::move(Layer)); }

// The result is null when the link has no TLS layer.
const tls::TConnection* TPowersock::Tls() const { return FLink->Tls() ? &FLink->Tls()->Session() : nullptr; }

void TPowersock::TimerOn() {
    StatusMessage(8, "Timer activé");
    // A time-out left from an earlier operation must not count against this one.
    FTimedOut = false;
    // Disabling first makes the countdown start anew on a timer that already runs.
    FTimer->SetEnabled(false);
    // SetTimeOut never stores a negative value, so the cast keeps the number.
    FTimer->SetInterval(static_cast<unsigned>(FTimeOut));
    FTimer->SetEnabled(true);
}

void TPowersock::TimerOff() {
    StatusMessage(8, "Timer désactivé");
    FTimer->SetEnabled(false);
}

void TPowersock::TimerFired(TObject*) {
    // The token is copied before Abort, which may destroy the component, so the flag below is only
    // touched if it still exists.
    const TLifeToken alive = FAlive;
    try {
        StatusMessage(8, "Timer déclenché");
        TimerOff();
        FTimedOut = true;
        FAsyncDone = true;
        // Set while the virtual Abort runs, so an override can tell a time-out from a caller's
        // abort through AbortByTimeOut.
        FAbortByTimeOut = true;
        Abort();
    } catch (const EComponentDestroyed&) {
        return;  // a status handler destroyed the component: the waiting operation will see it
    } catch (...) {
        // The flag is reset only on a component that still exists, and the exception then goes on
        // to the timer's caller.
        if (*alive) FAbortByTimeOut = false;
        throw;
    }
    // After a normal return the flag is reset, so later aborts count as a caller's.
    FAbortByTimeOut = false;
}

}  // namespace Psock
