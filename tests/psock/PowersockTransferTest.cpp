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
#include "platform/winsock/Winsock.h"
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

// Text of the ESockError raised when the peer resets the connection; OnError then receives 10054.
const char* const kReset = "10054:Connection reset by peer";
// The abort text is the same for a stalled drain and a cancelled capture, as the tables below
// expect.
const char* const kSendAborted = "Envoi de Socket abandonné";

// The message of the ESockError (or descendant) that f raises; "" when it raises none.
std::string Pattern(std::size_t n) {
    // Byte i is i % 251, so the pattern repeats every 251 bytes: two consecutive 256-byte or
    // 4096-byte blocks never match, and a lost or doubled block changes the content.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// A component connected to a raw peer whose accepted connection holds at most a small receive buffer.
struct Drained {
    // The 64 KiB receive buffer of the accepted side holds little unread data, so a large send
    // quickly leaves bytes queued in the component.
    rawpeer::Listener listener{64 * 1024};
    // The component is held by pointer so that the destructor can destroy it before it closes the
    // peer.
    std::unique_ptr<TPowersock> sock;
    // Stays -1 until a connection is accepted; a test that hands the descriptor to Reset sets it
    // back to -1 so the destructor does not close it a second time.
    int peer = -1;
    std::vector<int> errors;

    // ASSERT_GE in this void method only returns from Start, so a caller needs the check on peer
    // if it must stop at once.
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
        // The stream is queued, and the part the peer cannot take yet shows in UnsentCount.
        sock->SendStream(data);
    }
    ~Drained() {
        // The component goes first, while its peer is still open.
        sock.reset();
        rawpeer::Close(peer);
    }
};

}  // namespace

// 2 MiB read 4096 bytes per pass with a 2 ms pause needs at least 512 passes, about a second, so a
// 300 ms limit that ended the whole wait would fail here.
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
    // Arrived counts bytes that are read and bytes still waiting in the kernel, so it can equal
    // kTotal before the reader has taken them all.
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
    // One case stalls until the 300 ms time-out; the other has no time-out (0) and is ended by a
    // cancel after 100 ms.
    for (const Case& c : {Case{"time-out", 300, 0}, Case{"cancel", 0, 100}}) {
        SCOPED_TRACE(c.name);
        constexpr std::size_t kTotal = 1024 * 1024;
        Drained d;
        d.Start();
        rawpeer::SlowReader reader(d.peer, 4096, 1, 30000);
        d.Send(kTotal);
        // Once paused, the reader takes nothing, so the component's queue cannot drain.
        reader.Pause();
        ASSERT_GT(d.sock->UnsentCount(), 0);
        d.sock->SetTimeOut(c.timeOut);
        std::unique_ptr<CancelAfter> cancel;
        if (c.cancelAfterMs) cancel = std::make_unique<CancelAfter>(*d.sock, c.cancelAfterMs);
        const auto start = std::chrono::steady_clock::now();
        // Both cases must raise EAbortError; a normal return or any other exception fails the
        // test.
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
    // false resets the peer while WaitUntilSent waits; true resets it and lets the component
    // handle the close first, so the wait starts on a socket that already knows of the reset.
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
            // Processing messages until Connected is false shows the close notification was
            // handled before WaitUntilSent runs.
            ASSERT_TRUE(testutil::PumpUntil([&] { return !d.sock->Connected(); }, 5000));
        } else {
            // The 200 ms delay puts the reset after WaitUntilSent has started waiting.
            resetter = std::thread([fd = d.peer] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                rawpeer::Reset(fd);
            });
        }
        // Reset closes the descriptor, so the fixture must not close it again.
        d.peer = -1;
        CancelAfter watchdog(*d.sock, 10000);  // a missed reset must not hang the run
        // With "" as the no-exception result, a wait that returns normally does not match kReset.
        EXPECT_EQ(testutil::MessageOf<ESockError>([&] { d.sock->WaitUntilSent(); }, ""), kReset);
        // OnError must fire exactly once, whichever of the two paths saw the reset.
        EXPECT_EQ(d.errors, std::vector<int>{10054});
        if (resetter.joinable()) resetter.join();
    }
}

// A write on a socket that never connected raises 10057 and reports it once; nothing is queued,
// and the drain then returns without an exception.
TEST(PowersockTransfer, SocketThatNeverConnected) {
    TPowersock sock(nullptr);
    std::vector<int> errors;
    sock.OnError = [&](vcl::TComponent*, std::uint16_t no, const std::string&) { errors.push_back(no); };
    EXPECT_EQ(testutil::MessageOf<ESockError>([&] { sock.Write("x"); }, ""), "10057:Socket is not connected");
    EXPECT_EQ(errors, std::vector<int>{10057});
    EXPECT_EQ(sock.UnsentCount(), 0);
    EXPECT_EQ(testutil::MessageOf<ESockError>([&] { sock.WaitUntilSent(); }, ""), "");

    // The same checks on the Windows Sockets layer itself: a send on an unconnected socket fails
    // with WSAENOTCONN, and the command code 12345 is rejected with WSAEINVAL.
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
    // The raw peer writes 10 bytes straight to the component's connection.
    ASSERT_EQ(::write(d.peer, "0123456789", 10), 10);
    winsock::u_long pending = 0;
    const winsock::SOCKET s = d.sock->Socket();
    // Bytes arrive asynchronously, so messages are processed until FIONREAD reports all 10.
    ASSERT_TRUE(testutil::PumpUntil(
        [&] { return winsock::ioctlsocket(s, winsock::FIONREAD, &pending) == 0 && pending == 10; }, 5000));
    // Read(4) takes 4 bytes and leaves 10 - 4 = 6, which FIONREAD must then report.
    EXPECT_EQ(d.sock->Read(4), "0123");
    ASSERT_EQ(winsock::ioctlsocket(s, winsock::FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 6u);
}

namespace {

enum class Op { CaptureFile, AppendFile, CaptureString, CaptureStream };
// ResetSeenFirst: the component handles the reset before the capture starts. Cancel: the peer
// stays silent and the component cancels the capture.
enum class End { Reset, ResetSeenFirst, Close, Cancel };

const char* const kPrevious = "previous content\n";

// A temporary path made unique by process id and a counter; it is removed first, then filled with
// kPrevious only when exists is true, and removed again on destruction.
struct TempFile {
    std::filesystem::path path;
    explicit TempFile(bool exists) {
        static int counter = 0;
        path = std::filesystem::temp_directory_path() /
               ("psock-capture-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::remove(path);
        if (exists) std::ofstream(path, std::ios::binary) << kPrevious;
    }
    ~TempFile() { std::filesystem::remove(path); }
    bool Exists() const { return std::filesystem::exists(path); }
    std::string Content() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

}  // namespace

// A capture that reads until the peer's close: a reset is an error, whether the capture or the close
// notification sees it first; the bytes before it stay; a file is created or emptied only once bytes
// arrive or the connection ends cleanly.
TEST(PowersockCapture, ResetsFailAndFilesAreTouchedOnlyByData) {
    // fileAfter may also be "bytes" (exactly the bytes sent) or any other text, which must be the
    // whole file.
    struct Case {
        const char* name;
        Op op;
        std::size_t bytes;  // sent before the end
        End end;
        bool fileExists;
        const char* message;    // expected ESockError text, "" for none
        const char* fileAfter;  // nullptr: the file must not exist; "=" : previous content + bytes
    };
    // Held as a std::string so that comparing fileAfter with it compares text and not pointers.
    const std::string same = "=";
    const Case cases[] = {
        {"data then reset", Op::CaptureFile, 1000, End::Reset, true, kReset, "bytes"},
        {"reset before any byte", Op::CaptureFile, 0, End::Reset, true, kReset, kPrevious},
        {"reset seen first by the notification", Op::CaptureFile, 0, End::ResetSeenFirst, true, kReset,
         kPrevious},
        {"cancel before any byte", Op::CaptureFile, 0, End::Cancel, true, kSendAborted, kPrevious},
        {"cancel, no file yet", Op::CaptureFile, 0, End::Cancel, false, kSendAborted, nullptr},
        {"clean close without a byte empties", Op::CaptureFile, 0, End::Close, true, "", ""},
        {"clean close without a byte creates", Op::CaptureFile, 0, End::Close, false, "", ""},
        {"data then clean close", Op::CaptureFile, 1000, End::Close, true, "", "bytes"},
        {"append: data then reset", Op::AppendFile, 1000, End::Reset, true, kReset, "="},
        {"append: reset seen first", Op::AppendFile, 0, End::ResetSeenFirst, true, kReset, kPrevious},
        {"string: data then reset", Op::CaptureString, 1000, End::Reset, false, kReset, nullptr},
        {"string: reset seen first", Op::CaptureString, 0, End::ResetSeenFirst, false, kReset, nullptr},
        {"string: data then clean close", Op::CaptureString, 1000, End::Close, false, "", nullptr},
        {"stream: data then reset", Op::CaptureStream, 1000, End::Reset, false, kReset, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = Pattern(c.bytes);
        std::atomic<std::int64_t> received = 0;
        // The peer's script runs in order: accept, the optional bytes, then a stall and the chosen
        // end.
        ScriptedPeer peer;
        peer.Accept();
        if (c.bytes) {
            // The reset must follow bytes that the capture already holds.
            peer.Send(bytes).Call([&] {
                for (int i = 0; i < 500 && received < static_cast<std::int64_t>(c.bytes); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
        }
        if (c.end == End::Reset) peer.Stall(100).Reset();
        // The longer stall lets Connect finish before the reset, so the component can see the
        // reset at the step below.
        if (c.end == End::ResetSeenFirst) peer.Stall(200).Reset();  // after Connect has seen the connection
        if (c.end == End::Close) peer.Stall(100).Close();
        // The 3000 ms silence outlasts the cancel after 100 ms, so the cancel ends the capture,
        // not the peer's close.
        if (c.end == End::Cancel) peer.Stall(3000).Close();
        peer.Start();
        TPowersock sock(nullptr);
        std::vector<int> errors;
        sock.OnError = [&](vcl::TComponent*, std::uint16_t no, const std::string&) { errors.push_back(no); };
        // The peer's thread reads this count, so it is atomic.
        sock.OnPacketRecvd = [&](vcl::TObject*) { received = sock.BytesRcvd(); };
        sock.SetHost("127.0.0.1");
        sock.SetPort(peer.Port());
        sock.SetTimeOut(10000);
        sock.Connect();
        if (c.end == End::ResetSeenFirst) {
            ASSERT_TRUE(testutil::PumpUntil([&] { return !sock.Connected(); }, 5000));
        }
        std::unique_ptr<CancelAfter> cancel;
        if (c.end == End::Cancel) cancel = std::make_unique<CancelAfter>(sock, 100);

        // The file is prepared only now, after Connect, so its state before the capture is exactly
        // the case's fileExists.
        TempFile file(c.fileExists);
        std::string text;
        vcl::TMemoryStream stream;
        const std::string message = testutil::MessageOf<ESockError>(
            [&] {
                switch (c.op) {
                    case Op::CaptureFile:
                        sock.CaptureFile(file.path.string());
                        break;
                    case Op::AppendFile:
                        sock.AppendFile(file.path.string());
                        break;
                    case Op::CaptureString:
                        sock.CaptureString(text, -1);
                        break;
                    case Op::CaptureStream:
                        sock.CaptureStream(stream, 1 << 20);
                        break;
                }
            },
            "");
        EXPECT_EQ(message, c.message);
        // Only a reset gives an error number; a cancel or a clean close leaves OnError untouched.
        EXPECT_EQ(errors, message == kReset ? std::vector<int>{10054} : std::vector<int>{});
        // Bytes that arrived before a reset still count.
        EXPECT_EQ(sock.BytesRcvd(), static_cast<std::int64_t>(c.bytes));
        if (c.op == Op::CaptureString) {
            EXPECT_TRUE(text == bytes);
        }
        if (c.op == Op::CaptureStream) {
            EXPECT_TRUE(stream.DataString() == bytes);
        }
        // With no expected content, absence is checked only for CaptureFile; the other operations
        // never name the file.
        if (!c.fileAfter) {
            if (c.op == Op::CaptureFile) {
                EXPECT_FALSE(file.Exists());
            }
        } else {
            // "bytes" means the sent bytes alone, "=" means kPrevious followed by them, and any
            // other text is the whole expected file, such as kPrevious left as it was.
            const std::string want = std::string(c.fileAfter) == "bytes" ? bytes
                                     : c.fileAfter == same               ? kPrevious + bytes
                                                                         : std::string(c.fileAfter);
            EXPECT_TRUE(file.Exists());
            EXPECT_TRUE(file.Content() == want)
                << file.Content().size() << " bytes, " << want.size() << " wanted";
        }
        // The peer is stopped in each pass, so every case starts with a new peer.
        peer.Stop();
    }
}

// SendFile in passes: every byte arrives in order, progress counts them all, and a peer that goes away
// mid-file is a socket error, never a signal that ends the program.
TEST(PowersockSendFile, TheFileArrivesWholeOrTheLossIsAnError) {
    struct Case {
        const char* name;
        std::size_t size;
        bool peerLeaves;  // the peer resets the connection after its first 64 KiB
    };
    // (9u << 20) + 17 is 9 MiB plus 17 bytes, a size that does not end on a round block; 8u << 20
    // is 8 MiB, far more than the 64 KiB after which the peer resets.
    const Case cases[] = {{"several pieces and an odd tail", (9u << 20) + 17, false},
                          {"empty file", 0, false},
                          {"peer resets mid-file", 8u << 20, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = Pattern(c.size);
        const std::string path = testing::TempDir() + "send-file-" + std::to_string(c.size);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        rawpeer::Listener listener(64 * 1024);
        auto sock = std::make_unique<TPowersock>(nullptr);
        sock->SetHost("127.0.0.1");
        sock->SetPort(listener.Port());
        sock->Connect();
        const int peer = listener.Accept(5000);
        ASSERT_GE(peer, 0);
        std::int64_t reported = 0;
        // Records the running total each time progress is reported; after a full send it must
        // equal the file size.
        sock->OnPacketSent = [&](vcl::TObject*) { reported = sock->BytesSent(); };
        std::string arrived;
        // Reads with 1 s waits until 20 s pass. It resets the connection once 64 KiB have arrived
        // when the peer is to leave; otherwise it stops after an empty read once every byte is in.
        std::thread reader([&] {
            std::vector<char> buf(64 * 1024);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                const std::size_t n = rawpeer::ReceiveSome(peer, buf.data(), buf.size(), 1000);
                arrived.append(buf.data(), n);
                if (c.peerLeaves && arrived.size() >= 64 * 1024) {
                    rawpeer::Reset(peer);
                    return;
                }
                // For the empty file this holds at the first empty read, after one 1 s wait.
                if (n == 0 && arrived.size() >= c.size) break;
            }
            rawpeer::Close(peer);
        });
        sock->SetTimeOut(10000);
        const std::string error = testutil::MessageOf<ESockError>([&] { sock->SendFile(path); }, "");
        if (c.peerLeaves) {
            // The reset may come while the last bytes are still queued: then the drain reports it.
            const std::string drained =
                error.empty() ? testutil::MessageOf<ESockError>([&] { sock->WaitUntilSent(); }, "") : error;
            EXPECT_FALSE(drained.empty());
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(reported, static_cast<std::int64_t>(c.size));
            // Every byte must have left the queue before the component is destroyed and the
            // content compared.
            sock->WaitUntilSent();
        }
        // The component is destroyed before the join, so the reader's last receive sees the
        // connection end.
        sock.reset();
        reader.join();
        if (!c.peerLeaves) {
            EXPECT_TRUE(arrived == bytes) << arrived.size() << " of " << bytes.size();
        }
        std::remove(path.c_str());
    }
}
