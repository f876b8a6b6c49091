// TPowersock's readers and writers over an in-memory connection that its connector makes: every byte goes
// through the transport seam, wherever the peer's pieces cut the lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/psock/Psock.h"
#include "psock/PsockTestUtil.h"
#include "support/MemoryTransport.h"

using Psock::ESockError;
using Psock::TPowersock;
using testsupport::MemoryTransport;

namespace {

// A component whose Connect reaches `peer` through the connector (null: refused), told its notifications.
struct MemoryConnected {
    std::unique_ptr<TPowersock> sock = std::make_unique<TPowersock>(nullptr);
    std::unique_ptr<MemoryTransport> pending;
    MemoryTransport* peer = nullptr;  // the component's while connected
    std::string address;              // what the connector was asked for
    std::int32_t port = 0;

    explicit MemoryConnected(std::unique_ptr<MemoryTransport> transport) : pending(std::move(transport)) {
        sock->SetHost("127.0.0.1");
        sock->SetPort(2121);
        sock->SetTimeOut(5000);
        sock->SetConnector(
            [this](const std::string& a, std::int32_t p) -> std::unique_ptr<Psock::TTransport> {
                address = a;
                port = p;
                if (pending) pending->Notify(sock->SockWindow(), Psock::WM_SOCKETEVENT);
                peer = pending.get();
                return std::move(pending);
            });
    }
};

// `length` bytes ending with `end`, the rest a pattern that holds every byte but the line feed.
std::string Line(std::size_t length, const std::string& end = "\r\n") {
    std::string line;
    for (std::size_t i = 0; line.size() + end.size() < length; ++i) {
        const char c = static_cast<char>(i * 7 % 256);
        line += c == '\n' ? 'n' : c;
    }
    return line + end;
}

// Equality of long texts, told by their sizes and the first byte that differs rather than by both texts.
testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return testing::AssertionFailure() << got.size() << " bytes instead of " << want.size()
                                       << ", the first difference at byte " << (diff.first - got.begin());
}

// How the peer's bytes arrive: in pieces of these sizes (one more with each read), or all at once.
constexpr std::size_t kAtOnce = 0;
const std::vector<std::size_t> kPieceSizes = {7, 256, 4093, kAtOnce};

void SayAll(MemoryTransport& peer, const std::string& bytes, std::size_t piece) {
    if (piece == kAtOnce)
        peer.Say(bytes);
    else
        peer.SayInPieces(bytes, piece);
}

}  // namespace

TEST(MemoryTransport, ReadersTakeEveryByteWhereverThePiecesCutIt) {
    // Lengths about the line reader's windows (256, then 4096 bytes) and its limit of kSockBufferSize.
    const std::vector<std::string> lines = {
        "220 Ready\r\n",
        "\n",
        Line(255),
        Line(256),
        Line(257, "\n"),
        Line(4096),
        Line(4097),
        Line(5, "\r\r\n"),
        Line(Psock::kSockBufferSize, "\n"),
    };
    std::string blob;  // more than one receive takes
    for (int i = 0; i < 100000; ++i) blob += static_cast<char>(i * 31 % 256);
    for (const std::size_t piece : kPieceSizes) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        auto transport = std::make_unique<MemoryTransport>();
        std::string all;
        for (const auto& line : lines) all += line;
        SayAll(*transport, all + "0123456789" + blob, piece);
        transport->CloseFromPeer();
        MemoryConnected c(std::move(transport));
        c.sock->Connect();
        for (const auto& line : lines)
            ASSERT_TRUE(SameBytes(c.sock->ReadLn(), line)) << "a line of " << line.size();
        EXPECT_EQ(c.sock->Read(10), "0123456789");
        std::string rest;
        c.sock->CaptureString(rest, -1);
        EXPECT_TRUE(SameBytes(rest, blob));
        EXPECT_EQ(c.sock->ReadLn(), "");
    }
}

TEST(MemoryTransport, ALineWithoutEndWithinTheBufferRaises) {
    for (const std::size_t piece : kPieceSizes) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        auto transport = std::make_unique<MemoryTransport>();
        SayAll(*transport, std::string(Psock::kSockBufferSize, 'x') + "\r\n", piece);
        MemoryConnected c(std::move(transport));
        c.sock->Connect();
        EXPECT_EQ(testutil::MessageOf<ESockError>([&] { c.sock->ReadLn(); }),
                  "Ligne trop longue : plus de 65536 octets sans fin de ligne");
    }
}

TEST(MemoryTransport, APeerThatClosesMidLineEndsTheReading) {
    for (const std::size_t piece : kPieceSizes) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        auto transport = std::make_unique<MemoryTransport>();
        SayAll(*transport, "220 Ready\r\n" + Line(300, "") + "partial", piece);
        transport->CloseFromPeer();
        MemoryConnected c(std::move(transport));
        c.sock->Connect();
        EXPECT_EQ(c.sock->ReadLn(), "220 Ready\r\n");
        EXPECT_EQ(c.sock->ReadLn(), "") << "the line cut by the close is dropped";
        EXPECT_EQ(c.sock->ReadLn(), "");
    }
}

TEST(MemoryTransport, WritesReachThePeerAndItsRepliesComeBack) {
    auto transport = std::make_unique<MemoryTransport>();
    std::vector<std::string> heard;
    transport->OnLine([&](const std::string& line, MemoryTransport& peer) {
        heard.push_back(line);
        if (line == "NOOP") peer.SayInPieces("200 OK\r\n", 3);
    });
    MemoryConnected c(std::move(transport));
    c.sock->Connect();
    c.sock->Write("USER a");
    c.sock->Writeln(" b");
    c.sock->SendBuffer("x\0y\r\n", 5);
    EXPECT_EQ(c.sock->Transaction("NOOP"), "200 OK\r\n");
    EXPECT_EQ(c.sock->ReplyCode(), 200);
    EXPECT_EQ(c.peer->Sent(), std::string("USER a b\r\nx\0y\r\nNOOP\r\n", 21));
    EXPECT_EQ(heard, (std::vector<std::string>{"USER a b", std::string("x\0y", 3), "NOOP"}));
}

TEST(MemoryTransport, AConnectorWithoutTransportRefusesTheConnection) {
    MemoryConnected c(nullptr);
    bool failed = false;
    c.sock->OnConnectionFailed = [&](vcl::TObject*) { failed = true; };
    EXPECT_EQ(testutil::MessageOf<ESockError>([&] { c.sock->Connect(); }), "La connection a échoué");
    EXPECT_FALSE(c.sock->Connected());
    EXPECT_TRUE(failed);
    EXPECT_EQ(c.address, "127.0.0.1");
    EXPECT_EQ(c.port, 2121);
}
