// Listening on one local address and accepting one peer address only (the active data connection).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/psock/Psock.h"
#include "platform/winsock/Winsock.h"
#include "psock/CancelTimer.h"
#include "psock/PsockTestUtil.h"
#include "psock/RawPeer.h"

using Psock::ESockError;
using Psock::TPowersock;
using testutil::CancelAfter;

namespace {

// The listening port, from the text of the PORT command (",p1,p2").
std::uint16_t ListeningPort(TPowersock& sock) {
    // Words 2 and 3 of the ",p1,p2" text are the high and low bytes of the port: p1 = 19 and p2 =
    // 136 give 19 * 256 + 136 = 5000.
    const std::string text = sock.GetPortString();
    const std::string p1 = Psock::NthWord(text, ',', 2);
    const std::string p2 = Psock::NthWord(text, ',', 3);
    return static_cast<std::uint16_t>(std::stoi(p1) * 256 + std::stoi(p2));
}

}  // namespace

TEST(PowersockListen, AcceptTakesOnlyTheAllowedPeerAndResetsOthers) {
    TPowersock sock(nullptr);
    // Port 0 means no fixed port is set here; the port actually used is read back afterwards
    // through ListeningPort.
    sock.SetPort(0);
    sock.SetReportLevel(4);
    std::vector<std::string> statuses;
    // Every status message is kept, so the refusal of the stranger can be looked for at the end.
    sock.OnStatus = [&](vcl::TComponent*, const std::string& s) { statuses.push_back(s); };
    sock.Listen(true, "127.0.0.1");
    // The filter is set after Listen: it acts when Accept takes connections, not when the socket
    // is bound.
    sock.SetAcceptFrom("127.0.0.1");
    // The local address comes back with commas, in the form a PORT command uses.
    EXPECT_EQ(sock.GetLocalAddress(), "127,0,0,1");
    const std::uint16_t port = ListeningPort(sock);
    // Bound to one address: the same port on another loopback address is refused.
    EXPECT_EQ(rawpeer::ConnectFrom("127.0.0.1", port, "127.0.0.2"), -1);

    // A stranger connects first and waits in the queue; the allowed peer comes while Accept waits.
    const int stranger = rawpeer::ConnectFrom("127.0.0.2", port);
    ASSERT_GE(stranger, 0);
    // The thread writes this and the test reads it after join, so it is atomic; -1 means the
    // connect failed.
    std::atomic<int> allowed = -1;
    std::thread later([&] {
        // The 200 ms delay lets Accept start waiting with only the stranger queued, so Accept must
        // refuse that one and keep waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        allowed = rawpeer::ConnectFrom("127.0.0.1", port);
    });
    std::uint16_t handle = Psock::kNoSocket;
    CancelAfter watchdog(sock, 10000);  // a failure must not hang the run
    EXPECT_NO_THROW(handle = sock.Accept());
    // The thread is joined before allowed is read, so its connect has finished whether it worked
    // or not.
    later.join();
    ASSERT_GE(allowed.load(), 0);
    ASSERT_NE(handle, Psock::kNoSocket);
    EXPECT_EQ(sock.GetRemoteIP(), "127.0.0.1");

    // The handle is the allowed peer's connection, and the stranger was reset, not served.
    EXPECT_EQ(winsock::send(handle, "hello", 5, 0), 5);
    char got[5] = {};
    EXPECT_EQ(rawpeer::ReceiveSome(allowed, got, 5, 5000), 5u);
    EXPECT_EQ(std::string(got, 5), "hello");
    // The stranger must see a reset, not an orderly close.
    EXPECT_EQ(rawpeer::WaitForEnd(stranger, 5000), rawpeer::Ending::Reset);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Connexion refusée de 127.0.0.2"), statuses.end());

    sock.Close(handle);
    rawpeer::Close(stranger);
    rawpeer::Close(allowed);
}

TEST(PowersockListen, CancelEndsAWaitThatOnlyStrangersReached) {
    TPowersock sock(nullptr);
    sock.SetPort(0);
    sock.Listen(true, "127.0.0.1");
    sock.SetAcceptFrom("127.0.0.1");
    const std::uint16_t port = ListeningPort(sock);
    const int first = rawpeer::ConnectFrom("127.0.0.2", port);
    const int second = rawpeer::ConnectFrom("127.0.0.3", port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Only strangers are queued, so Accept would never return on its own; the cancel after 300 ms
    // ends it with an ESockError, and both queued connections are reset rather than left open.
    CancelAfter cancel(sock, 300);
    EXPECT_EQ(testutil::MessageOf<ESockError>([&] { sock.Accept(); }), "Acceptation annulée");
    EXPECT_EQ(rawpeer::WaitForEnd(first, 5000), rawpeer::Ending::Reset);
    EXPECT_EQ(rawpeer::WaitForEnd(second, 5000), rawpeer::Ending::Reset);
    rawpeer::Close(first);
    rawpeer::Close(second);
}

TEST(PowersockListen, WithoutAFilterEveryAddressListensAndAnyPeerIsTaken) {
    TPowersock sock(nullptr);
    sock.SetPort(0);
    sock.Listen(true, "");  // empty: every local address, as Listen(bool) does
    sock.SetAcceptFrom("127.0.0.1");
    // An empty filter clears the earlier one, as AcceptFrom confirms.
    sock.SetAcceptFrom("");  // and back to anyone
    EXPECT_EQ(sock.AcceptFrom(), "");
    const int peer = rawpeer::ConnectFrom("127.0.0.2", ListeningPort(sock), "127.0.0.2");
    ASSERT_GE(peer, 0);
    CancelAfter watchdog(sock, 10000);
    const std::uint16_t handle = sock.Accept();
    EXPECT_EQ(sock.GetRemoteIP(), "127.0.0.2");
    sock.Close(handle);
    rawpeer::Close(peer);
}

TEST(PowersockListen, BadAddressesAndABusyPortFailClearly) {
    TPowersock first(nullptr);
    first.SetPort(0);
    first.Listen(true, "127.0.0.1");

    TPowersock sock(nullptr);
    std::vector<int> errors;
    // Only the busy port reaches OnError: the invalid addresses below raise exceptions without an
    // error number, as the last check shows.
    sock.OnError = [&](vcl::TComponent*, std::uint16_t no, const std::string&) { errors.push_back(no); };
    EXPECT_EQ(testutil::MessageOf<ESockError>([&] { sock.Listen(true, "localhost"); }),
              "Adresse d'écoute invalide : localhost");
    EXPECT_EQ(testutil::MessageOf<ESockError>([&] { sock.SetAcceptFrom("host.example"); }),
              "Adresse de pair invalide : host.example");
    // Each malformed literal is rejected with its own text in the message: a three-part IPv4
    // address, a scope suffix, an unclosed bracket and a group that is not hexadecimal.
    for (const std::string bad : {"1.2.3", "::1%lo", "[::1", "::g"})
        EXPECT_EQ(testutil::MessageOf<ESockError>([&] { sock.SetAcceptFrom(bad); }),
                  "Adresse de pair invalide : " + bad);
    // The rejected calls leave the filter as it was, still empty.
    EXPECT_EQ(sock.AcceptFrom(), "");
    sock.SetPort(ListeningPort(first));
    // A socket error's message has its number before the text, and OnError receives that same
    // number.
    EXPECT_EQ(testutil::MessageOf<ESockError>([&] { sock.Listen(true, "127.0.0.1"); }),
              "10048:Address already in use");
    EXPECT_EQ(errors, std::vector<int>{10048});
}
