// The notifications of the Windows Sockets stand-in as a program sees them: FD_READ once per piece of news
// (not once per arrival), again after a receive that leaves bytes, FD_CLOSE once, and a reset that stays
// reported. The peer is the served end of a loopback connection, driven by this thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/Windows.h"
#include "platform/winsock/Winsock.h"
#include "psock/PsockTestUtil.h"
#include "psock/TestWindow.h"

namespace ws = winsock;

namespace {

constexpr win32::UINT kSocketMsg = win32::WM_USER + 7;
constexpr int kWaitMs = 10000;

// A hidden window that counts the events of one socket and hands each to a handler.
class EventWindow {
  public:
    EventWindow() {
        window_.OnMessage = [this](const win32::TMessage& m) {
            if (m.Msg != kSocketMsg) return;
            events_.push_back(m.LParam);
            if (OnEvent) OnEvent(win32::LOWORD(m.LParam));
        };
    }

    win32::HWND Window() const { return window_.Window(); }
    int Count(long event) const {
        return static_cast<int>(std::count_if(events_.begin(), events_.end(), [event](const win32::LPARAM l) {
            return win32::LOWORD(l) == event;
        }));
    }
    win32::LPARAM Last(long event) const {
        for (auto it = events_.rbegin(); it != events_.rend(); ++it)
            if (win32::LOWORD(*it) == event) return *it;
        return 0;
    }
    std::function<void(long event)> OnEvent;

  private:
    testutil::TestWindow window_{"WinsockNotifyTestWindow"};
    std::vector<win32::LPARAM> events_;
};

class WinsockNotify : public ::testing::Test {
  protected:
    void SetUp() override {
        ws::WSADATA data;
        ASSERT_EQ(ws::WSAStartup(0x0101, &data), 0);
        const ws::SOCKET listener = Keep(ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0));
        ws::sockaddr_in a;
        a.sin_family = ws::AF_INET;
        a.sin_port = 0;
        a.sin_addr.s_addr = ws::inet_addr("127.0.0.1");
        ASSERT_EQ(ws::bind(listener, &a, sizeof a), 0);
        ASSERT_EQ(ws::listen(listener, 1), 0);
        int len = sizeof a;
        ASSERT_EQ(ws::getsockname(listener, &a, &len), 0);
        client_ = Keep(ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0));
        ASSERT_EQ(ws::WSAAsyncSelect(client_, events_.Window(), kSocketMsg,
                                     ws::FD_CONNECT | ws::FD_READ | ws::FD_CLOSE),
                  0);
        ASSERT_EQ(ws::connect(client_, &a, sizeof a), ws::SOCKET_ERROR);
        ASSERT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
        ASSERT_TRUE(testutil::PumpUntil([&] { return events_.Count(ws::FD_CONNECT) > 0; }, kWaitMs));
        peer_ = Keep(ws::accept(listener, static_cast<ws::sockaddr*>(nullptr), nullptr));
        ASSERT_NE(peer_, ws::INVALID_SOCKET);
    }
    void TearDown() override {
        for (ws::SOCKET s : sockets_) ws::closesocket(s);
        ws::WSACleanup();
    }
    ws::SOCKET Keep(ws::SOCKET s) {
        EXPECT_NE(s, ws::INVALID_SOCKET) << ws::WSAGetLastError();
        sockets_.push_back(s);
        return s;
    }
    void PeerSends(const std::string& bytes) {
        std::size_t sent = 0;
        // The peer's socket blocks; a bounded number of calls covers any partial send.
        for (int i = 0; i < 1000 && sent < bytes.size(); ++i) {
            const int n = ws::send(peer_, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
            ASSERT_GT(n, 0) << ws::WSAGetLastError();
            sent += static_cast<std::size_t>(n);
        }
        ASSERT_EQ(sent, bytes.size());
    }
    // Receives until the socket would block; what came.
    std::string Drain() {
        std::string got;
        char buf[8192];
        for (int i = 0; i < 100000; ++i) {
            const int n = ws::recv(client_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    EventWindow events_;
    ws::SOCKET client_ = ws::INVALID_SOCKET;
    ws::SOCKET peer_ = ws::INVALID_SOCKET;
    std::vector<ws::SOCKET> sockets_;
};

TEST_F(WinsockNotify, ArrivalsBeforeTheProgramReceivesAreOneAnnouncement) {
    PeerSends("first");
    ASSERT_TRUE(testutil::PumpUntil([&] { return events_.Count(ws::FD_READ) == 1; }, kWaitMs));
    // More bytes while the program has not received yet are no new news.
    for (int i = 0; i < 5; ++i) {
        PeerSends("more");
        testutil::PumpFor(20);
    }
    EXPECT_EQ(events_.Count(ws::FD_READ), 1);
    EXPECT_EQ(Drain(), "firstmoremoremoremoremore");
    // Found empty: the next arrival is news again.
    PeerSends("next");
    ASSERT_TRUE(testutil::PumpUntil([&] { return events_.Count(ws::FD_READ) == 2; }, kWaitMs));
    EXPECT_EQ(Drain(), "next");
}

// recv_through takes up to its delimiter when one is among the bytes it may look at, and otherwise
// leaves them all waiting.
TEST_F(WinsockNotify, ReceiveThroughTakesUpToTheDelimiterOrNothing) {
    PeerSends("ab\ncd\nef");
    ASSERT_TRUE(testutil::PumpUntil([&] { return events_.Count(ws::FD_READ) > 0; }, kWaitMs));
    char buf[16];
    ASSERT_EQ(ws::recv_through(client_, buf, sizeof buf, '\n'), 3);
    EXPECT_EQ(std::string(buf, 3), "ab\n");
    // The delimiter beyond the bytes it may look at: a peek.
    ASSERT_EQ(ws::recv_through(client_, buf, 2, '\n'), 2);
    EXPECT_EQ(std::string(buf, 2), "cd");
    ASSERT_EQ(ws::recv_through(client_, buf, sizeof buf, '\n'), 3);
    EXPECT_EQ(std::string(buf, 3), "cd\n");
    // No delimiter at all: copied and left waiting.
    ASSERT_EQ(ws::recv_through(client_, buf, sizeof buf, '\n'), 2);
    EXPECT_EQ(std::string(buf, 2), "ef");
    EXPECT_EQ(Drain(), "ef");
    EXPECT_EQ(ws::recv_through(client_, buf, sizeof buf, '\n'), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
    ASSERT_EQ(ws::closesocket(peer_), 0);
    std::erase(sockets_, peer_);
    ASSERT_TRUE(testutil::PumpUntil([&] { return events_.Count(ws::FD_CLOSE) > 0; }, kWaitMs));
    EXPECT_EQ(ws::recv_through(client_, buf, sizeof buf, '\n'), 0);
}

// A program that receives one piece per FD_READ is told again while bytes are left, whether they wait in
// the kernel or in the stand-in's read-ahead, so it never stalls with data waiting.
TEST_F(WinsockNotify, OneReceivePerNotificationGetsEverything) {
    struct Case {
        const char* name;
        int piece;     // below 4096 the stand-in reads ahead; from 4096 on the kernel keeps the rest
        bool peek;     // a peek before each receive, as a line reader does
        bool through;  // recv_through up to a ',' (taking the piece when it holds none), as ReadLn does
    };
    const Case cases[] = {{"small pieces", 100, false, false},
                          {"small pieces after a peek", 100, true, false},
                          {"pieces up to a delimiter", 100, false, true},
                          {"large pieces", 16384, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sent;
        for (int i = 0; sent.size() < 300000; ++i) sent += std::to_string(i) + ",";
        std::string got;
        events_.OnEvent = [&](long event) {
            if (event != ws::FD_READ) return;
            std::string buf(static_cast<std::size_t>(c.piece), '\0');
            if (c.peek) ws::recv(client_, buf.data(), c.piece, ws::MSG_PEEK);
            int n = c.through ? ws::recv_through(client_, buf.data(), c.piece, ',') : 0;
            if (!c.through || (n > 0 && buf[static_cast<std::size_t>(n) - 1] != ','))
                n = ws::recv(client_, buf.data(), n > 0 ? n : c.piece, 0);
            if (n > 0) got.append(buf.data(), static_cast<std::size_t>(n));
        };
        PeerSends(sent);
        EXPECT_TRUE(testutil::PumpUntil([&] { return got.size() >= sent.size(); }, kWaitMs)) << got.size();
        EXPECT_EQ(got, sent);
        events_.OnEvent = nullptr;
    }
}

TEST_F(WinsockNotify, CloseIsAnnouncedOnceAndAResetStaysReported) {
    PeerSends("last words");
    ASSERT_EQ(ws::closesocket(peer_), 0);
    std::erase(sockets_, peer_);
    ASSERT_TRUE(testutil::PumpUntil([&] { return events_.Count(ws::FD_CLOSE) == 1; }, kWaitMs));
    EXPECT_EQ(win32::HIWORD(events_.Last(ws::FD_CLOSE)), 0);
    EXPECT_EQ(Drain(), "last words");
    char buf[16];
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ws::recv(client_, buf, sizeof buf, 0), 0);
    testutil::PumpFor(50);
    EXPECT_EQ(events_.Count(ws::FD_CLOSE), 1);
}

TEST_F(WinsockNotify, AResetStaysReported) {
    const ws::linger abortive{1, 0};
    ASSERT_EQ(ws::setsockopt(peer_, ws::SOL_SOCKET, ws::SO_LINGER, &abortive, sizeof abortive), 0);
    ASSERT_EQ(ws::closesocket(peer_), 0);
    std::erase(sockets_, peer_);
    ASSERT_TRUE(testutil::PumpUntil([&] { return events_.Count(ws::FD_CLOSE) == 1; }, kWaitMs));
    EXPECT_EQ(win32::HIWORD(events_.Last(ws::FD_CLOSE)), ws::WSAECONNRESET);
    char buf[8192];
    for (int len : {16, 8192, 16}) {
        EXPECT_EQ(ws::recv(client_, buf, len, 0), ws::SOCKET_ERROR);
        EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);
    }
}

}  // namespace

namespace {

// select over one socket: the count it returns and whether the socket stayed in its set.
struct SelectResult {
    int count;
    bool inSet;
};
SelectResult SelectOne(ws::SOCKET s, bool forWrite, long usec) {
    ws::fd_set set;
    set.fd_count = 1;
    set.fd_array[0] = s;
    ws::timeval wait;
    wait.tv_usec = usec;
    const int n = ws::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &wait);
    return {n, set.fd_count == 1 && set.fd_array[0] == s};
}

}  // namespace

TEST_F(WinsockNotify, SelectTellsBytesRoomAndNothing) {
    const SelectResult idle = SelectOne(client_, false, 20000);
    EXPECT_EQ(idle.count, 0);
    EXPECT_FALSE(idle.inSet);
    const SelectResult room = SelectOne(client_, true, 0);
    EXPECT_EQ(room.count, 1);
    EXPECT_TRUE(room.inSet);

    PeerSends("abc");
    const SelectResult bytes = SelectOne(client_, false, 5000000);
    EXPECT_EQ(bytes.count, 1);
    EXPECT_TRUE(bytes.inSet);
    // Peeked: the bytes now wait in the stand-in, not in the kernel, and still count as readable.
    char buf[8];
    ASSERT_EQ(ws::recv(client_, buf, 1, ws::MSG_PEEK), 1);
    EXPECT_EQ(SelectOne(client_, false, 0).count, 1);
    EXPECT_EQ(Drain(), "abc");
    EXPECT_EQ(SelectOne(client_, false, 0).count, 0);

    ws::fd_set none;
    EXPECT_EQ(ws::select(0, &none, nullptr, nullptr, nullptr), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);
    ws::fd_set unknown;
    unknown.fd_count = 1;
    unknown.fd_array[0] = 60000;
    EXPECT_EQ(ws::select(0, &unknown, nullptr, nullptr, nullptr), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
}
