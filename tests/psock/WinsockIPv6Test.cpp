// IPv6 in the Windows Sockets stand-in: address text, connections over ::1 with their notifications, a
// dual-stack listener taking an IPv4 client, and the lookup that gives every address of a name.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/Windows.h"
#include "platform/winsock/Winsock.h"
#include "psock/PsockTestUtil.h"
#include "psock/TestWindow.h"

namespace ws = winsock;

namespace {

// Both message numbers are above WM_USER, so TestWindow hands them to OnMessage instead of
// DefWindowProc. Because they differ, Find can tell socket notifications from lookup completions
// even when a socket handle and a lookup handle hold the same value.
constexpr win32::UINT kSocketMsg = win32::WM_USER + 1;
constexpr win32::UINT kLookupMsg = win32::WM_USER + 2;
// Upper bound for each Wait: a notification that never comes fails the test after ten seconds
// instead of hanging it.
constexpr int kWaitMs = 10000;

// A hidden window that records the messages posted to it.
class Recorder {
  public:
    // The lambda keeps this; TestWindow cannot be copied, so neither can Recorder, and the
    // captured pointer stays that of the Recorder that owns the window.
    Recorder() {
        window_.OnMessage = [this](const win32::TMessage& m) { messages_.push_back(m); };
    }

    win32::HWND Window() const { return window_.Window(); }

    // The lParam of msg for wParam (with this event in the low word, unless event is -1), once it came.
    std::optional<win32::LPARAM> Find(win32::UINT msg, win32::WPARAM wParam, long event = -1) const {
        // Scans from the oldest message, so with several matches the earliest lParam is returned.
        // The low word of lParam holds the event and the high word the error, as the tests read
        // them.
        for (const win32::TMessage& m : messages_)
            if (m.Msg == msg && m.WParam == wParam && (event < 0 || win32::LOWORD(m.LParam) == event))
                return m.LParam;
        return std::nullopt;
    }
    // Processes messages until that message comes, for at most ms.
    std::optional<win32::LPARAM> Wait(win32::UINT msg, win32::WPARAM wParam, long event = -1,
                                      int ms = kWaitMs) {
        // The result is read again through Find, so a timeout gives nullopt whatever the pump
        // returns.
        testutil::PumpUntil([&] { return Find(msg, wParam, event).has_value(); }, ms);
        return Find(msg, wParam, event);
    }

  private:
    // Every Recorder uses the same class name; TestWindow registers it only when it is not yet
    // registered, so later fixtures reuse it.
    testutil::TestWindow window_{"WinsockIPv6TestWindow"};
    std::vector<win32::TMessage> messages_;
};

// The port is put in network order. A text that does not parse is reported with that text by a
// non-fatal check, and the address is still returned. Port 0 lets bind choose one.
ws::sockaddr_in6 V6(const char* text, ws::u_short port) {
    ws::sockaddr_in6 a;
    a.sin6_family = ws::AF_INET6;
    a.sin6_port = ws::htons(port);
    EXPECT_EQ(ws::inet_pton(ws::AF_INET6, text, &a.sin6_addr), 1) << text;
    return a;
}

// inet_addr is not checked here; callers pass only literal loopback text.
ws::sockaddr_in V4(const char* text, ws::u_short port) {
    ws::sockaddr_in a;
    a.sin_family = ws::AF_INET;
    a.sin_port = ws::htons(port);
    a.sin_addr.s_addr = ws::inet_addr(text);
    return a;
}

// "family host port" of an address in either family, for comparisons that show what differs.
std::string Describe(const ws::sockaddr_storage& storage) {
    // Starts as "?" so a failed inet_ntop still leaves readable text.
    char text[ws::INET6_ADDRSTRLEN] = "?";
    if (storage.ss_family == ws::AF_INET6) {
        ws::sockaddr_in6 a;
        // Copied into the family's own struct instead of read through a cast; sockaddr_storage is
        // large enough for either family.
        std::memcpy(static_cast<void*>(&a), &storage, sizeof a);
        ws::inet_ntop(ws::AF_INET6, &a.sin6_addr, text, sizeof text);
        return "AF_INET6 " + std::string(text) + " " + std::to_string(ws::ntohs(a.sin6_port));
    }
    if (storage.ss_family == ws::AF_INET) {
        ws::sockaddr_in a;
        std::memcpy(static_cast<void*>(&a), &storage, sizeof a);
        ws::inet_ntop(ws::AF_INET, &a.sin_addr, text, sizeof text);
        return "AF_INET " + std::string(text) + " " + std::to_string(ws::ntohs(a.sin_port));
    }
    // Any other family is shown by its number, e.g. "family 0" for storage nothing wrote.
    return "family " + std::to_string(storage.ss_family);
}

ws::sockaddr* Generic(ws::sockaddr_storage& a) { return reinterpret_cast<ws::sockaddr*>(&a); }

// getsockname (peer false) or getpeername (true) in the generic form; "error N" when it fails.
std::string NameOf(ws::SOCKET s, bool peer) {
    ws::sockaddr_storage a;
    int len = sizeof a;
    // len starts at the full storage size and the call sets it to the size it wrote.
    const int rc = peer ? ws::getpeername(s, Generic(a), &len) : ws::getsockname(s, Generic(a), &len);
    if (rc != 0) return "error " + std::to_string(ws::WSAGetLastError());
    // The written length must be exactly the size of the family's own struct, not of the storage.
    const int expected = a.ss_family == ws::AF_INET6 ? sizeof(ws::sockaddr_in6) : sizeof(ws::sockaddr_in);
    EXPECT_EQ(len, expected);
    return Describe(a);
}

int PortOf(ws::SOCKET s) {
    ws::sockaddr_storage a;
    int len = sizeof a;
    if (ws::getsockname(s, Generic(a), &len) != 0) return -1;
    // Both sockaddr_in and sockaddr_in6 put the port right after their 2-byte family field, so
    // offset 2 works for either. A failed getsockname gives -1, which the tests' ASSERT_GT(port,
    // 0) catches.
    ws::u_short port;  // at the same place in both families
    std::memcpy(&port, reinterpret_cast<const char*>(&a) + 2, sizeof port);
    return ws::ntohs(port);
}

class WinsockIPv6 : public ::testing::Test {
  protected:
    void SetUp() override {
        ws::WSADATA data;
        // 0x0101 asks for version 1.1; a failure here stops the test before any socket call.
        ASSERT_EQ(ws::WSAStartup(0x0101, &data), 0);
    }
    void TearDown() override {
        // Closes every socket still tracked, then ends the session. Close removes a socket from
        // the list first, so no socket is closed twice.
        for (ws::SOCKET s : sockets_) ws::closesocket(s);
        ws::WSACleanup();
    }
    // Only a valid socket is tracked; a failure is a non-fatal check and INVALID_SOCKET is still
    // returned, so later calls on it fail visibly.
    ws::SOCKET Open(int af) {
        const ws::SOCKET s = ws::socket(af, ws::SOCK_STREAM, 0);
        EXPECT_NE(s, ws::INVALID_SOCKET) << ws::WSAGetLastError();
        if (s != ws::INVALID_SOCKET) sockets_.push_back(s);
        return s;
    }
    // For sockets made by accept; a failed accept is not tracked.
    ws::SOCKET Keep(ws::SOCKET s) {
        if (s != ws::INVALID_SOCKET) sockets_.push_back(s);
        return s;
    }
    void Close(ws::SOCKET s) {
        std::erase(sockets_, s);
        EXPECT_EQ(ws::closesocket(s), 0);
    }
    // A listener on the address, notifying FD_ACCEPT.
    ws::SOCKET Listen(ws::SOCKET s, const ws::sockaddr_in6& at) {
        // Port 0 in the address lets bind pick a free port, read back with PortOf. The listener's
        // FD_ACCEPT goes to rec_ with the socket as wParam; returning s lets a test write
        // Listen(Open(...), ...).
        EXPECT_EQ(ws::bind(s, reinterpret_cast<const ws::sockaddr*>(&at), sizeof at), 0)
            << ws::WSAGetLastError();
        EXPECT_EQ(ws::listen(s, 5), 0);
        EXPECT_EQ(ws::WSAAsyncSelect(s, rec_.Window(), kSocketMsg, ws::FD_ACCEPT), 0);
        return s;
    }

    Recorder rec_;

  private:
    std::vector<ws::SOCKET> sockets_;
};

using WinsockLookup = WinsockIPv6;

}  // namespace

TEST(WinsockAddressText, PtonAndNtopRoundTrip) {
    struct Case {
        int af;
        const char* text;
        int result;
        const char* canonical;  // the text inet_ntop gives back
    };
    // Rows with result 0 are texts inet_pton must reject; their canonical text is never read.
    const Case cases[] = {
        {ws::AF_INET, "127.0.0.1", 1, "127.0.0.1"},
        {ws::AF_INET, "255.255.255.255", 1, "255.255.255.255"},
        {ws::AF_INET, "1.2.3", 0, nullptr},
        {ws::AF_INET, "256.0.0.1", 0, nullptr},
        {ws::AF_INET, "1.2.3.4 ", 0, nullptr},
        {ws::AF_INET, "::1", 0, nullptr},
        {ws::AF_INET, "", 0, nullptr},
        {ws::AF_INET6, "::1", 1, "::1"},
        {ws::AF_INET6, "::", 1, "::"},
        {ws::AF_INET6, "::ffff:127.0.0.1", 1, "::ffff:127.0.0.1"},
        {ws::AF_INET6, "::FFFF:7F00:1", 1, "::ffff:127.0.0.1"},
        {ws::AF_INET6, "2001:DB8:0:0:0:0:0:1", 1, "2001:db8::1"},
        {ws::AF_INET6, "1:0:0:2:0:0:0:3", 1, "1:0:0:2::3"},  // the longest run of zeros is shortened
        {ws::AF_INET6, "::1%lo", 0, nullptr},
        {ws::AF_INET6, "[::1]", 0, nullptr},
        {ws::AF_INET6, "1::2::3", 0, nullptr},
        {ws::AF_INET6, "1:2:3:4:5:6:7:8:9", 0, nullptr},
        {ws::AF_INET6, "127.0.0.1", 0, nullptr},
        {ws::AF_INET6, "", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.af == ws::AF_INET6 ? "AF_INET6 \"" : "AF_INET \"") + c.text + "\"");
        // 16 bytes hold the 4 of an IPv4 address as well.
        ws::in6_addr bytes;  // room for either family
        ASSERT_EQ(ws::inet_pton(c.af, c.text, &bytes), c.result);
        if (c.result != 1) continue;
        char text[ws::INET6_ADDRSTRLEN];
        // On success inet_ntop returns the buffer it was given.
        ASSERT_EQ(ws::inet_ntop(c.af, &bytes, text, sizeof text), text);
        EXPECT_STREQ(text, c.canonical);
    }

    // The bytes are in network order, the IPv4 part of a mapped address last.
    ws::in_addr v4;
    ASSERT_EQ(ws::inet_pton(ws::AF_INET, "127.0.0.1", &v4), 1);
    EXPECT_EQ(v4.s_addr, ws::htonl(0x7F000001));
    ws::in6_addr mapped;
    ASSERT_EQ(ws::inet_pton(ws::AF_INET6, "::ffff:127.0.0.1", &mapped), 1);
    // Ten zero bytes, two 0xFF bytes, then the four bytes of 127.0.0.1.
    const std::uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(mapped.s6_addr, expected, 16), 0);
}

TEST(WinsockAddressText, BadFamilyOrBufferFailsWithTheLastError) {
    ws::in6_addr a;
    // Reset so the check below sees the error inet_pton set, not one left from before.
    ws::WSASetLastError(0);
    // A bad family or pointer gives SOCKET_ERROR, while unparsable text gives 0, as in the table
    // above.
    EXPECT_EQ(ws::inet_pton(99, "::1", &a), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEAFNOSUPPORT);
    EXPECT_EQ(ws::inet_pton(ws::AF_INET6, nullptr, &a), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);

    ASSERT_EQ(ws::inet_pton(ws::AF_INET6, "::ffff:127.0.0.1", &a), 1);
    char text[ws::INET6_ADDRSTRLEN];
    EXPECT_EQ(ws::inet_ntop(99, &a, text, sizeof text), nullptr);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEAFNOSUPPORT);
    EXPECT_EQ(ws::inet_ntop(ws::AF_INET6, &a, nullptr, sizeof text), nullptr);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);
    // 16 characters need 17 bytes with the terminating zero.
    ws::WSASetLastError(0);
    EXPECT_EQ(ws::inet_ntop(ws::AF_INET6, &a, text, 16), nullptr);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);
    EXPECT_EQ(ws::inet_ntop(ws::AF_INET6, &a, text, 17), text);
    EXPECT_STREQ(text, "::ffff:127.0.0.1");
}

TEST_F(WinsockIPv6, AddressFormsAreChecked) {
    EXPECT_EQ(ws::socket(99, ws::SOCK_STREAM, 0), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEAFNOSUPPORT);
    // An IPv6 socket that was never bound has no name.
    EXPECT_EQ(NameOf(Open(ws::AF_INET6), false), "error " + std::to_string(ws::WSAEINVAL));

    struct Case {
        int socketFamily;
        int addressFamily;
        int namelen;
        int error;  // 0: bound
    };
    const int v4 = sizeof(ws::sockaddr_in);
    const int v6 = sizeof(ws::sockaddr_in6);
    // A length short of the family's struct, even by one byte, gives WSAEFAULT; an address family
    // other than the socket's, or an unknown one, gives WSAEAFNOSUPPORT.
    const Case cases[] = {
        {ws::AF_INET6, ws::AF_INET6, v6, 0},
        {ws::AF_INET, ws::AF_INET, v4, 0},
        {ws::AF_INET6, ws::AF_INET6, v6 - 1, ws::WSAEFAULT},
        {ws::AF_INET, ws::AF_INET, v4 - 1, ws::WSAEFAULT},
        {ws::AF_INET6, ws::AF_INET, v4, ws::WSAEAFNOSUPPORT},
        {ws::AF_INET, ws::AF_INET6, v6, ws::WSAEAFNOSUPPORT},
        {ws::AF_INET6, 99, v6, ws::WSAEAFNOSUPPORT},
        {ws::AF_INET6, ws::AF_INET6, 1, ws::WSAEFAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("socket " + std::to_string(c.socketFamily) + ", address " +
                     std::to_string(c.addressFamily) + " of " + std::to_string(c.namelen) + " bytes");
        ws::sockaddr_storage a;
        if (c.addressFamily == ws::AF_INET6) {
            const ws::sockaddr_in6 loopback = V6("::1", 0);
            std::memcpy(static_cast<void*>(&a), &loopback, sizeof loopback);
        } else if (c.addressFamily == ws::AF_INET) {
            const ws::sockaddr_in loopback = V4("127.0.0.1", 0);
            std::memcpy(static_cast<void*>(&a), &loopback, sizeof loopback);
        } else {
            // For an unknown family only ss_family is set; bind must refuse it by family alone.
            a.ss_family = static_cast<std::int16_t>(c.addressFamily);
        }
        const ws::SOCKET s = Open(c.socketFamily);
        // Reset to 0 so a successful bind is checked to leave no error behind.
        ws::WSASetLastError(0);
        EXPECT_EQ(ws::bind(s, Generic(a), c.namelen), c.error ? ws::SOCKET_ERROR : 0);
        EXPECT_EQ(ws::WSAGetLastError(), c.error);
        if (c.error == 0) {
            // rfind(prefix, 0) == 0 is a starts-with test, since the port bind chose is not known
            // ahead.
            EXPECT_EQ(NameOf(s, false).rfind(
                          c.socketFamily == ws::AF_INET6 ? "AF_INET6 ::1 " : "AF_INET 127.0.0.1 ", 0),
                      0u);
            continue;
        }
        ws::WSASetLastError(0);
        // Each refused address is tried with connect too, on a fresh socket, and must fail with
        // the same error.
        EXPECT_EQ(ws::connect(Open(c.socketFamily), Generic(a), c.namelen), ws::SOCKET_ERROR);
        EXPECT_EQ(ws::WSAGetLastError(), c.error);
    }
}

TEST_F(WinsockIPv6, ConnectOverLoopbackNotifiesAndNamesBothEnds) {
    const ws::SOCKET listener = Listen(Open(ws::AF_INET6), V6("::1", 0));
    const int port = PortOf(listener);
    ASSERT_GT(port, 0);
    EXPECT_EQ(NameOf(listener, false), "AF_INET6 ::1 " + std::to_string(port));

    const ws::SOCKET client = Open(ws::AF_INET6);
    ASSERT_EQ(
        ws::WSAAsyncSelect(client, rec_.Window(), kSocketMsg, ws::FD_CONNECT | ws::FD_READ | ws::FD_CLOSE),
        0);
    const ws::sockaddr_in6 to = V6("::1", static_cast<ws::u_short>(port));
    // After WSAAsyncSelect the socket does not block: connect returns WSAEWOULDBLOCK and the
    // outcome arrives as FD_CONNECT.
    EXPECT_EQ(ws::connect(client, reinterpret_cast<const ws::sockaddr*>(&to), sizeof to), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
    const auto connected = rec_.Wait(kSocketMsg, client, ws::FD_CONNECT);
    ASSERT_TRUE(connected.has_value());
    // The high word is the connect error; 0 means the connection was made.
    EXPECT_EQ(win32::HIWORD(*connected), 0);
    ASSERT_TRUE(rec_.Wait(kSocketMsg, listener, ws::FD_ACCEPT).has_value());
    const std::string clientName = NameOf(client, false);
    // The client's own port was picked by the system, so it is read back rather than predicted.
    EXPECT_EQ(clientName, "AF_INET6 ::1 " + std::to_string(PortOf(client)));
    EXPECT_EQ(NameOf(client, true), "AF_INET6 ::1 " + std::to_string(port));

    // An IPv4-sized buffer cannot hold an IPv6 address: the call fails and the connection stays waiting.
    ws::sockaddr_in small;
    int smallLen = sizeof small;
    // smallLen is the size of a sockaddr_in, too small for the IPv6 peer.
    EXPECT_EQ(ws::accept(listener, &small, &smallLen), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);
    EXPECT_EQ(ws::getsockname(client, &small, &smallLen), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);

    ws::sockaddr_storage peer;
    int peerLen = sizeof peer;
    // Kept so TearDown closes it; a failed accept is neither tracked nor closed.
    const ws::SOCKET served = Keep(ws::accept(listener, Generic(peer), &peerLen));
    ASSERT_NE(served, ws::INVALID_SOCKET) << ws::WSAGetLastError();
    // The peer length is set to the IPv6 struct size, not left at the storage size.
    EXPECT_EQ(peerLen, static_cast<int>(sizeof(ws::sockaddr_in6)));
    EXPECT_EQ(Describe(peer), clientName);
    EXPECT_EQ(NameOf(served, true), clientName);
    EXPECT_EQ(NameOf(served, false), "AF_INET6 ::1 " + std::to_string(port));

    // Bytes and the close reach the client as notifications, as over IPv4.
    ASSERT_EQ(ws::send(served, "hello", 5, 0), 5);
    ASSERT_TRUE(rec_.Wait(kSocketMsg, client, ws::FD_READ).has_value());
    ws::u_long waiting = 0;
    // FIONREAD reports the bytes a receive could take now.
    EXPECT_EQ(ws::ioctlsocket(client, ws::FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 5u);
    // Zeroed and larger than the 5 bytes, so EXPECT_STREQ finds a terminator.
    char buf[16] = {};
    EXPECT_EQ(ws::recv(client, buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "hello");
    // Close drops served from the list before closing it, so TearDown does not close it again. The
    // client then gets FD_CLOSE with error 0 and a receive of 0 for the orderly end.
    Close(served);
    const auto closed = rec_.Wait(kSocketMsg, client, ws::FD_CLOSE);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(win32::HIWORD(*closed), 0);
    EXPECT_EQ(ws::recv(client, buf, sizeof buf, 0), 0);
}

TEST_F(WinsockIPv6, DualStackListenerSeesIPv4ClientAsMapped) {
    // Kept to the loopback address: an IPv6 socket takes the IPv4 one in its mapped form, once it is no
    // longer IPv6-only (it starts so).
    const ws::SOCKET listener = Open(ws::AF_INET6);
    const ws::sockaddr_in6 at = V6("::ffff:127.0.0.1", 0);
    // While IPV6_V6ONLY is on, binding to the mapped IPv4 address fails.
    EXPECT_EQ(ws::bind(listener, reinterpret_cast<const ws::sockaddr*>(&at), sizeof at), ws::SOCKET_ERROR);
    const int off = 0;
    // An option length of 2, short of an int, is refused with WSAEFAULT before the option is set.
    EXPECT_EQ(ws::setsockopt(listener, ws::IPPROTO_IPV6, ws::IPV6_V6ONLY, &off, 2), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);
    ASSERT_EQ(ws::setsockopt(listener, ws::IPPROTO_IPV6, ws::IPV6_V6ONLY, &off, sizeof off), 0);
    // The earlier failed bind left the socket unbound, so Listen can bind the same address now.
    Listen(listener, at);
    const int port = PortOf(listener);
    ASSERT_GT(port, 0);

    // The client is an IPv4 socket of a caller written for IPv4 (the sockaddr_in forms).
    const ws::SOCKET client = Open(ws::AF_INET);
    // IPV6_V6ONLY is refused on an IPv4 socket.
    EXPECT_EQ(ws::setsockopt(client, ws::IPPROTO_IPV6, ws::IPV6_V6ONLY, &off, sizeof off), ws::SOCKET_ERROR);
    ASSERT_EQ(ws::WSAAsyncSelect(client, rec_.Window(), kSocketMsg, ws::FD_CONNECT), 0);
    const ws::sockaddr_in to = V4("127.0.0.1", static_cast<ws::u_short>(port));
    // Passes the sockaddr_in directly, with no cast, as a program written for IPv4 does.
    EXPECT_EQ(ws::connect(client, &to, sizeof to), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
    const auto connected = rec_.Wait(kSocketMsg, client, ws::FD_CONNECT);
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(win32::HIWORD(*connected), 0);
    ASSERT_TRUE(rec_.Wait(kSocketMsg, listener, ws::FD_ACCEPT).has_value());

    ws::sockaddr_in seen;
    int seenLen = sizeof seen;
    ASSERT_EQ(ws::getpeername(client, &seen, &seenLen), 0);
    EXPECT_EQ(seen.sin_family, ws::AF_INET);
    EXPECT_EQ(std::string(ws::inet_ntoa(seen.sin_addr)), "127.0.0.1");
    EXPECT_EQ(ws::ntohs(seen.sin_port), port);

    ws::sockaddr_storage peer;
    int peerLen = sizeof peer;
    ASSERT_NE(Keep(ws::accept(listener, Generic(peer), &peerLen)), ws::INVALID_SOCKET)
        << ws::WSAGetLastError();
    // The IPv6 listener sees the IPv4 client in mapped form, with the client's own port.
    EXPECT_EQ(Describe(peer), "AF_INET6 ::ffff:127.0.0.1 " + std::to_string(PortOf(client)));
}

TEST_F(WinsockLookup, GetAddrInfoGivesEveryAddressOnce) {
    struct Case {
        const char* name;
        int error;
        std::set<std::string> allowed;  // every address given is one of these
        bool all;                       // and each of them is given
    };
    // For localhost any of the two addresses may be given, so all is false; each given one must
    // still be allowed and appear once.
    const Case cases[] = {
        {"::1", 0, {"AF_INET6 ::1 0"}, true},
        {"127.0.0.1", 0, {"AF_INET 127.0.0.1 0"}, true},
        {"localhost", 0, {"AF_INET 127.0.0.1 0", "AF_INET6 ::1 0"}, false},
        // Refused by the resolver itself (no such interface), without asking any name server.
        {"::1%nosuchif", ws::WSAHOST_NOT_FOUND, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ws::TLookupAddresses out;
        // -1 is not a count a lookup gives, so a value of -1 left after completion shows Count was
        // never written.
        out.Count = -1;
        // A handle of 0 means the request was not started. Completion is posted to rec_ with the
        // handle as wParam, the error in the high word of lParam and the count in the low word.
        const ws::HANDLE request = ws::WSAAsyncGetAddrInfo(rec_.Window(), kLookupMsg, c.name, &out);
        ASSERT_NE(request, 0u);
        const auto done = rec_.Wait(kLookupMsg, request);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(win32::HIWORD(*done), c.error);
        EXPECT_EQ(win32::LOWORD(*done), out.Count);
        std::set<std::string> given;
        for (int i = 0; i < out.Count; ++i) {
            const std::string address = Describe(out.Address[i]);
            EXPECT_TRUE(c.allowed.count(address)) << address;
            // insert yields false for an address already given, which marks a duplicate.
            EXPECT_TRUE(given.insert(address).second) << address << " twice";
        }
        if (c.error) {
            EXPECT_EQ(out.Count, 0);
        } else {
            EXPECT_GE(out.Count, 1);
        }
        if (c.all) {
            EXPECT_EQ(given, c.allowed);
        }
    }
}

TEST_F(WinsockLookup, CancelledGetAddrInfoNeverWritesNorPosts) {
    // A lookup of a local name can finish before the cancel: try again (a few times) until a cancel wins.
    std::vector<std::unique_ptr<ws::TLookupAddresses>> outs;
    ws::HANDLE cancelled = 0;
    for (int attempt = 0; attempt < 20 && !cancelled; ++attempt) {
        outs.push_back(std::make_unique<ws::TLookupAddresses>());
        // A sentinel no lookup writes, so an unchanged -7 shows the cancelled request never wrote
        // Count.
        outs.back()->Count = -7;
        const ws::HANDLE request =
            ws::WSAAsyncGetAddrInfo(rec_.Window(), kLookupMsg, "localhost", outs.back().get());
        ASSERT_NE(request, 0u);
        // A cancel returning 0 took effect; the loop stops at the first one, so outs.back()
        // belongs to the cancelled request.
        if (ws::WSACancelAsyncRequest(request) == 0) cancelled = request;
    }
    ASSERT_NE(cancelled, 0u);
    // Gives a late completion 300 ms to be posted before the checks.
    testutil::PumpFor(300);
    // Found by handle, so completions posted for earlier uncancelled lookups do not match.
    EXPECT_FALSE(rec_.Find(kLookupMsg, cancelled).has_value());
    EXPECT_EQ(outs.back()->Count, -7);
    EXPECT_EQ(outs.back()->Address[0].ss_family, 0);
}
