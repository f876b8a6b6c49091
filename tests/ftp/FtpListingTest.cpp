// List and Nlist against scripted dialogues: line ends, detection, refusals, nesting, silence.
#include <gtest/gtest.h>

#include "ftp/FtpTestUtil.h"

using ftptest::FtpDialogue;
using ftptest::kUser;
using ftptest::Login;
using NMFtp::TNMFTP;
using testsupport::ScriptedPeer;

namespace {

// An active listing: PORT, the command, the server connects, sends the bytes, closes, completes.
void ActiveListing(ScriptedPeer& p, const char* command, const std::string& bytes,
                   const char* completion = "226 Transfer complete") {
    p.ExpectPort().Expect(command).Reply("150 Here it comes").DataConnect().DataSend(bytes).DataClose();
    p.Reply(completion);
}

}  // namespace

TEST(FtpListing, LineEndsAreCutByTheRule) {
    FtpDialogue d;
    Login(d);
    ActiveListing(d.peer, "LIST", "crlf line\r\nlf line\nab\na\n\r\n");
    d.peer.Start();
    d.ftp->Connect();
    std::vector<std::string> items;
    d.ftp->OnListItem = [&](const std::string& line) { items.push_back(line); };
    ASSERT_EQ(FtpDialogue::Outcome([&] { d.ftp->List(); }), "ok");
    EXPECT_EQ(items, (std::vector<std::string>{"crlf line", "lf line", "ab", "a\n", "\r\n"}));
    EXPECT_EQ(d.events.back(), "success 4");
    ASSERT_TRUE(d.peer.Wait(5000));
    EXPECT_TRUE(d.peer.Ok()) << d.peer.FailureText();
}

TEST(FtpListing, SystDetectionChoosesTheParser) {
    struct Case {
        const char* syst;
        int vendor;
    } cases[] = {
        {"215 UNIX Type: L8", 2400}, {"215 VMS system", 2406},          {"215 NetWare system", 2410},
        {"215 Windows_NT", 2410},    {"500 SYST not understood", 2410},
    };
    for (const auto& c : cases) {
        FtpDialogue d;
        Login(d);
        d.peer.Expect("SYST").Reply(c.syst);
        ActiveListing(d.peer, "LIST", "-rw-r--r-- 1 u g 12 Dec 11 07:00 a.txt\r\n");
        d.peer.Start();
        d.ftp->Connect();
        d.ftp->SetParseList(true);
        EXPECT_EQ(FtpDialogue::Outcome([&] { d.ftp->List(); }), "ok") << c.syst;
        EXPECT_EQ(d.ftp->Vendor(), c.vendor) << c.syst;
        ASSERT_NE(d.ftp->ListParser(), nullptr) << c.syst;
        ASSERT_TRUE(d.peer.Wait(5000)) << c.syst;
        EXPECT_TRUE(d.peer.Ok()) << c.syst << ": " << d.peer.FailureText();
    }
}

TEST(FtpListing, RefusedListReportsAndSecondListIsRefusedWhileOneRuns) {
    {
        FtpDialogue d;
        Login(d);
        d.peer.ExpectPort().Expect("LIST").Reply("502 Not implemented");
        d.peer.Start();
        d.ftp->Connect();
        d.events.clear();
        EXPECT_EQ(FtpDialogue::Outcome([&] { d.ftp->List(); }), "502 Not implemented\r\n");
        EXPECT_EQ(d.events, std::vector<std::string>{"unsupported 4"});
        ASSERT_TRUE(d.peer.Wait(5000));
    }
    {
        FtpDialogue d;
        Login(d);
        ActiveListing(d.peer, "LIST", "one\r\ntwo\r\n");
        d.peer.Start();
        d.ftp->Connect();
        std::vector<std::string> nested;
        d.ftp->OnListItem = [&](const std::string&) {
            nested.push_back(FtpDialogue::Outcome([&] { d.ftp->List(); }));
        };
        EXPECT_EQ(FtpDialogue::Outcome([&] { d.ftp->List(); }), "ok");
        EXPECT_EQ(nested, std::vector<std::string>(2, "A list command is already being processed!"));
        ASSERT_TRUE(d.peer.Wait(5000));
    }
}

TEST(FtpListing, FailingCompletionIsNotASuccess) {
    FtpDialogue d;
    Login(d);
    ActiveListing(d.peer, "LIST", "x\r\n", "426 Connection closed; transfer aborted");
    d.peer.Start();
    d.ftp->Connect();
    d.events.clear();
    EXPECT_EQ(FtpDialogue::Outcome([&] { d.ftp->List(); }), "426 Connection closed; transfer aborted\r\n");
    EXPECT_TRUE(d.events.empty());
    ASSERT_TRUE(d.peer.Wait(5000));
}

TEST(FtpListing, NlistIsAlwaysActiveAndCountsItsBytes) {
    FtpDialogue d;
    Login(d);
    ActiveListing(d.peer, "NLST", "abcdefgh\r\nijklmnop\r\nqrstuvwx\r\n");
    d.peer.Start();
    d.ftp->Connect();
    d.ftp->SetPassive(true);
    std::vector<std::string> items;
    d.ftp->OnListItem = [&](const std::string& line) { items.push_back(line); };
    ASSERT_EQ(FtpDialogue::Outcome([&] { d.ftp->Nlist(); }), "ok");
    EXPECT_EQ(items, (std::vector<std::string>{"abcdefgh", "ijklmnop", "qrstuvwx"}));
    EXPECT_EQ(d.ftp->BytesTotal(), 30);
    EXPECT_TRUE(d.SawStatus("Reçu 30 Octets"));
    ASSERT_TRUE(d.peer.Wait(5000));
    EXPECT_TRUE(d.peer.Ok()) << d.peer.FailureText();
}

TEST(FtpListing, SilentDataConnectionEndsAfterTimeOut) {
    FtpDialogue d;
    Login(d);
    d.peer.ExpectPort().Expect("LIST").Reply("150 Here").DataConnect().DataSend("first\r\n").Stall(3000);
    d.peer.Start();
    d.ftp->Connect();
    d.ftp->SetTimeOut(300);
    std::vector<std::string> items;
    d.ftp->OnListItem = [&](const std::string& line) { items.push_back(line); };
    EXPECT_EQ(FtpDialogue::Outcome([&] { d.ftp->List(); }), "Transfert abandonné");
    EXPECT_EQ(items, std::vector<std::string>{"first"});
    d.peer.Stop();
}

TEST(FtpListing, GarbageAndOverlongLinesOnTheDataConnection) {
    FtpDialogue d;
    Login(d);
    std::string garbage;
    for (int i = 0; i < 2000; ++i) garbage += static_cast<char>(i % 256);  // NULs, CRs and LFs among them
    d.peer.ExpectPort().Expect("LIST").Reply("150 Here").DataConnect().DataSend(garbage + "\n");
    d.peer.DataSend(std::string(70000, 'z')).Stall(3000);
    d.peer.Start();
    d.ftp->Connect();
    d.ftp->SetParseList(true);
    d.ftp->SetVendor(NMFtp::vendorUnix);  // no SYST: parse as a Unix listing
    std::size_t bytes = 0;
    d.ftp->OnListItem = [&](const std::string& line) { bytes += line.size(); };
    const std::string outcome = FtpDialogue::Outcome([&] { d.ftp->List(); });
    EXPECT_NE(outcome.find("Ligne trop longue"), std::string::npos) << outcome.substr(0, 100);
    EXPECT_GT(bytes, 1500u) << "the garbage lines reached the handler";
    d.peer.Stop();
}

namespace {

// Sends the bytes on the data connection in pieces of `piece` bytes, `gapMs` apart (0: all at once).
void DataSendInPieces(ScriptedPeer& p, const std::string& bytes, std::size_t piece, int gapMs) {
    if (piece == 0) {
        p.DataSend(bytes);
        return;
    }
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (at > 0) p.Stall(gapMs);
        p.DataSend(bytes.substr(at, piece));
    }
}

}  // namespace

// However the listing's bytes are cut on their way, the same items come out in the same order: CR LF or LF,
// a CR alone inside a line, a NUL in a name, a one-character line, and a last line without its line end
// (a listing drops it; a name listing hands out one empty item for it).
TEST(FtpListing, ItemsDoNotDependOnHowTheBytesArrive) {
    const std::string nul("n\0ul.txt", 8);
    const std::string bytes = "-rw-r--r-- 1 u g 12 Dec 11 07:00 a.txt\r\n"
                              "drwxr-xr-x 2 u g 4096 Dec 11 07:01 quil\n"
                              "-rw-r--r-- 1 u g 0 Dec 11 07:02 " + nul + "\r\n"
                              "x\ry\n"
                              "\r\n"
                              "-rw-r--r-- 1 u g 5 Dec 11 07:03 sans-fin";
    const std::vector<std::string> lines = {"-rw-r--r-- 1 u g 12 Dec 11 07:00 a.txt",
                                            "drwxr-xr-x 2 u g 4096 Dec 11 07:01 quil",
                                            "-rw-r--r-- 1 u g 0 Dec 11 07:02 " + nul, "x\ry", "\r\n"};
    struct Case {
        const char* label;
        std::size_t piece;
        int gapMs;
    } cases[] = {{"all at once", 0, 0}, {"pieces of 7 bytes", 7, 2}, {"one byte at a time", 1, 1}};
    for (const auto& c : cases) {
        for (const bool nameList : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (nameList ? ", Nlist" : ", List"));
            FtpDialogue d;
            Login(d);
            d.peer.ExpectPort().Expect(nameList ? "NLST" : "LIST").Reply("150 Here").DataConnect();
            DataSendInPieces(d.peer, bytes, c.piece, c.gapMs);
            d.peer.DataClose().Reply("226 Transfer complete");
            d.peer.Start();
            d.ftp->Connect();
            d.ftp->SetParseList(true);
            d.ftp->SetVendor(NMFtp::vendorUnix);
            std::vector<std::string> items;
            d.ftp->OnListItem = [&](const std::string& line) { items.push_back(line); };
            ASSERT_EQ(FtpDialogue::Outcome([&] { nameList ? d.ftp->Nlist() : d.ftp->List(); }), "ok");
            std::vector<std::string> expected = lines;
            if (nameList) {
                expected.push_back("");
                // Every byte of the complete lines counts; the unfinished one does not.
                EXPECT_EQ(d.ftp->BytesTotal(), static_cast<std::int64_t>(bytes.rfind('\n') + 1));
            } else {
                const auto& names = d.ftp->ListParser()->NameList();
                ASSERT_EQ(names.Count(), 3);
                EXPECT_EQ(names[0], "a.txt");
                EXPECT_EQ(names[1], "quil");
                EXPECT_EQ(names[2], nul);
            }
            EXPECT_EQ(items, expected);
            ASSERT_TRUE(d.peer.Wait(5000));
            EXPECT_TRUE(d.peer.Ok()) << d.peer.FailureText();
        }
    }
}

// The time-out measures a stall: a line whose bytes trickle in, each well within TimeOut of the last, is
// read whole even though it takes longer than TimeOut in all. A line left unfinished by a server that then
// says nothing fails as a line read does, after the lines before it were handed out.
TEST(FtpListing, TimeOutCountsFromTheLastByte) {
    {
        FtpDialogue d;
        Login(d);
        d.peer.ExpectPort().Expect("LIST").Reply("150 Here").DataConnect();
        const std::string slow = "-rw-r--r-- 1 u g 12 Dec 11 07:00 lent.txt\r\n";
        DataSendInPieces(d.peer, slow, 1, 25);  // about 1 s in all
        d.peer.DataClose().Reply("226 Transfer complete");
        d.peer.Start();
        d.ftp->Connect();
        d.ftp->SetTimeOut(500);
        std::vector<std::string> items;
        d.ftp->OnListItem = [&](const std::string& line) { items.push_back(line); };
        ASSERT_EQ(FtpDialogue::Outcome([&] { d.ftp->List(); }), "ok");
        EXPECT_EQ(items, std::vector<std::string>{slow.substr(0, slow.size() - 2)});
        ASSERT_TRUE(d.peer.Wait(5000));
        EXPECT_TRUE(d.peer.Ok()) << d.peer.FailureText();
    }
    {
        FtpDialogue d;
        Login(d);
        d.peer.ExpectPort().Expect("LIST").Reply("150 Here").DataConnect().DataSend("first\r\nunfini").Stall(3000);
        d.peer.Start();
        d.ftp->Connect();
        d.ftp->SetTimeOut(300);
        std::vector<std::string> items;
        d.ftp->OnListItem = [&](const std::string& line) { items.push_back(line); };
        EXPECT_EQ(FtpDialogue::Outcome([&] { d.ftp->List(); }), "ReadLn de Socket abandonnée");
        EXPECT_EQ(items, std::vector<std::string>{"first"});
        d.peer.Stop();
    }
}

// A cancel ends a listing whose server stopped in the middle of a line, without waiting for the time-out;
// the server is told with ABOR.
TEST(FtpListing, CancelEndsTheWaitForTheRestOfALine) {
    FtpDialogue d;
    Login(d);
    d.peer.ExpectPort().Expect("LIST").Reply("150 Here").DataConnect().DataSend("first\r\nunfini");
    d.peer.Expect("ABOR").Reply("226 Abort successful");
    d.peer.Start();
    d.ftp->Connect();
    d.ftp->SetTimeOut(30000);
    Psock::TThreadTimer canceller(nullptr);
    canceller.SetEnabled(false);
    canceller.SetInterval(200);
    canceller.SetOnTimer([&](vcl::TObject*) {
        canceller.SetEnabled(false);
        d.ftp->Cancel();
    });
    std::vector<std::string> items;
    d.ftp->OnListItem = [&](const std::string& line) {
        items.push_back(line);
        canceller.SetEnabled(true);
    };
    EXPECT_EQ(FtpDialogue::Outcome([&] { d.ftp->List(); }), "Transfert abandonné");
    EXPECT_EQ(items, std::vector<std::string>{"first"});
    ASSERT_TRUE(d.peer.Wait(5000));
    EXPECT_TRUE(d.peer.Ok()) << d.peer.FailureText();
}
