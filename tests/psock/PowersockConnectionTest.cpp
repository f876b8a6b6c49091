// Host resolution, connect, the invalid-host and connection-required handlers, disconnect, addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/psock/Psock.h"
#include "psock/PsockTestUtil.h"
#include "support/ScriptedPeer.h"

// After the component's headers: POSIX macros would clash with the Windows Sockets names.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

using Psock::ESockError;
using Psock::TPowersock;
using testsupport::ScriptedPeer;

namespace {

// Turns Connect into a text the tests can compare: the ESockError message when Connect raises one,
// "connected" when it returns; an exception of any other type passes on to the test.
std::string ConnectError(TPowersock& sock) {
    try {
        sock.Connect();
    } catch (const ESockError& e) {
        return e.Message();
    }
    return "connected";
}

// Counts the entries that /proc/self/fd lists for this process. The listing also holds "." and
// "..", and may hold the descriptor opendir itself uses, so only a comparison between two counts
// means anything. Returns 0 when the directory can't be opened.
int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

// A failed Connect must fire OnConnectionFailed and not OnConnect. The same component is then
// pointed at a live peer and must connect, so the failure left nothing behind that blocks a later
// attempt.
TEST(PowersockConnection, ClosedPortFailsAndTheComponentConnectsAfterwards) {
    TPowersock sock(nullptr);
    std::vector<std::string> events;
    sock.OnConnectionFailed = [&](vcl::TObject*) { events.push_back("failed"); };
    sock.OnConnect = [&](vcl::TObject*) { events.push_back("connect"); };
    sock.SetHost("127.0.0.1");
    sock.SetPort(ScriptedPeer::UnusedPort());
    sock.SetTimeOut(5000);
    EXPECT_EQ(ConnectError(sock), "La connection a échoué");
    EXPECT_EQ(events, std::vector<std::string>{"failed"});
    EXPECT_FALSE(sock.Connected());

    // The peer's script is built first and Start runs it: one accept, the greeting, then up to
    // 5000 ms for the component to close.
    ScriptedPeer peer;
    peer.Accept().Reply("220 Ready").WaitForClose(5000);
    peer.Start();
    // Disconnect after the failed attempt gives the component a fresh socket, as
    // DisconnectOpensAFreshSocket checks, before the port changes.
    sock.Disconnect();
    sock.SetPort(peer.Port());
    EXPECT_EQ(ConnectError(sock), "connected");
    EXPECT_EQ(sock.ReadLn(), "220 Ready\r\n");
    EXPECT_EQ(sock.GetRemoteIP(), "127.0.0.1");
    // A second Connect while connected raises "Déjà connecté" and, as the next check shows, leaves
    // the open connection as it was.
    EXPECT_EQ(ConnectError(sock), "Déjà connecté");
    EXPECT_TRUE(sock.Connected());
    sock.Disconnect();
    // The peer's last step waits for the close that Disconnect caused; Ok then tells whether every
    // step of the script matched.
    ASSERT_TRUE(peer.Wait(5000));
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
}

TEST(PowersockConnection, UnresolvableHostGetsOneRepairAttempt) {
    ScriptedPeer peer;
    peer.Accept().WaitForClose(5000);
    peer.Start();
    struct Case {
        const char* name;
        bool handlerSet;
        bool handled;
        const char* repairedHost;
        int wantCalls;
        const char* want;
    } cases[] = {
        {"no handler", false, false, nullptr, 0, "Adresse distante nulle"},
        {"handler declines", true, false, nullptr, 1, "Adresse distante nulle"},
        {"repair fails too", true, true, "still-wrong.invalid", 1, "Adresse distante nulle"},
        {"repair works", true, true, "127.0.0.1", 1, "connected"},
    };
    for (const auto& c : cases) {
        TPowersock sock(nullptr);
        sock.SetHost("no-such-host.invalid");
        sock.SetPort(peer.Port());
        sock.SetTimeOut(10000);
        int calls = 0;
        // The handler captures the case and the component by reference. The host it sets is the
        // one the same Connect call tries next.
        if (c.handlerSet)
            sock.OnInvalidHost = [&](bool& handled) {
                ++calls;
                handled = c.handled;
                if (c.repairedHost) sock.SetHost(c.repairedHost);
            };
        EXPECT_EQ(ConnectError(sock), c.want) << c.name;
        EXPECT_EQ(calls, c.wantCalls) << c.name;
    }
    ASSERT_TRUE(peer.Wait(5000));
}

// "localhost" is looked up, so OnHostResolved fires once and the peer is reached at 127.0.0.1.
// With a proxy set, the component connects to the proxy address and proxy port, which is the peer.
// The host's port 1 and its unresolvable name go unused, so the shared count stays at 1.
TEST(PowersockConnection, NamesAreLookedUpAndDottedAddressesAreNot) {
    ScriptedPeer peer;
    // The script has two accepts, one for each block. Each block's component is destroyed at its
    // closing brace, and that ends the matching WaitForClose step.
    peer.Accept().WaitForClose(5000).Accept().WaitForClose(5000);
    peer.Start();
    int resolved = 0;
    {
        TPowersock sock(nullptr);
        sock.OnHostResolved = [&](vcl::TComponent*) { ++resolved; };
        sock.SetHost("localhost");
        sock.SetPort(peer.Port());
        sock.SetTimeOut(10000);
        EXPECT_EQ(ConnectError(sock), "connected");
        EXPECT_EQ(resolved, 1);
        EXPECT_EQ(sock.GetRemoteIP(), "127.0.0.1");
    }
    {
        // With a proxy, the proxy and its port are used; the host is not resolved.
        TPowersock sock(nullptr);
        sock.OnHostResolved = [&](vcl::TComponent*) { ++resolved; };
        sock.SetHost("never-resolved.invalid");
        sock.SetPort(1);
        sock.SetProxy("127.0.0.1");
        sock.SetProxyPort(peer.Port());
        EXPECT_EQ(ConnectError(sock), "connected");
        EXPECT_EQ(resolved, 1);
    }
    ASSERT_TRUE(peer.Wait(5000));
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
}

// Without a handler, CertifyConnect raises "Non connecté". A handler that sets handled without
// connecting is called once, and the error still comes. A handler that connects makes the call
// succeed. Once the component is connected, CertifyConnect returns without raising the event, so
// two successful calls leave the count at 2.
TEST(PowersockConnection, CertifyConnectGivesTheHandlerOneChance) {
    ScriptedPeer peer;
    peer.Accept().WaitForClose(5000);
    peer.Start();
    TPowersock sock(nullptr);
    sock.SetHost("127.0.0.1");
    sock.SetPort(peer.Port());
    // Catches vcl::Exception rather than ESockError, so the text is compared whichever exception
    // of that type CertifyConnect raises.
    auto certify = [&] {
        try {
            sock.CertifyConnect();
        } catch (const vcl::Exception& e) {
            return e.Message();
        }
        return std::string("ok");
    };
    EXPECT_EQ(certify(), "Non connecté");
    int calls = 0;
    sock.OnConnectionRequired = [&](bool& handled) {
        ++calls;
        handled = true;  // claims to have connected but did not
    };
    EXPECT_EQ(certify(), "Non connecté");
    EXPECT_EQ(calls, 1);
    sock.OnConnectionRequired = [&](bool& handled) {
        ++calls;
        sock.Connect();
        handled = true;
    };
    EXPECT_EQ(certify(), "ok");
    EXPECT_EQ(certify(), "ok");
    EXPECT_EQ(calls, 2) << "a connected component raises no event";
}

// The first accept sends nothing and the second sends "again". Reading "again" after Disconnect
// and Connect therefore proves that a new connection was made on the same component, and that the
// old one is closed.
TEST(PowersockConnection, DisconnectOpensAFreshSocket) {
    ScriptedPeer peer;
    peer.Accept().WaitForClose(5000).Accept().Reply("again").WaitForClose(5000);
    peer.Start();
    TPowersock sock(nullptr);
    int disconnects = 0;
    sock.OnDisconnect = [&](vcl::TObject*) { ++disconnects; };
    sock.SetHost("127.0.0.1");
    sock.SetPort(peer.Port());
    sock.Connect();
    sock.Disconnect();
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(sock.Connected());
    EXPECT_FALSE(sock.DataAvailable());
    sock.Connect();
    EXPECT_EQ(sock.ReadLn(), "again\r\n");
    sock.Disconnect();
    ASSERT_TRUE(peer.Wait(5000));
    EXPECT_TRUE(peer.Ok()) << peer.FailureText();
}

// GetLocalAddress gives the local IPv4 address with commas for dots. GetPortString gives
// ",high,low" for the local port. For example, port 49153 gives 49153/256 = 192 and 49153%256 = 1,
// so ",192,1".
TEST(PowersockConnection, AddressAndPortTextsOfThePortCommand) {
    ScriptedPeer peer;
    peer.Accept().WaitForClose(5000);
    peer.Start();
    TPowersock sock(nullptr);
    sock.SetHost("127.0.0.1");
    sock.SetPort(peer.Port());
    sock.Connect();
    EXPECT_EQ(sock.GetLocalAddress(), "127,0,0,1");
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // getsockname reads the port the system chose for the component's socket; it comes in network
    // byte order, so ntohs converts it.
    ASSERT_EQ(getsockname(sock.Socket(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    const unsigned port = ntohs(local.sin_port);
    EXPECT_EQ(sock.GetPortString(), "," + std::to_string(port / 256) + "," + std::to_string(port % 256));
    sock.Disconnect();
    ASSERT_TRUE(peer.Wait(5000));
}

// The peer accepts and closes 1000 connections, one for each cycle. The first cycle runs before
// the count, so descriptors that the first connection leaves open for good are part of the
// baseline and are not counted as leaks.
TEST(PowersockConnection, ThousandCyclesLeakNoDescriptor) {
    constexpr int kCycles = 1000;
    ScriptedPeer peer;
    for (int i = 0; i < kCycles; ++i) peer.Accept().Close();
    peer.Start();
    TPowersock sock(nullptr);
    sock.SetHost("127.0.0.1");
    sock.SetPort(peer.Port());
    sock.SetTimeOut(5000);
    sock.Connect();
    sock.Disconnect();
    const int before = OpenDescriptors();
    // Starts at 1 because the first cycle already ran above, which keeps the total at kCycles and
    // matches the peer's accepts.
    for (int i = 1; i < kCycles; ++i) {
        ASSERT_NO_THROW(sock.Connect()) << "cycle " << i;
        sock.Disconnect();
    }
    ASSERT_TRUE(peer.Wait(10000));
    // Lets pending notifications be handled for 50 ms before the second count.
    testutil::PumpFor(50);
    // At most as many as before: the peer's side of the first connection may still have been open when
    // they were counted (its thread closes it in its own time), and it is closed now.
    EXPECT_LE(OpenDescriptors(), before);
}

// Host written as an IPv6 literal, bare or in brackets, or as an IPv4 one: no lookup, and the peer's
// address in its text form.
TEST(PowersockConnection, NumericHostsOfBothFamiliesConnect) {
    using Family = ScriptedPeer::Family;
    // The family the peer listens on, the text given to SetHost, and the address text expected
    // back.
    struct Case {
        Family family;
        const char* host;
        const char* remote;
    } cases[] = {
        {Family::kIPv6, "::1", "::1"},
        {Family::kIPv6, "[::1]", "::1"},
        {Family::kIPv6, "0:0:0:0:0:0:0:1", "::1"},
        {Family::kIPv4, "127.0.0.1", "127.0.0.1"},
    };
    // Each case gets its own peer of its family. The bracketed and fully written forms must both
    // come back as "::1". Both ends are on loopback, so the local address text equals the remote
    // one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ScriptedPeer peer(c.family);
        peer.Accept().Reply("220 Ready").WaitForClose(5000);
        peer.Start();
        TPowersock sock(nullptr);
        int resolved = 0;
        sock.OnHostResolved = [&](vcl::TComponent*) { ++resolved; };
        sock.SetHost(c.host);
        sock.SetPort(peer.Port());
        sock.SetTimeOut(5000);
        EXPECT_EQ(ConnectError(sock), "connected");
        EXPECT_EQ(sock.ReadLn(), "220 Ready\r\n");
        EXPECT_EQ(sock.GetRemoteIP(), c.remote);
        EXPECT_EQ(sock.LocalAddress().Text(), c.remote);
        EXPECT_EQ(resolved, 0) << "a numeric host needs no lookup";
        sock.Disconnect();
        ASSERT_TRUE(peer.Wait(5000));
        EXPECT_TRUE(peer.Ok()) << peer.FailureText();
    }
}

// A name with two addresses, ::1 first, where only 127.0.0.1 answers: the refusal on ::1 moves Connect on
// to the next address, within the same call. The name exists only where tests/psock/dual-host.sh runs
// the test (a private /etc/hosts); elsewhere the test is skipped.
TEST(PowersockConnection, NameWithARefusingFirstAddressConnectsToTheNext) {
    // The name comes from the environment, so the test runs only where the script sets
    // ENVOI_DUAL_HOST.
    const char* name = std::getenv("ENVOI_DUAL_HOST");
    if (!name) GTEST_SKIP() << "runs through tests/psock/dual-host.sh";
    // Runs twice: once with the name as the host and once as the proxy, so both ways of choosing
    // the address must move on after the refusal.
    for (const bool viaProxy : {false, true}) {
        SCOPED_TRACE(viaProxy ? "proxy" : "host");
        ScriptedPeer peer;
        peer.Accept().Reply("220 Ready").WaitForClose(5000);
        peer.Start();
        TPowersock sock(nullptr);
        std::vector<std::string> statuses, events;
        // Level 4 is high enough for the "adresse suivante" status that the check at the end looks
        // for.
        sock.SetReportLevel(4);
        sock.OnStatus = [&](vcl::TComponent*, const std::string& s) { statuses.push_back(s); };
        sock.OnConnectionFailed = [&](vcl::TObject*) { events.push_back("failed"); };
        sock.OnConnect = [&](vcl::TObject*) { events.push_back("connect"); };
        if (viaProxy) {
            sock.SetHost("unused.invalid");
            sock.SetProxy(name);
            sock.SetProxyPort(peer.Port());
        } else {
            sock.SetHost(name);
            sock.SetPort(peer.Port());
        }
        sock.SetTimeOut(5000);
        EXPECT_EQ(ConnectError(sock), "connected");
        EXPECT_EQ(sock.ReadLn(), "220 Ready\r\n");
        EXPECT_EQ(sock.GetRemoteIP(), "127.0.0.1");
        // Only "connect": the refusal on ::1 must not fire OnConnectionFailed while a later
        // address still connects.
        EXPECT_EQ(events, std::vector<std::string>{"connect"});
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Echec de la connexion à ::1, adresse suivante"),
                  statuses.end());
        sock.Disconnect();
        ASSERT_TRUE(peer.Wait(5000));
    }
}
