// What the socket component's source files share beyond its public header: the sockets layer, the hidden
// windows, the connection's link and the transfer passes. Not installed: the component's users see none
// of it.
#pragma once

#include <type_traits>

#include "net/psock/ConnectionLink.h"
#include "net/psock/Powersock.h"
#include "net/psock/ThreadTimer.h"
#include "net/psock/TransferPass.h"
#include "platform/win32/Windows.h"
#include "platform/winsock/Winsock.h"

namespace Psock {

static_assert(WM_SOCKETEVENT == win32::WM_USER + 101 && WM_LOOKUPDONE == win32::WM_USER + 102);
static_assert(std::is_same_v<TWindowHandle, win32::HWND> && std::is_same_v<std::uintptr_t, winsock::HANDLE>);

// Every socket is registered for read, out-of-band, accept, connect and close.
constexpr long kSocketEvents =
    winsock::FD_READ | winsock::FD_OOB | winsock::FD_ACCEPT | winsock::FD_CONNECT | winsock::FD_CLOSE;

// While one lives on a thread, the next component made there opens no first socket of its own: a server's
// client instance is handed its accepted connection instead (AdoptConnection), and a socket made only to be
// closed again would cost half a dozen system calls per connection. Only that one component: those it
// makes in turn (members of a descendant, built after it) open theirs as usual.
class TNoFirstSocket {
  public:
    TNoFirstSocket();
    ~TNoFirstSocket();
    TNoFirstSocket(const TNoFirstSocket&) = delete;
    TNoFirstSocket& operator=(const TNoFirstSocket&) = delete;
    // True once, for the component being made.
    static bool Take();

  private:
    bool FPrevious;
};

inline TTransport& TPowersock::Link() { return FLink->Active(); }

}  // namespace Psock
