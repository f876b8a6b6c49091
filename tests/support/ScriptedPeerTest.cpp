/*
 * Tests ScriptedPeer, a scripted server that runs alongside the test once Start() is called, by
 * playing the client side over real loopback sockets. Each test chains steps onto a peer and
 * starts it. It then drives the connection with the blocking Client helper, or with TlsClient for
 * encrypted streams. Finally it calls Wait() and checks Ok(), Failures(), and what the peer
 * recorded: Received(), Bytes(), DataBytes(), DataResumed() and ActiveAddress(). Failure tests
 * expect exactly one recorded failure containing a given fragment. PortOfReply, PortOfEpsvReply
 * and Listener cover the client's side of passive and active data connections.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls/Tls.h"
#include "support/ScriptedPeer.h"
#include "support/TestCertificates.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A blocking client socket whose every send and receive gives up after two seconds.
struct Client {
    // Set to -1 again by CloseNow(); a test may swap in another descriptor, as the active-transfer
    // tests do.
    int fd = -1;
    // Zero when connect() succeeded, otherwise the errno it set, for example ECONNREFUSED when
    // nothing listens on the port.
    int connectError = 0;

    // Connects to the port of 127.0.0.1, or of ::1.
    explicit Client(uint16_t port, ScriptedPeer::Family family = ScriptedPeer::Family::kIPv4) {
        const bool v6 = family == ScriptedPeer::Family::kIPv6;
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        // Each timeout bounds one blocking call. A recv() that waits two seconds fails with
        // EAGAIN, which Read() reports as an error instead of looping.
        const timeval timeout{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // Both addresses are filled and the family picks one, so the same constructor serves IPv4
        // and IPv6 peers.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 addr6{};
        addr6.sin6_family = AF_INET6;
        addr6.sin6_port = htons(port);
        addr6.sin6_addr = in6addr_loopback;
        const int rc = v6 ? connect(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6)
                          : connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The descriptor is kept even when connecting fails, so the destructor still closes it.
        if (rc != 0) connectError = errno;
    }
    ~Client() { CloseNow(); }

    // Resetting fd to -1 keeps the destructor from closing the descriptor a second time after an
    // early close.
    void CloseNow() {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    bool SendAll(const std::string& bytes) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. A
        // short send counts as failure. An empty string succeeds because send() returns 0, which
        // equals its size.
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Reads until `want` bytes arrived, the peer closed, an error or three seconds passed.
    struct Result {
        std::string data;
        bool eof = false;
        int error = 0;
    };
    // With the default want, reading ends only on end of stream, an error or the deadline, so it
    // collects everything the peer sends before closing.
    Result Read(size_t want = SIZE_MAX) {
        Result r;
        const auto deadline = Clock::now() + milliseconds(3000);
        while (r.data.size() < want && Clock::now() < deadline) {
            char buffer[512];
            // Asking for at most want minus what is held keeps recv() from taking bytes past
            // `want`, so a later read still finds the next reply. With want 11 and 4 bytes held,
            // at most 7 are requested.
            const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, want - r.data.size()), 0);
            if (n > 0) {
                r.data.append(buffer, static_cast<size_t>(n));
            } else if (n == 0) {
                r.eof = true;
                break;
            } else if (errno != EINTR) {
                r.error = errno;
                break;
            }
        }
        return r;
    }

    // One line, line end included; shorter when the peer closes or three seconds pass.
    std::string Line() {
        std::string line;
        // Reading one byte at a time never consumes a following line, which matters when two
        // replies arrive in one segment.
        while (!line.ends_with('\n')) {
            const Result r = Read(1);
            // An empty result means end of stream, an error or a timeout, so the partial line is
            // returned as it is.
            if (r.data.empty()) break;
            line += r.data;
        }
        return line;
    }
};

TEST(ScriptedPeerTest, PlaysADialogueAndRecordsEveryLine) {
    ScriptedPeer peer;
    // Reply adds CRLF, which is why the client expects 11 bytes for the 9-character text.
    // ExpectPrefix accepts any line starting with "PASS ".
    peer.Accept().Reply("220 ready").Expect("USER bob").ExpectPrefix("PASS ").Reply("230 in").Close();
    peer.Start();

    Client client(peer.Port());
    ASSERT_EQ(client.connectError, 0);
    EXPECT_EQ(client.Read(11).data, "220 ready\r\n");
    // Two lines in one segment, the second ended by a bare LF.
    ASSERT_TRUE(client.SendAll("USER bob\r\nPASS secret\n"));
    // The Close() at the script's end is what lets this read-to-end return with eof after the last
    // reply.
    const Client::Result rest = client.Read();
    EXPECT_EQ(rest.data, "230 in\r\n");
    EXPECT_TRUE(rest.eof);

    ASSERT_TRUE(peer.Wait(5000));
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
    // Received() holds the client's lines in arrival order, without their CRLF or bare LF endings.
    EXPECT_EQ(peer.Received(), (std::vector<std::string>{"USER bob", "PASS secret"}));
}

TEST(ScriptedPeerTest, ReadBytesTakesExactlyTheBinaryDataBetweenLines) {
    // Eight bytes with NULs, a CRLF and a 0xff byte. The explicit length keeps the bytes after the
    // first NUL, where a plain literal would stop.
    const std::string payload("a\0b\r\nc\0\xff", 8);
    ScriptedPeer peer;
    // ReadBytes takes a byte count and a time limit, so the CRLF inside the payload is not taken
    // as a line end and the next Expect sees QUIT.
    peer.Accept().Expect("STOR f").ReadBytes(payload.size(), 2000).Expect("QUIT").Reply("221 bye");
    peer.Start();

    Client client(peer.Port());
    ASSERT_TRUE(client.SendAll("STOR f\r\n" + payload + "QUIT\r\n"));
    EXPECT_EQ(client.Read(9).data, "221 bye\r\n");
    ASSERT_TRUE(peer.Wait(5000));
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
    // The binary bytes go to Bytes(), not Received(), which keeps only the two command lines.
    EXPECT_EQ(peer.Bytes(), payload);
    EXPECT_EQ(peer.Received(), (std::vector<std::string>{"STOR f", "QUIT"}));
}

TEST(ScriptedPeerTest, CloseIsAGracefulEndEvenWithUnreadInput) {
    ScriptedPeer peer;
    // Stall(200) pauses the script before Close, giving the client's NOOP time to reach the peer,
    // so Close runs with that input still unread.
    peer.Accept().Reply("421 closing").Stall(200).Close();
    peer.Start();

    Client client(peer.Port());
    ASSERT_TRUE(client.SendAll("NOOP\r\n"));  // never read by the script
    const Client::Result r = client.Read();
    EXPECT_EQ(r.data, "421 closing\r\n");
    // A graceful close shows as eof with no error; a reset would set error instead.
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(r.error, 0);
    ASSERT_TRUE(peer.Wait(5000));
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
}

TEST(ScriptedPeerTest, FailingStepIsReportedAndEndsTheScript) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&)> script;
        std::string clientSends;
        bool clientCloses;
        std::string failure;
    };
    // Each case gives the script run after Accept(), what the client sends, whether it then
    // closes, and a fragment of the expected failure text.
    const Case cases[] = {
        {"mismatch", [](ScriptedPeer& p) { p.Expect("USER alice"); }, "USER bob\r\n", false,
         "Expect(\"USER alice\"): got \"USER bob\""},
        {"prefix mismatch", [](ScriptedPeer& p) { p.ExpectPrefix("PASS "); }, "USER bob\r\n", false,
         "got \"USER bob\""},
        {"eof mid-line", [](ScriptedPeer& p) { p.Expect("USER bob"); }, "USER b", true,
         "closed by the client after partial line \"USER b\""},
        {"step timeout", [](ScriptedPeer& p) { p.SetStepTimeout(100).Expect("USER bob"); }, "", false,
         "timed out"},
        {"short read", [](ScriptedPeer& p) { p.ReadBytes(10, 100); }, "abc", false, "got 3 bytes: timed out"},
        {"client stays", [](ScriptedPeer& p) { p.WaitForClose(100); }, "", false, "did not close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> ranOn{false};
        ScriptedPeer peer;
        peer.Accept();
        c.script(peer);
        // This step is appended after the case's script and runs only if every earlier step
        // succeeded, so ranOn staying false shows the failure ended the script.
        peer.Call([&] { ranOn = true; });
        peer.Start();

        Client client(peer.Port());
        // In the timeout cases the client sends nothing; SendAll of an empty string still
        // succeeds.
        ASSERT_TRUE(client.SendAll(c.clientSends));
        // Closing after "USER b" leaves the peer a partial line with no line end.
        if (c.clientCloses) client.CloseNow();

        ASSERT_TRUE(peer.Wait(5000));
        EXPECT_FALSE(peer.Ok());
        EXPECT_FALSE(ranOn);
        const std::vector<std::string> failures = peer.Failures();
        // Exactly one failure: the script stops at the first failing step rather than collecting
        // more.
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_NE(failures[0].find(c.failure), std::string::npos) << failures[0];
    }
}

TEST(ScriptedPeerTest, PiecesArriveWholeInOrderAndPaced) {
    std::string payload;
    // 1000 bytes whose values step by 7, truncated to char, so a misordered or dropped piece
    // changes the content.
    for (int i = 0; i < 1000; ++i) payload += static_cast<char>(i * 7);
    ScriptedPeer peer;
    // Pieces of 100 bytes with 5 between them: 10 pieces and 9 pauses.
    peer.Accept().SendInPieces(payload, 100, 5).Close();
    peer.Start();

    Client client(peer.Port());
    const auto start = Clock::now();
    const Client::Result r = client.Read();
    EXPECT_EQ(r.data, payload);
    EXPECT_TRUE(r.eof);
    // Ten pieces with a pause between each pair take at least 9 × 5 = 45 ms.
    EXPECT_GE(Clock::now() - start, milliseconds(9 * 5));
    ASSERT_TRUE(peer.Wait(5000));
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
}

TEST(ScriptedPeerTest, ResetGivesTheClientConnectionReset) {
    ScriptedPeer peer;
    // Reset ends the connection abortively, and the peer still counts it as a successful step.
    peer.Accept().Reset();
    peer.Start();

    Client client(peer.Port());
    const Client::Result r = client.Read();
    // The client sees ECONNRESET as a recv error rather than an end of stream.
    EXPECT_EQ(r.error, ECONNRESET);
    EXPECT_FALSE(r.eof);
    ASSERT_TRUE(peer.Wait(5000));
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
}

TEST(ScriptedPeerTest, SendingToAVanishedClientIsAFailureNotACrash) {
    ScriptedPeer peer;
    // WaitForClose waits for the client's close. Reply then tries to send over a connection the
    // client has reset.
    peer.Accept().WaitForClose(2000).Reply("too late");
    peer.Start();

    {
        Client client(peer.Port());
        // Linger on with a zero timeout makes the close at the end of this scope send a reset
        // instead of a FIN.
        const linger abort{1, 0};
        setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ASSERT_TRUE(peer.Wait(5000));
    const std::vector<std::string> failures = peer.Failures();
    ASSERT_EQ(failures.size(), 1u);
    // The failure names the step and its text, followed by the sending error.
    EXPECT_NE(failures[0].find("Reply(\"too late\"): sending"), std::string::npos) << failures[0];
}

TEST(ScriptedPeerTest, StopInterruptsABlockedStepPromptly) {
    struct Case {
        const char* name;
        bool connect;
        std::function<void(ScriptedPeer&)> script;
    };
    // stall and accept need no client. The expect and data accept cases connect a control client
    // that sends nothing, leaving the step blocked on a line or on the data connection.
    const Case cases[] = {
        {"stall", false, [](ScriptedPeer& p) { p.Stall(10000); }},
        {"accept", false, [](ScriptedPeer& p) { p.SetStepTimeout(10000).Accept(); }},
        {"expect", true, [](ScriptedPeer& p) { p.SetStepTimeout(10000).Accept().Expect("never"); }},
        {"data accept", true,
         [](ScriptedPeer& p) { p.SetStepTimeout(10000).Accept().ReplyPasv().DataAccept(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        c.script(peer);
        peer.Start();
        // Held until the end of the iteration so the control connection stays open while Stop()
        // runs.
        std::unique_ptr<Client> client;
        if (c.connect) client = std::make_unique<Client>(peer.Port());
        // False after 100 ms shows the script is still blocked in its step before Stop() is
        // called.
        EXPECT_FALSE(peer.Wait(100));

        const auto start = Clock::now();
        peer.Stop();
        // The blocked steps are set to wait 10000, far beyond this one-second bound, so a prompt
        // return shows Stop() cuts the wait short.
        EXPECT_LT(Clock::now() - start, milliseconds(1000));
        // Once Stop() has returned the script has ended, so Wait(0) reports it done without
        // waiting.
        EXPECT_TRUE(peer.Wait(0));
        EXPECT_FALSE(peer.Ok());
        const std::vector<std::string> failures = peer.Failures();
        ASSERT_EQ(failures.size(), 1u);
        // The interrupted step is recorded as the only failure.
        EXPECT_NE(failures[0].find("interrupted by Stop()"), std::string::npos) << failures[0];
    }
}

// The port of "(h1,h2,h3,h4,p1,p2)" or "=h1,h2,h3,h4,p1,p2" at the end of a reply line.
uint16_t PortOfReply(const std::string& reply) {
    std::vector<int> numbers;
    int value = -1;
    // If neither '(' nor '=' occurs, find_first_of returns npos and npos + 1 wraps to 0, so the
    // whole reply is scanned.
    for (char ch : reply.substr(reply.find_first_of("(=") + 1)) {
        if (ch >= '0' && ch <= '9') {
            // value is -1 between numbers. The first digit starts from 0, so "127" builds 1, 12,
            // then 127.
            value = (value < 0 ? 0 : value * 10) + (ch - '0');
        } else if (value >= 0) {
            // Any non-digit ends a number, whether a comma, a closing parenthesis or the CR.
            numbers.push_back(value);
            value = -1;
        }
    }
    // A number running to the end of the string is kept too.
    if (value >= 0) numbers.push_back(value);
    // Only exactly six numbers give a port, taken from the last two. For "(127,0,0,1,4,1)" it is 4
    // × 256 + 1 = 1025; any other count gives 0.
    return numbers.size() == 6 ? static_cast<uint16_t>(numbers[4] * 256 + numbers[5]) : 0;
}

TEST(ScriptedPeerTest, PassiveDataConnectionCarriesBytesBothWays) {
    // Nine bytes with a NUL in the middle, which the explicit length keeps.
    const std::string download("file\0body", 9);
    ScriptedPeer peer;
    // The first transfer uses ExpectPasv, whose reply has the parenthesized form checked below.
    // DataClose ends the download so the client reads to eof.
    peer.Accept().ExpectPasv().DataAccept().DataSend(download).DataClose();
    // ReplyPasv with a template: {p1,p2} becomes the two port bytes of a new listener.
    peer.ReplyPasv("227 =127,0,0,1,{p1,p2}").DataAccept().DataReceiveAll(2000).Reply("226 done");
    peer.Start();

    Client control(peer.Port());
    ASSERT_TRUE(control.SendAll("PASV\r\n"));
    // Line() reads byte by byte, so the second 227 reply, sent after the download, stays unread
    // until asked for.
    const std::string first = control.Line();
    EXPECT_TRUE(first.starts_with("227 Entering Passive Mode (127,0,0,1,")) << first;
    const uint16_t firstPort = PortOfReply(first);
    ASSERT_NE(firstPort, 0) << first;
    {
        Client data(firstPort);
        ASSERT_EQ(data.connectError, 0);
        const Client::Result r = data.Read();
        EXPECT_EQ(r.data, download);
        EXPECT_TRUE(r.eof);
    }
    const std::string second = control.Line();
    ASSERT_TRUE(second.starts_with("227 =")) << second;
    const uint16_t secondPort = PortOfReply(second);
    // The expected text is rebuilt from the parsed port, so port 1025 must appear as "4,1".
    EXPECT_EQ(second, "227 =127,0,0,1," + std::to_string(secondPort / 256) + "," +
                          std::to_string(secondPort % 256) + "\r\n");
    // PasvPort() reports the latest listener, the second one here.
    EXPECT_EQ(secondPort, peer.PasvPort());
    // The temporary Client connects and is closed at once. Refusal shows the first listener was
    // closed after its one accepted connection.
    EXPECT_EQ(Client(firstPort).connectError, ECONNREFUSED) << "the first listener is closed once used";
    {
        Client data(secondPort);
        // Closing this client at the end of the block is the end of data that lets DataReceiveAll
        // finish and the peer send "226 done".
        ASSERT_TRUE(data.SendAll("upload\r\n"));
    }
    EXPECT_EQ(control.Line(), "226 done\r\n");
    ASSERT_TRUE(peer.Wait(5000));
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
    // DataBytes() holds what DataReceiveAll collected.
    EXPECT_EQ(peer.DataBytes(), "upload\r\n");
}

TEST(ScriptedPeerTest, ActiveDataConnectionGoesToThePortAddress) {
    // The client's side of an active transfer: a listener on 127.0.0.1.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = ntohs(addr.sin_port);

    ScriptedPeer peer;
    // ExpectPort reads and answers a PORT command, and DataConnect then connects to the address it
    // carried.
    peer.Accept().ExpectPort().DataConnect().DataSend("listing\r\n").DataClose();
    peer.Start();
    Client control(peer.Port());
    // PORT carries the port as two bytes, high then low: 1025 is sent as 4,1.
    ASSERT_TRUE(control.SendAll("PORT 127,0,0,1," + std::to_string(port / 256) + "," +
                                std::to_string(port % 256) + "\r\n"));
    EXPECT_EQ(control.Line(), "200 PORT command successful\r\n");
    // A backlog of 1 suffices because the peer's DataConnect is the only connection, after which
    // the listener is closed.
    const int fd = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(fd, 0);
    Client data(0);  // only for its Read(): the accepted socket replaces its own
    // The constructor's descriptor is closed before being replaced, and the destructor then closes
    // the accepted socket.
    close(data.fd);
    data.fd = fd;
    const Client::Result r = data.Read();
    EXPECT_EQ(r.data, "listing\r\n");
    EXPECT_TRUE(r.eof);
    ASSERT_TRUE(peer.Wait(5000));
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
    // ActiveAddress() reports the host and port parsed from the PORT command.
    EXPECT_EQ(peer.ActiveAddress().host, "127.0.0.1");
    EXPECT_EQ(peer.ActiveAddress().port, port);
}

TEST(ScriptedPeerTest, DataStepsFailOnBadPortCommandsAndResets) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&)> script;
        std::string clientSends;
        std::string failure;
    };
    // Five numbers, seven numbers or a byte over 255 must each be rejected as malformed before any
    // connection is tried.
    const Case cases[] = {
        {"not PORT", [](ScriptedPeer& p) { p.ExpectPort(); }, "PASV\r\n", "got \"PASV\""},
        {"five numbers", [](ScriptedPeer& p) { p.ExpectPort(); }, "PORT 127,0,0,1,4\r\n", "malformed"},
        {"seven numbers", [](ScriptedPeer& p) { p.ExpectPort(); }, "PORT 127,0,0,1,4,1,1\r\n", "malformed"},
        {"byte over 255", [](ScriptedPeer& p) { p.ExpectPort(); }, "PORT 127,0,0,1,256,1\r\n", "malformed"},
        {"elsewhere", [](ScriptedPeer& p) { p.ExpectPort("").DataConnect(); }, "PORT 10,0,0,7,4,1\r\n",
         "refusing to connect to 10.0.0.7"},
        {"nobody listens", [](ScriptedPeer& p) { p.ExpectPort("").DataConnect(); }, "", "Connection refused"},
        {"no listener", [](ScriptedPeer& p) { p.DataAccept(); }, "", "ReplyPasv() first"},
        {"no data connection", [](ScriptedPeer& p) { p.DataSend("x"); }, "", "no open data connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        peer.Accept();
        c.script(peer);
        peer.Start();
        Client client(peer.Port());
        // An empty clientSends stands for a PORT to a loopback port nobody listens on. In the last
        // two cases that line is sent, but the step fails without it.
        const uint16_t unused = ScriptedPeer::UnusedPort();
        const std::string sends = c.clientSends.empty() ? "PORT 127,0,0,1," + std::to_string(unused / 256) +
                                                              "," + std::to_string(unused % 256) + "\r\n"
                                                        : c.clientSends;
        ASSERT_TRUE(client.SendAll(sends));
        ASSERT_TRUE(peer.Wait(5000));
        const std::vector<std::string> failures = peer.Failures();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_NE(failures[0].find(c.failure), std::string::npos) << failures[0];
    }

    // A reset is no end of data: the step fails and keeps what came before it.
    ScriptedPeer peer;
    // The data client is aborted after four bytes, so the receive ends with a reset rather than a
    // close.
    peer.Accept().ReplyPasv().DataAccept().DataReceiveAll(2000);
    peer.Start();
    Client control(peer.Port());
    const uint16_t port = PortOfReply(control.Line());
    {
        Client data(port);
        ASSERT_TRUE(data.SendAll("part"));
        const linger abort{1, 0};
        // Zero linger makes this scope's close send a reset after "part" has been sent.
        setsockopt(data.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ASSERT_TRUE(peer.Wait(5000));
    const std::vector<std::string> failures = peer.Failures();
    ASSERT_EQ(failures.size(), 1u);
    // The failure counts the bytes that arrived before the reset.
    EXPECT_NE(failures[0].find("got 4 bytes, then"), std::string::npos) << failures[0];
    EXPECT_EQ(peer.DataBytes(), "part");
}

using Family = ScriptedPeer::Family;

// The port of "(|||port|)" at the end of an EPSV reply, 0 when there is none.
uint16_t PortOfEpsvReply(const std::string& reply) {
    // For "(|||1025|)", end is the last '|' and start the one before it; the 1025 between them is
    // the port.
    const size_t end = reply.rfind('|');
    const size_t start = end == std::string::npos ? end : reply.rfind('|', end - 1);
    // No bar, a single bar, or two adjacent bars leave no digits between start and end, giving 0.
    if (start == std::string::npos || end - start < 2) return 0;
    return static_cast<uint16_t>(std::stoi(reply.substr(start + 1, end - start - 1)));
}

// The client's side of an active transfer: a listener on 127.0.0.1 or ::1.
struct Listener {
    int fd = -1;
    // Stays 0 when bind or listen fails, which tests check before using it.
    uint16_t port = 0;

    explicit Listener(Family family) {
        // Zero-initialized, so the port field is 0 and the kernel assigns one at bind.
        sockaddr_storage storage{};
        // Set to the chosen family's address size, used for bind and updated by getsockname.
        socklen_t len = 0;
        if (family == Family::kIPv6) {
            auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
            addr->sin6_family = AF_INET6;
            addr->sin6_addr = in6addr_loopback;
            len = sizeof *addr;
        } else {
            auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
            addr->sin_family = AF_INET;
            addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *addr;
        }
        fd = socket(storage.ss_family, SOCK_STREAM, 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || listen(fd, 1) != 0) return;
        getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
        // getsockname yields the assigned port, read from the field of the matching family.
        port = ntohs(family == Family::kIPv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
    ~Listener() { close(fd); }

    // The data connection the peer made, read to its end.
    Client::Result ReadAccepted() {
        // A receive timeout on the listening socket bounds accept() to three seconds.
        const timeval timeout{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        Client data(0);  // only for its Read(): the accepted socket replaces its own
        close(data.fd);
        data.fd = accept(fd, nullptr, nullptr);
        // If accept fails, the result holds its errno and no data.
        return data.fd >= 0 ? data.Read() : Client::Result{"", false, errno};
    }
};

TEST(ScriptedPeerTest, ExtendedPassiveDataConnectionUsesThePeersOwnFamily) {
    struct Case {
        Family family;
        const char* host;
        Family other;
    };
    const Case cases[] = {
        {Family::kIPv6, "::1", Family::kIPv4},
        {Family::kIPv4, "127.0.0.1", Family::kIPv6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // The constructor's family picks the loopback address the peer listens on, which Host()
        // reports.
        ScriptedPeer peer(c.family);
        EXPECT_EQ(peer.Host(), c.host);
        EXPECT_EQ(peer.GetFamily(), c.family);
        peer.Accept().ExpectEpsv().DataAccept().DataSend("listing\r\n").DataClose();
        // {p} becomes the decimal port of the new listener.
        peer.ReplyEpsv("229 ready <{p}>").DataAccept().DataReceiveAll(2000).Reply("226 done");
        peer.Start();

        Client control(peer.Port(), c.family);
        ASSERT_EQ(control.connectError, 0);
        ASSERT_TRUE(control.SendAll("EPSV\r\n"));
        const std::string first = control.Line();
        const uint16_t firstPort = PortOfEpsvReply(first);
        // EPSV replies carry only the port, in the (|||port|) form.
        EXPECT_EQ(first, "229 Entering Extended Passive Mode (|||" + std::to_string(firstPort) + "|)\r\n");
        // A connect over the other family is refused, so the data listener is bound only to the
        // peer's own loopback address.
        EXPECT_EQ(Client(firstPort, c.other).connectError, ECONNREFUSED)
            << "listens on " << c.host << " only";
        {
            Client data(firstPort, c.family);
            ASSERT_EQ(data.connectError, 0);
            const Client::Result r = data.Read();
            EXPECT_EQ(r.data, "listing\r\n");
            EXPECT_TRUE(r.eof);
        }
        const std::string second = control.Line();
        EXPECT_EQ(second, "229 ready <" + std::to_string(peer.PasvPort()) + ">\r\n");
        {
            Client data(peer.PasvPort(), c.family);
            ASSERT_TRUE(data.SendAll("upload\r\n"));
        }
        EXPECT_EQ(control.Line(), "226 done\r\n");
        ASSERT_TRUE(peer.Wait(5000));
        EXPECT_TRUE(peer.Ok()) << peer.FailureText();
        // Only the EPSV command line is recorded; data goes to DataBytes().
        EXPECT_EQ(peer.Received(), (std::vector<std::string>{"EPSV"}));
        EXPECT_EQ(peer.DataBytes(), "upload\r\n");
    }
}

TEST(ScriptedPeerTest, ExtendedActiveDataConnectionGoesToTheEprtAddress) {
    struct Case {
        const char* name;
        Family peer;
        Family client;
        std::string arguments;  // {port}: the client's listener
        const char* host;
    };
    // Any delimiter character is accepted, family 1 means IPv4 and 2 means IPv6, and the data
    // family may differ from the control connection's.
    const Case cases[] = {
        {"IPv6", Family::kIPv6, Family::kIPv6, "|2|::1|{port}|", "::1"},
        {"IPv6 spelled out, other delimiter", Family::kIPv6, Family::kIPv6, "#2#0:0:0:0:0:0:0:1#{port}#",
         "::1"},
        {"IPv4", Family::kIPv4, Family::kIPv4, "!1!127.0.0.1!{port}!", "127.0.0.1"},
        {"IPv4 data for IPv6 control", Family::kIPv6, Family::kIPv4, "|1|127.0.0.1|{port}|", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(c.client);
        ASSERT_NE(listener.port, 0);
        ScriptedPeer peer(c.peer);
        peer.Accept().ExpectEprt().DataConnect().DataSend("listing\r\n").DataClose();
        peer.Start();

        std::string arguments = c.arguments;
        // "{port}" is six characters, replaced by the listener's port in decimal.
        arguments.replace(arguments.find("{port}"), 6, std::to_string(listener.port));
        Client control(peer.Port(), c.peer);
        ASSERT_TRUE(control.SendAll("EPRT " + arguments + "\r\n"));
        EXPECT_EQ(control.Line(), "200 EPRT command successful\r\n");
        const Client::Result r = listener.ReadAccepted();
        EXPECT_EQ(r.data, "listing\r\n");
        EXPECT_TRUE(r.eof);
        ASSERT_TRUE(peer.Wait(5000));
        EXPECT_TRUE(peer.Ok()) << peer.FailureText();
        // The spelled-out address is reported in its short form "::1".
        EXPECT_EQ(peer.ActiveAddress().host, c.host);
        EXPECT_EQ(peer.ActiveAddress().port, listener.port);
    }
}

TEST(ScriptedPeerTest, ExtendedDataStepsFailOnBadCommands) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&)> script;
        std::string clientSends;  // {unused}: a port of ::1 nothing listens on
        std::string failure;
    };
    const auto eprt = [](ScriptedPeer& p) { p.ExpectEprt(); };
    // Each bad argument must fail as malformed EPRT: an unknown family, an address of the wrong
    // family, a port outside 1–65535, a missing or extra field, or a space delimiter.
    const Case cases[] = {
        {"PORT for EPRT", eprt, "PORT 127,0,0,1,4,1", "got \"PORT 127,0,0,1,4,1\""},
        {"unknown family", eprt, "EPRT |3|::1|1025|", "malformed EPRT"},
        {"family 1, IPv6 address", eprt, "EPRT |1|::1|1025|", "malformed EPRT"},
        {"family 2, IPv4 address", eprt, "EPRT |2|127.0.0.1|1025|", "malformed EPRT"},
        {"port 0", eprt, "EPRT |2|::1|0|", "malformed EPRT"},
        {"port over 65535", eprt, "EPRT |2|::1|65536|", "malformed EPRT"},
        {"port not a number", eprt, "EPRT |2|::1|10x|", "malformed EPRT"},
        {"no closing delimiter", eprt, "EPRT |2|::1|1025", "malformed EPRT"},
        {"a fourth field", eprt, "EPRT |2|::1|1025|7|", "malformed EPRT"},
        {"space as delimiter", eprt, "EPRT  2 ::1 1025 ", "malformed EPRT"},
        {"elsewhere", [](ScriptedPeer& p) { p.ExpectEprt("").DataConnect(); }, "EPRT |2|2001:db8::7|1025|",
         "refusing to connect to 2001:db8::7"},
        {"nobody listens", [](ScriptedPeer& p) { p.ExpectEprt("").DataConnect(); }, "EPRT |2|::1|{unused}|",
         "Connection refused"},
        {"EPSV with a family", [](ScriptedPeer& p) { p.ExpectEpsv(); }, "EPSV 2", "got \"EPSV 2\""},
        {"no address", [](ScriptedPeer& p) { p.DataConnect(); }, "", "ExpectEprt() first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An IPv6 peer, so the IPv6 addresses in the cases match the control connection's family.
        ScriptedPeer peer(Family::kIPv6);
        peer.Accept();
        c.script(peer);
        peer.Start();
        Client client(peer.Port(), Family::kIPv6);
        std::string sends = c.clientSends;
        if (const size_t at = sends.find("{unused}"); at != std::string::npos)
            sends.replace(at, 8, std::to_string(ScriptedPeer::UnusedPort(Family::kIPv6)));
        // Each case's text gets its CRLF here, not in the table.
        ASSERT_TRUE(client.SendAll(sends + "\r\n"));
        ASSERT_TRUE(peer.Wait(5000));
        const std::vector<std::string> failures = peer.Failures();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_NE(failures[0].find(c.failure), std::string::npos) << failures[0];
    }
}

TEST(ScriptedPeerTest, UnusedPortRefusesUntilAPeerListensOnIt) {
    const uint16_t port = ScriptedPeer::UnusedPort();
    // UnusedPort() returns a port that refuses connections until a peer is given it.
    EXPECT_EQ(Client(port).connectError, ECONNREFUSED);

    // This peer listens on the given port rather than choosing one.
    ScriptedPeer peer(port);
    EXPECT_EQ(peer.Port(), port);
    peer.Accept().Reply("hi").Close();
    peer.Start();
    Client client(port);
    EXPECT_EQ(client.Read().data, "hi\r\n");
    ASSERT_TRUE(peer.Wait(5000));
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
}

// The client's side of TLS over a connected socket of the test: each call is made again until it no longer
// would block, for three seconds at most.
struct TlsClient {
    // Adapts the test's socket to the TLS connection's lower layer. MSG_DONTWAIT makes each call
    // non-blocking whatever the socket's mode, and a return of 0 passes the peer's close through.
    struct Lower final : tls::TLower {
        explicit Lower(int socket) : fd(socket) {}
        int fd;
        int Receive(char* buffer, int length) override {
            const ssize_t n = recv(fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
            if (n >= 0) return static_cast<int>(n);
            // EAGAIN, EWOULDBLOCK and EINTR map to kWouldBlock so that Retry() calls again; every
            // other error is kFailed.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? tls::kWouldBlock
                                                                             : tls::kFailed;
        }
        int Send(const char* buffer, int length) override {
            const ssize_t n = send(fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) return static_cast<int>(n);
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? tls::kWouldBlock
                                                                             : tls::kFailed;
        }
    };
    Lower lower;
    // Declared after lower, so lower is constructed first and already exists when passed to
    // session's constructor.
    tls::TConnection session;

    TlsClient(int fd, std::shared_ptr<tls::TContext> context, tls::TConnection::Sessions reuse)
        : lower(fd),
          session(std::move(context), lower, tls::TConnection::Role::Client, "127.0.0.1", reuse, true) {}

    // Between attempts, poll waits at most 10 ms for input, so a call waiting to send is retried
    // after that pause. After three seconds the kWouldBlock result is returned as it is.
    int Retry(const std::function<int()>& call) {
        const auto deadline = Clock::now() + milliseconds(3000);
        int r = call();
        while (r == tls::kWouldBlock && Clock::now() < deadline) {
            pollfd p{lower.fd, POLLIN, 0};
            poll(&p, 1, 10);
            r = call();
        }
        return r;
    }
    bool Handshake() {
        // Handshake returns 1 once complete.
        return Retry([&] { return session.Handshake(); }) == 1;
    }
    bool Send(const std::string& bytes) {
        // Send may take fewer bytes than offered, so the loop offers the rest until all are taken.
        // A result of 0 or less fails the whole send.
        for (size_t done = 0; done < bytes.size();) {
            const int n = Retry(
                [&] { return session.Send(bytes.data() + done, static_cast<int>(bytes.size() - done)); });
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool End() {
        // SendEnd sends close_notify; 1 means it went out.
        return Retry([&] { return session.SendEnd(); }) == 1;
    }
    // Reads into out until it holds `want` bytes (1 then) or the stream ends (0) or fails (kFailed).
    int Read(std::string& out, size_t want = SIZE_MAX) {
        // Each Take asks for no more than is still wanted, capped at the 4096-byte buffer, which
        // is how Line() reads one byte at a time.
        while (out.size() < want) {
            char buffer[4096];
            const int n = Retry([&] {
                return session.Take(buffer, static_cast<int>(std::min(sizeof buffer, want - out.size())));
            });
            // 0 is the end of the stream and kFailed a failure. Either is returned, with the bytes
            // read so far kept in out.
            if (n <= 0) return n;
            out.append(buffer, static_cast<size_t>(n));
        }
        return 1;
    }
    std::string Line() {
        std::string line;
        // Asking for one byte more than is held reads byte by byte until the line end, the end of
        // the stream or a failure.
        while (!line.ends_with('\n') && Read(line, line.size() + 1) > 0) {
        }
        return line;
    }
};

// The peer's script up to an encrypted control connection that has answered "NOOP" (the client has its
// session tickets then), and the client's side of it.
void SecureControl(ScriptedPeer& peer) {
    // The peer gets its test certificate material, and the steps then run the explicit upgrade:
    // the 220 greeting, AUTH TLS, the 234 reply, the handshake and one encrypted exchange.
    peer.UseTls(TestCertificate("server"), TestCertificate("server", true));
    peer.Accept()
        .Reply("220 ready")
        .Expect("AUTH TLS")
        .Reply("234 go")
        .StartTls()
        .Expect("NOOP")
        .Reply("200 ok");
}

struct SecureClient {
    Client control;
    // One client context serves the control connection and every data connection, so sessions from
    // the control handshake can be resumed on data connections.
    std::shared_ptr<tls::TContext> context = tls::TContext::Client({.CAFile = TestCertificate("ca")});
    std::unique_ptr<TlsClient> secure;

    explicit SecureClient(uint16_t port) : control(port) {
        // The plain-text replies are read by exact length, 11 and 8 bytes, so no byte after them
        // is taken from the socket before TLS starts on it.
        EXPECT_EQ(control.Read(11).data, "220 ready\r\n");
        EXPECT_TRUE(control.SendAll("AUTH TLS\r\n"));
        EXPECT_EQ(control.Read(8).data, "234 go\r\n");
        // Sessions::Source marks the control session as the one data connections resume from.
        secure = std::make_unique<TlsClient>(control.fd, context, tls::TConnection::Sessions::Source);
        EXPECT_TRUE(secure->Handshake()) << secure->session.FailureText();
        // The peer's certificate must verify against the test CA.
        EXPECT_EQ(secure->session.Trust(), tls::TTrust::Trusted);
        EXPECT_TRUE(secure->Send("NOOP\r\n"));
        EXPECT_EQ(secure->Line(), "200 ok\r\n");
    }
};

TEST(ScriptedPeerTest, TlsStepsCarryTheControlAndDataConnections) {
    ScriptedPeer peer;
    SecureControl(peer);
    // DataStartTls(true) on the first data connection, whose resumption DataResumed() later shows.
    // DataEndTls ends that stream with close_notify.
    peer.ReplyPasv().DataAccept().DataStartTls(true).DataSend("secret file").DataEndTls();
    peer.ReplyPasv().DataAccept().DataStartTls().DataReceiveAll(3000).Reply("226 stored");
    peer.Start();

    SecureClient client(peer.Port());
    {
        // Each ReplyPasv reply arrives over the encrypted control connection and is read with the
        // TLS Line().
        Client data(PortOfReply(client.secure->Line()));
        // Resumes with the session the shared context got on the control connection.
        TlsClient secureData(data.fd, client.context, tls::TConnection::Sessions::Resuming);
        ASSERT_TRUE(secureData.Handshake()) << secureData.session.FailureText() << peer.FailureText();
        EXPECT_TRUE(secureData.session.Resumed());
        std::string got;
        // Read returning 0 is a clean end after close_notify, with the data before it in got.
        EXPECT_EQ(secureData.Read(got), 0) << secureData.session.FailureText();
        EXPECT_EQ(got, "secret file");
        EXPECT_TRUE(secureData.session.EndSeen());
    }
    {
        // A client without the session: a full handshake, which a peer that does not require resumption
        // takes.
        Client data(PortOfReply(client.secure->Line()));
        TlsClient secureData(data.fd, tls::TContext::Client({.CAFile = TestCertificate("ca")}),
                             tls::TConnection::Sessions::None);
        ASSERT_TRUE(secureData.Handshake()) << secureData.session.FailureText();
        EXPECT_FALSE(secureData.session.Resumed());
        ASSERT_TRUE(secureData.Send("upload"));
        ASSERT_TRUE(secureData.End()) << secureData.session.FailureText() << peer.FailureText();
        std::string rest;
        EXPECT_EQ(secureData.Read(rest), 0)
            << "the peer answers close_notify with its own: " << secureData.session.FailureText();
    }
    EXPECT_EQ(client.secure->Line(), "226 stored\r\n");
    ASSERT_TRUE(peer.Wait(5000));
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
    EXPECT_EQ(peer.Received(), (std::vector<std::string>{"AUTH TLS", "NOOP"}));
    EXPECT_EQ(peer.DataBytes(), "upload");
    // DataResumed() holds one flag per data handshake, in order.
    EXPECT_EQ(peer.DataResumed(), (std::vector<bool>{true, false}));
}

TEST(ScriptedPeerTest, TlsFaultStepsBreakTheDataConnectionAsAServerWould) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&)> data;  // after DataAccept()
        std::string received;                     // what the client reads before the failure
        const char* failure;                      // in the client's failure text
        const char* controlLine = "";             // what the control connection says then
    };
    // Each case checks what the client read before the fault and a fragment of the client's
    // failure text. In the handshake cases the refusal comes before any data.
    const Case cases[] = {
        {"alert", [](ScriptedPeer& p) { p.DataStartTls().DataSend("part").DataSendAlert(); }, "part",
         "bad record mac"},
        {"garbage", [](ScriptedPeer& p) { p.DataStartTls().DataSend("part").DataSendGarbage("garbage\r\n"); },
         "part", "Erreur TLS"},
        {"truncated record",
         [](ScriptedPeer& p) { p.DataStartTls().DataSendTruncated(std::string(1000, 'x')); }, "",
         "close_notify"},
        {"close without close_notify", [](ScriptedPeer& p) { p.DataStartTls().DataSend("all").DataClose(); },
         "all", "close_notify"},
        {"handshake alert", [](ScriptedPeer& p) { p.DataHandshakeRefuse(true); }, "", "handshake failure"},
        {"handshake close", [](ScriptedPeer& p) { p.DataHandshakeRefuse(false); }, "",
         "pendant la négociation TLS"},
        {"no resumption", [](ScriptedPeer& p) { p.RenewTls().DataStartTls(true); }, "", "close_notify",
         "522 SSL connection failed: session reuse required\r\n"},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer;
        SecureControl(peer);
        peer.ReplyPasv().DataAccept();
        c.data(peer);
        peer.Start();

        SecureClient client(peer.Port());
        Client data(PortOfReply(client.secure->Line()));
        TlsClient secureData(data.fd, client.context, tls::TConnection::Sessions::Resuming);
        std::string got;
        // When the handshake itself fails, Read is skipped and got stays empty.
        if (secureData.Handshake()) {
            EXPECT_EQ(secureData.Read(got), tls::kFailed) << c.name;
        }
        EXPECT_EQ(got, c.received) << c.name;
        EXPECT_NE(secureData.session.FailureText().find(c.failure), std::string::npos)
            << c.name << ": " << secureData.session.FailureText();
        // controlLine is checked only when a case sets it.
        if (*c.controlLine) {
            EXPECT_EQ(client.secure->Line(), c.controlLine) << c.name;
        }
        ASSERT_TRUE(peer.Wait(5000)) << c.name;
        // The faults are steps the peer performs as scripted, so its own script still succeeds.
        EXPECT_TRUE(peer.Ok()) << c.name << ": " << peer.FailureText();
    }
}

TEST(ScriptedPeerTest, TlsReceiveAllFailsWhenTheClientEndsWithoutCloseNotify) {
    // Implicit TLS: the handshake comes first on the control connection.
    ScriptedPeer peer;
    // The third argument makes TLS implicit, so no AUTH TLS exchange comes before StartTls.
    peer.UseTls(TestCertificate("server"), TestCertificate("server", true), true);
    peer.Accept().StartTls().ReplyPasv().DataAccept().DataStartTls().DataReceiveAll(3000);
    peer.Start();

    Client control(peer.Port());
    const auto context = tls::TContext::Client({.CAFile = TestCertificate("ca")});
    TlsClient secure(control.fd, context, tls::TConnection::Sessions::Source);
    ASSERT_TRUE(secure.Handshake()) << secure.session.FailureText();
    EXPECT_EQ(secure.session.Version(), "TLS 1.2");
    {
        Client data(PortOfReply(secure.Line()));
        TlsClient secureData(data.fd, context, tls::TConnection::Sessions::Resuming);
        ASSERT_TRUE(secureData.Handshake());
        EXPECT_TRUE(secureData.session.Resumed());
        // The block ends by closing the socket without End(), so the peer sees the stream stop
        // with no close_notify.
        ASSERT_TRUE(secureData.Send("cut"));
    }  // closed without close_notify
    ASSERT_TRUE(peer.Wait(5000));
    const std::vector<std::string> failures = peer.Failures();
    ASSERT_EQ(failures.size(), 1u) << peer.FailureText();
    // The failure reports the three bytes received and the TLS error that followed them.
    EXPECT_NE(failures[0].find("got 3 bytes, then TLS: "), std::string::npos) << failures[0];
    EXPECT_NE(failures[0].find("close_notify"), std::string::npos) << failures[0];
    // The bytes received before the failure are kept.
    EXPECT_EQ(peer.DataBytes(), "cut");
}

}  // namespace
}  // namespace testsupport
