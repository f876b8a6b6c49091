// The Windows Sockets calls that the components make, over POSIX sockets: TCP over IPv4 and IPv6.
//
// Addresses keep the Windows Sockets layouts and family numbers (AF_INET 2, AF_INET6 23); they become the
// POSIX ones only inside this layer. The calls that take an address come in the generic form (sockaddr*,
// either family) and, for the callers written for IPv4, with sockaddr_in*. A literal null address is
// ambiguous between the two forms: cast it to sockaddr*.
// An AF_INET6 socket starts IPv6-only, as on Windows; IPV6_V6ONLY 0 (set before bind) lets it take IPv4
// peers too, seen as ::ffff:a.b.c.d.
//
// Every failing call sets the calling thread's last error to a Windows Sockets number. Sends never raise
// SIGPIPE. WSAAsyncSelect posts notifications with the 1.1 meaning:
//   FD_READ    once when new bytes arrive, and again only after the program called recv (a peek counts);
//   FD_ACCEPT  when a connection waits, again after accept;
//   FD_CONNECT once when a non-blocking connect completes, with its error in the high word;
//   FD_CLOSE   once when the peer's close (or reset) arrives, even while received bytes still wait.
// Received bytes may be held in a read-ahead of this layer; peeks and receives see them exactly as they
// would see the socket's own queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/win32/Windows.h"

namespace winsock {

using SOCKET = unsigned int;
using u_short = std::uint16_t;
using u_long = std::uint32_t;
using WORD = std::uint16_t;

constexpr SOCKET INVALID_SOCKET = ~0u;
constexpr int SOCKET_ERROR = -1;

constexpr int AF_INET = 2;
constexpr int AF_INET6 = 23;
constexpr int SOCK_STREAM = 1;
constexpr int IPPROTO_TCP = 6;
constexpr int TCP_NODELAY = 0x0001;  // level IPPROTO_TCP, an int: 1 sends each write at once (no Nagle)
constexpr int IPPROTO_IPV6 = 41;
constexpr int IPV6_V6ONLY = 27;  // level IPPROTO_IPV6, an int: 1 IPv6 only, 0 IPv4 peers too
constexpr int INET6_ADDRSTRLEN = 65;
constexpr int MSG_PEEK = 0x2;
constexpr int SOL_SOCKET = 0xFFFF;
constexpr int SO_LINGER = 0x0080;
constexpr int SOMAXCONN = 0x7FFFFFFF;
constexpr u_long INADDR_ANY = 0;
constexpr u_long INADDR_NONE = 0xFFFFFFFFu;

constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;

// Error numbers.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAEPROCLIM = 10067;
constexpr int WSAEUSERS = 10068;
constexpr int WSAEDQUOT = 10069;
constexpr int WSAESTALE = 10070;
constexpr int WSAEREMOTE = 10071;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// ioctlsocket commands.
// FIONREAD: the bytes received and waiting to be taken.
constexpr long FIONREAD = 0x4004667F;
// SIO_UNSENT (this stand-in's own command, unknown to the original sockets): the bytes sent on a connected
// socket that the peer has not acknowledged yet, those still queued included (0 once all arrived, and on a
// socket that never connected). A connection that ended with bytes still unacknowledged fails the call
// with its error (10054 for a reset).
constexpr long SIO_UNSENT = 0x4004737F;

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;
constexpr int MAXGETHOSTSTRUCT = 1024;

struct WSADATA {
    WORD wVersion = 0;      // major number in the low byte
    WORD wHighVersion = 0;  // likewise
    char szDescription[WSADESCRIPTION_LEN + 1] = {};
    char szSystemStatus[WSASYS_STATUS_LEN + 1] = {};
    unsigned short iMaxSockets = 0;
    unsigned short iMaxUdpDg = 0;
};
using PWSAData = WSADATA*;

struct in_addr {
    u_long s_addr = 0;  // network byte order
};

struct sockaddr_in {
    std::int16_t sin_family = 0;
    u_short sin_port = 0;  // network byte order
    in_addr sin_addr;
    char sin_zero[8] = {};
};
using TSocketAddress = sockaddr_in;

// The generic address: read its family, then the whole address in that family's form.
struct sockaddr {
    std::int16_t sa_family = 0;
    char sa_data[14] = {};
};

struct in6_addr {
    std::uint8_t s6_addr[16] = {};
};

struct sockaddr_in6 {
    std::int16_t sin6_family = 0;
    u_short sin6_port = 0;  // network byte order
    u_long sin6_flowinfo = 0;
    in6_addr sin6_addr;
    u_long sin6_scope_id = 0;
};

// Room for an address of either family.
struct alignas(8) sockaddr_storage {
    std::int16_t ss_family = 0;
    char ss_pad[126] = {};
};

struct linger {
    u_short l_onoff = 0;
    u_short l_linger = 0;
};

// select's sets: a count and the sockets (fill fd_count and fd_array directly).
constexpr u_int kSelectSetSize = 64;  // FD_SETSIZE, a POSIX macro too
struct fd_set {
    u_int fd_count = 0;
    SOCKET fd_array[kSelectSetSize] = {};
};
struct timeval {
    long tv_sec = 0;
    long tv_usec = 0;
};

// The host record of a lookup; its pointers point into the same buffer.
struct hostent {
    char* h_name;
    char** h_aliases;
    std::int16_t h_addrtype;
    std::int16_t h_length;
    char** h_addr_list;
};
using THostInfo = hostent;

using HANDLE = std::uintptr_t;  // handle of an asynchronous request; 0 on failure

int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
// SOL_SOCKET/SO_LINGER (a linger) and IPPROTO_IPV6/IPV6_V6ONLY (an int, on an AF_INET6 socket before bind).
int setsockopt(SOCKET s, int level, int optname, const void* optval, int optlen);
// An address given to connect or bind is AF_INET with namelen >= sizeof(sockaddr_in), or AF_INET6 with
// namelen >= sizeof(sockaddr_in6), and of the socket's own family: else WSAEFAULT (too short) or
// WSAEAFNOSUPPORT (another family).
int connect(SOCKET s, const sockaddr* name, int namelen);
int connect(SOCKET s, const sockaddr_in* name, int namelen);
int bind(SOCKET s, const sockaddr* name, int namelen);
int bind(SOCKET s, const sockaddr_in* name, int namelen);
int listen(SOCKET s, int backlog);
// An address written back (accept, getsockname, getpeername) is in the socket's own family; *namelen
// gives the room and receives the size written. Too little room: WSAEFAULT, and accept leaves the
// connection waiting.
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
SOCKET accept(SOCKET s, sockaddr_in* addr, int* addrlen);
int send(SOCKET s, const void* buf, int len, int flags);
int recv(SOCKET s, void* buf, int len, int flags);
// This stand-in's own call, a line reader's peek and take in one: looks at the first len bytes waiting and,
// when delimiter is among them, takes them up to and including the first one; otherwise copies them and
// leaves them all waiting, as recv with MSG_PEEK. Either way returns the count copied (the last byte copied
// is the delimiter exactly when they were taken), 0 at the end, or SOCKET_ERROR as recv.
int recv_through(SOCKET s, char* buf, int len, char delimiter);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getsockname(SOCKET s, sockaddr_in* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr_in* name, int* namelen);
// Waits until a socket of readfds can be read (bytes, the end, a reset; a listener: a connection), one of
// writefds can take bytes, or the time is up (no timeout: no limit); keeps in each set the sockets that
// are ready and returns their count, 0 when the time is up. nfds is ignored; exceptfds must be empty.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);
// FIONREAD and SIO_UNSENT above; any other command fails with WSAEINVAL.
int ioctlsocket(SOCKET s, long cmd, u_long* argp);

u_long inet_addr(const char* cp);
// The text lives in a per-thread buffer, valid until the next call on the same thread.
const char* inet_ntoa(in_addr in);
// Text to address (in_addr for AF_INET, in6_addr for AF_INET6): 1, 0 when the text is no address of that
// family (no scope suffix, no shortened IPv4 forms), SOCKET_ERROR with WSAEAFNOSUPPORT or WSAEFAULT.
int inet_pton(int af, const char* src, void* dst);
// Address to text (IPv6 in its shortest form, lower case); dst, or null with WSAEAFNOSUPPORT, or WSAEFAULT
// when size leaves no room for the text and its terminating zero.
const char* inet_ntop(int af, const void* src, char* dst, std::size_t size);
u_short htons(u_short v);
u_short ntohs(u_short v);
u_long htonl(u_long v);
u_long ntohl(u_long v);

int gethostname(char* name, int namelen);
// Blocking IPv4 lookup; the record lives in a per-thread buffer. Null on failure.
hostent* gethostbyname(const char* name);

// Registers the socket for notifications to the window (replacing an earlier registration) and makes it
// non-blocking. lParam of each message is the event in the low word and the error in the high word.
int WSAAsyncSelect(SOCKET s, win32::HWND window, win32::UINT msg, long events);

// Resolves the name on a worker thread, writes the host record into buf and posts msg to the window with
// the request handle in wParam and the buffer length and error (high word) in lParam. A request that was
// cancelled never writes into buf and never posts.
HANDLE WSAAsyncGetHostByName(win32::HWND window, win32::UINT msg, const char* name, char* buf, int buflen);

constexpr int kMaxLookupAddresses = 16;
struct TLookupAddresses {
    int Count = 0;
    sockaddr_storage Address[kMaxLookupAddresses];  // sockaddr_in or sockaddr_in6, port 0
};
// Resolves the name on a worker thread into every address it has, IPv6 and IPv4 alike, in the resolver's
// order without repeats (the first kMaxLookupAddresses), writes them into *out and posts msg to the window
// with the request handle in wParam and the count and error (high word) in lParam. A request that was
// cancelled never writes into *out and never posts.
HANDLE WSAAsyncGetAddrInfo(win32::HWND window, win32::UINT msg, const char* name, TLookupAddresses* out);
// Cancels a request of WSAAsyncGetHostByName or WSAAsyncGetAddrInfo.
int WSACancelAsyncRequest(HANDLE request);

}  // namespace winsock
