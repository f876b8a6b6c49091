// Transfers that must not pass a fault for success: the drain of the send queue, resets that end a
// capture, files touched only once data arrives, and sending on a socket that never connected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/psock/Psock.h"
#include "psock/CancelTimer.h"
#include "psock/PsockTestUtil.h"
#include "psock/RawPeer.h"
#include "support/ScriptedPeer.h"

using Psock::EAbortError;
using Psock::ESockError;
using Psock::TPowersock;
using testsupport::ScriptedPeer;
using testutil::CancelAfter;

namespace {

const char* const kReset = "10054:Connection reset by peer";
const char* const kSendAborted = "Envoi de Socket abandonné";

// The message of the ESockError (or descendant) that f raises; "" when it raises none.
template <typename F>
std::string SockErrorOf(F&& f) {
    try {
        f();
    } catch (const ESockError& e) {
        return e.Message();
    }
    return "";
}

std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// A component connected to a raw peer whose accepted connection holds at most a small receive buffer.
struct Drained {
    rawpeer::Listener listener{64 * 1024};
    std::unique_ptr<TPowersock> sock;
    int peer = -1;
    std::vector<int> errors;

    void Start() {
        sock = std::make_unique<TPowersock>(nullptr);
        sock->OnError = [this](vcl::TComponent*, std::uint16_t no, const std::string&) {
            errors.push_back(no);
        };
        sock->SetHost("127.0.0.1");
        sock->SetPort(listener.Port());
        sock->Connect();
        peer = listener.Accept(5000);
        ASSERT_GE(peer, 0);
    }
    // Queues the bytes; the send itself is not under test, so it has no time-out.
    void Send(std::size_t size) {
        vcl::TMemoryStream data;
        const std::string bytes = Pattern(size);
        data.WriteBuffer(bytes.data(), static_cast<std::int64_t>(size));
        sock->SetTimeOut(0);
        sock->SendStream(data);
    }
    ~Drained() {
        sock.reset();
        rawpeer::Close(peer);
    }
};

}  // namespace

TEST(PowersockDrain, WaitsUntilASlowPeerHasEveryByte) {
    constexpr std::size_t kTotal = 2 * 1024 * 1024;
    Drained d;
    d.Start();
    rawpeer::SlowReader reader(d.peer, 4096, 2, 30000);
    d.Send(kTotal);
    ASSERT_GT(d.sock->UnsentCount(), 0) << "the peer must still have bytes to take";
    // A stall limit far below the length of the drain: it measures silence, not the whole wait.
    d.sock->SetTimeOut(300);
    EXPECT_NO_THROW(d.sock->WaitUntilSent());
    EXPECT_EQ(reader.Arrived(), kTotal);
    EXPECT_EQ(d.sock->UnsentCount(), 0);
    EXPECT_TRUE(d.errors.empty());
}

TEST(PowersockDrain, AStalledDrainEndsOnTimeOutOrCancelAndCanBeResumed) {
    struct Case {
        const char* name;
        int timeOut;
        unsigned cancelAfterMs;  // 0: no cancel
    };
    for (const Case& c : {Case{"time-out", 300, 0}, Case{"cancel", 0, 100}}) {
        SCOPED_TRACE(c.name);
        constexpr std::size_t kTotal = 1024 * 1024;
        Drained d;
        d.Start();
        rawpeer::SlowReader reader(d.peer, 4096, 1, 30000);
        d.Send(kTotal);
        reader.Pause();
        ASSERT_GT(d.sock->UnsentCount(), 0);
        d.sock->SetTimeOut(c.timeOut);
        std::unique_ptr<CancelAfter> cancel;
        if (c.cancelAfterMs) cancel = std::make_unique<CancelAfter>(*d.sock, c.cancelAfterMs);
        const auto start = std::chrono::steady_clock::now();
        try {
            d.sock->WaitUntilSent();
            ADD_FAILURE() << "the drain of a peer that reads nothing ended normally";
        } catch (const EAbortError& e) {
            EXPECT_EQ(e.Message(), kSendAborted);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // no hang
        EXPECT_GT(d.sock->UnsentCount(), 0) << "the drain had really stalled";
        // The abort was cleared: once the peer reads again, the same drain completes.
        reader.Resume();
        d.sock->SetTimeOut(10000);
        EXPECT_NO_THROW(d.sock->WaitUntilSent());
        EXPECT_EQ(reader.Arrived(), kTotal);
    }
}

TEST(PowersockDrain, AResetDuringOrBeforeTheDrainIsASocketError) {
    for (const bool closeSeenFirst : {false, true}) {
        SCOPED_TRACE(closeSeenFirst ? "close notification handled before the wait" : "reset during the wait");
        Drained d;
        d.Start();
        {
            rawpeer::SlowReader reader(d.peer, 4096, 1, 30000);
            d.Send(1024 * 1024);
            reader.Pause();
        }
        ASSERT_GT(d.sock->UnsentCount(), 0);
        d.sock->SetTimeOut(0);  // only the reset can end the wait
        std::thread resetter;
        if (closeSeenFirst) {
            rawpeer::Reset(d.peer);
            ASSERT_TRUE(testutil::PumpUntil([&] { return !d.sock->Connected(); }, 5000));
        } else {
            resetter = std::thread([fd = d.peer] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                rawpeer::Reset(fd);
            });
        }
        d.peer = -1;
        CancelAfter watchdog(*d.sock, 10000);  // a missed reset must not hang the run
        EXPECT_EQ(SockErrorOf([&] { d.sock->WaitUntilSent(); }), kReset);
        EXPECT_EQ(d.errors, std::vector<int>{10054});
        if (resetter.joinable()) resetter.join();
    }
}

TEST(PowersockTransfer, SocketThatNeverConnected) {
    TPowersock sock(nullptr);
    std::vector<int> errors;
    sock.OnError = [&](vcl::TComponent*, std::uint16_t no, const std::string&) { errors.push_back(no); };
    EXPECT_EQ(SockErrorOf([&] { sock.Write("x"); }), "10057:Socket is not connected");
    EXPECT_EQ(errors, std::vector<int>{10057});
    EXPECT_EQ(sock.UnsentCount(), 0);
    EXPECT_EQ(SockErrorOf([&] { sock.WaitUntilSent(); }), "");

    const winsock::SOCKET s = winsock::socket(winsock::AF_INET, winsock::SOCK_STREAM, 0);
    EXPECT_EQ(winsock::send(s, "x", 1, 0), winsock::SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAENOTCONN);
    winsock::u_long count = 99;
    EXPECT_EQ(winsock::ioctlsocket(s, 12345, &count), winsock::SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEINVAL);
    winsock::closesocket(s);
}

TEST(PowersockTransfer, PendingCountOfTheStandIn) {
    Drained d;
    d.Start();
    ASSERT_EQ(::write(d.peer, "0123456789", 10), 10);
    winsock::u_long pending = 0;
    const winsock::SOCKET s = d.sock->Socket();
    ASSERT_TRUE(testutil::PumpUntil(
        [&] { return winsock::ioctlsocket(s, winsock::FIONREAD, &pending) == 0 && pending == 10; }, 5000));
    EXPECT_EQ(d.sock->Read(4), "0123");
    ASSERT_EQ(winsock::ioctlsocket(s, winsock::FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 6u);
}
