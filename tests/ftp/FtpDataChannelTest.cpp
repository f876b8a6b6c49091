// Uploads and downloads against a scripted server: the data connection in both modes, the replies that
// refuse or fail a transfer, the completion reply, local file errors, time-outs and cancels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ftp/FtpTestUtil.h"
#include "platform/vcl/Forms.h"

namespace fs = std::filesystem;
using ftptest::Content;
using ftptest::Dialogue;
using ftptest::FtpDialogue;
using ftptest::kUser;
using ftptest::Login;
using ftptest::Outcome;
using ftptest::OutcomeOf;
using ftptest::ReadFile;
using NMFtp::FTPException;
using NMFtp::TCmdType;
using NMFtp::TNMFTP;

namespace {

// Starts the script, logs in and forgets the login's events.
void Begin(FtpDialogue& d) {
    // The peer starts only here, after the test has queued every expectation, so the whole script
    // (login included) is in place before the client sends its first command.
    d.peer.Start();
    d.ftp->Connect();
    // Clearing after the login leaves only the transfer's own events, so the tests can compare
    // against short lists such as {"success 9"}.
    d.events.clear();
}

// ASSERT_TRUE in a helper returns from Finish only, so a script that is still running after 5000
// ms skips the Ok check, but the calling test carries on.
void Finish(FtpDialogue& d) {
    ASSERT_TRUE(d.peer.Wait(5000));
    EXPECT_TRUE(d.peer.Ok()) << d.peer.FailureText();
}

// OnFailure that records its calls and answers with `handle`.
void RecordFailures(FtpDialogue& d, bool handle) {
    // The handler captures d by reference, so d must outlive it; the tests set OnFailure back to
    // nullptr before later commands. Each call adds "failure " plus the numeric command type, e.g.
    // "failure 10" for UploadAppend. Handled set to true lets the transfer end without an
    // exception, as the "550, handled" case shows.
    d.ftp->OnFailure = [&d, handle](bool& handled, TCmdType t) {
        d.events.push_back("failure " + std::to_string(t));
        handled = handle;
    };
}

// Only the first word of each event: "success 9" -> "success".
std::vector<std::string> Kinds(const std::vector<std::string>& events) {
    std::vector<std::string> kinds;
    // When an event has no space, find gives npos and substr keeps the whole text, so "disconnect"
    // stays "disconnect".
    for (const auto& e : events) kinds.push_back(e.substr(0, e.find(' ')));
    return kinds;
}

// Lets the component's messages through until the flag is set, for at most two seconds.
bool PumpUntil(const std::atomic<bool>& flag) {
    // 200 rounds of ProcessMessagesWaiting(10) set the two-second bound. The flag is read again
    // after the loop, so a flag set during the last round still counts as success.
    for (int i = 0; i < 200 && !flag; ++i) vcl::Application->ProcessMessagesWaiting(10);
    return flag;
}

// The server's side of a transfer in either mode: the set-up step (PASV or PORT), and the step that opens
// the data connection once the transfer command has been answered.
void ExpectSetUp(FtpDialogue& d, bool passive) {
    // Only the set-up command is scripted here; the transfer command and its reply are queued by
    // the caller between ExpectSetUp and OpenData.
    if (passive)
        d.peer.ExpectPasv();
    else
        d.peer.ExpectPort();
}
// Passive: the peer accepts the client's connection on the port it announced. Active: the peer
// connects to the address the client sent in PORT.
void OpenData(FtpDialogue& d, bool passive) {
    if (passive)
        d.peer.DataAccept();
    else
        d.peer.DataConnect();
}

// Each test gets its own temporary folder, so files such as copy.bin from one test can never
// satisfy another test's checks.
class FtpDataChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The name joins the process id and the test name, e.g. pid 4242 gives
        // "ftp-data-4242-TransfersMoveTheWholeFileInBothModes" under the system temp folder.
        dir_ = fs::temp_directory_path() / ("ftp-data-" + std::to_string(::getpid()) + "-" + info->name());
        // Removing first clears leftovers from an earlier run that stopped before TearDown.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // The stream is binary, so LF bytes are written exactly as given; the ASCII tests rely on the
    // local file holding LF and not CR LF. The temporary stream is closed at the end of its
    // statement, so the file is complete before its path is returned.
    std::string MakeFile(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return Path(name);
    }

    fs::path dir_;
};

}  // namespace

// Two address families times two modes times two directions give eight transfers, each with a
// fresh Dialogue and a fresh script.
TEST_F(FtpDataChannel, TransfersMoveTheWholeFileInBothModes) {
    using Family = testsupport::ScriptedPeer::Family;
    const std::string bytes = Content(150000);
    const std::string local = MakeFile("source.bin", bytes);
    for (const Family family : {Family::kIPv4, Family::kIPv6}) {
        const bool v6 = family == Family::kIPv6;
        for (const bool passive : {true, false}) {
            for (const bool upload : {true, false}) {
                SCOPED_TRACE(std::string(v6 ? "IPv6 " : "IPv4 ") + (passive ? "passive " : "active ") +
                             (upload ? "upload" : "download"));
                // The family chooses the peer's address family, and the branches below then expect
                // EPSV or EPRT for IPv6 and PASV or PORT for IPv4.
                Dialogue d(family);
                Login(d);
                // The address in the reply is not used: the data connection goes to the control
                // connection's host.
                if (passive && v6)
                    d.peer.ExpectEpsv();
                else if (passive)
                    d.peer.Expect("PASV").ReplyPasv("227 Entering Passive Mode (10,0,0,7,{p1,p2})");
                else if (v6)
                    d.peer.ExpectEprt();
                else
                    d.peer.ExpectPort();
                if (upload) {
                    d.peer.Expect("STOR f.bin").Reply("150 Ok to send data.");
                    // The data connection is scripted only after the 150 reply, matching the order
                    // in which the client opens it.
                    OpenData(d, passive);
                    // DataReceiveAll reads until the client closes the data connection; only then
                    // does the 226 follow.
                    d.peer.DataReceiveAll(5000).Reply("226 Transfer complete.");
                } else {
                    d.peer.Expect("RETR f.bin").Reply("150 Opening data connection for f.bin (150000 bytes).");
                    OpenData(d, passive);
                    // Closing the data connection marks the end of the download before the
                    // completion reply.
                    d.peer.DataSend(bytes).DataClose().Reply("226 Transfer complete.");
                }
                Begin(d);
                d.ftp->SetPassive(passive);
                const std::string copy = Path("copy.bin");
                // copy.bin is shared by all eight rounds in the same folder, so it is removed
                // first; otherwise a download that wrote nothing could still pass against the
                // previous round's file.
                fs::remove(copy);
                // OutcomeOf turns a thrown exception into its type and message; {"ok", ""} means
                // nothing was thrown.
                EXPECT_EQ(OutcomeOf([&] {
                              upload ? d.ftp->Upload(local, "f.bin") : d.ftp->Download("f.bin", copy);
                          }),
                          (Outcome{"ok", ""}));
                Finish(d);
                if (upload) {
                    // The upload's event must be exactly "success 9", while for the download only
                    // the kind is checked.
                    EXPECT_EQ(d.events, std::vector<std::string>{"success 9"});
                    EXPECT_TRUE(d.peer.DataBytes() == bytes) << d.peer.DataBytes().size() << " bytes received";
                } else {
                    EXPECT_EQ(Kinds(d.events), std::vector<std::string>{"success"});
                    EXPECT_TRUE(ReadFile(copy) == bytes) << fs::file_size(copy) << " bytes written";
                }
                // The download's total matches the "(150000 bytes)" in its 150 reply. The upload's
                // 150 reply has no word bytes, which GetBytesTotal reads as 0, so the upload's
                // 150000 does not come from that reply.
                EXPECT_EQ(d.ftp->BytesTotal(), 150000);
                EXPECT_EQ(d.ftp->GetBytesSent(), 0) << "the data socket is gone";
                if (!passive) {
                    // "PORT 127,0,0,1,p1,p2" or "EPRT |2|::1|port|": the control connection's local
                    // address, then the listening port.
                    const auto port = d.peer.ActiveAddress().port;
                    const std::string want =
                        v6 ? "EPRT |2|::1|" + std::to_string(port) + "|"
                           : "PORT 127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256);
                    EXPECT_EQ(d.peer.Received().at(1), want);
                }
            }
        }
    }
}

// The extended set-up's replies (RFC 2428): an IPv6 session's EPSV and EPRT, and an IPv4 session's one
// EPSV after a PASV that the server does not know. A reply that names no usable port ends the transfer
// before its command; a refusal is reported.
TEST_F(FtpDataChannel, ExtendedSetUpRepliesAreJudgedStrictly) {
    using Family = testsupport::ScriptedPeer::Family;
    // One row per reply: the session's family, the mode, an optional PASV reply before the
    // extended command, and the expected Download outcome.
    struct Case {
        const char* name;
        Family family;
        bool passive;
        const char* pasv;   // the IPv4 session's PASV reply; null when no PASV is sent
        const char* reply;  // to EPSV ({p}: the data listener's port) or EPRT
        Outcome want;       // of a Download, OnFailure not set
    } cases[] = {
        {"IPv6 EPSV other delimiter", Family::kIPv6, true, nullptr, "229 ok (!!!{p}!)", {"ok", ""}},
        {"IPv6 EPSV port 0", Family::kIPv6, true, nullptr, "229 ok (|||0|)", {"EConvertError", ""}},
        {"IPv6 EPSV port 65536", Family::kIPv6, true, nullptr, "229 ok (|||65536|)", {"EConvertError", ""}},
        {"IPv6 EPSV no port", Family::kIPv6, true, nullptr, "229 Entering Extended Passive Mode",
         {"EConvertError", ""}},
        {"IPv6 EPSV with an address", Family::kIPv6, true, nullptr, "229 ok (|2|::1|{p}|)",
         {"EConvertError", ""}},
        {"IPv6 EPSV refused", Family::kIPv6, true, nullptr, "425 Cannot open passive connection",
         {"FTPException", "425 Cannot open passive connection\r\n"}},
        {"IPv6 EPRT refused", Family::kIPv6, false, nullptr, "522 Network protocol not supported, use (1)",
         {"FTPException", "522 Network protocol not supported, use (1)\r\n"}},
        {"IPv4 PASV unknown, EPSV", Family::kIPv4, true, "502 PASV not implemented",
         "229 Entering Extended Passive Mode (|||{p}|)", {"ok", ""}},
        {"IPv4 PASV refused, no EPSV", Family::kIPv4, true, "530 Not logged in", nullptr,
         {"FTPException", "530 Not logged in\r\n"}},
    };
    // 5000 bytes are enough to check that a working set-up really carried the file.
    const std::string bytes = Content(5000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialogue d(c.family);
        Login(d);
        // Only the IPv4 rows have a PASV reply. After a 502 the client sends one EPSV; after a 530
        // no EPSV is scripted, and the next expected command is NOOP.
        if (c.pasv) d.peer.Expect("PASV").Reply(c.pasv);
        // A failing row scripts no RETR, so the next thing the peer expects is NOOP; a RETR sent
        // by mistake would not match the script, and Finish's Ok check would catch it.
        const bool works = c.want.type == "ok";
        // The "PASV refused, no EPSV" row has a passive mode but no reply, so no EPSV is queued
        // for it.
        if (c.passive && c.reply) {
            // A refusal needs no listener; every other reply gets one, so that a wrong port is the
            // client's own misreading.
            if (c.reply[0] == '2')
                d.peer.ExpectEpsv(c.reply);
            else
                d.peer.Expect("EPSV").Reply(c.reply);
        }
        // In active mode the same reply field answers EPRT; the one active row expects the 522
        // refusal to reach the caller as an FTPException.
        if (!c.passive) d.peer.ExpectEprt(c.reply);
        if (works)
            d.peer.Expect("RETR f.bin").Reply("150 Here it comes").DataAccept().DataSend(bytes).DataClose().Reply(
                "226 Done");
        d.peer.Expect("NOOP").Reply("200 OK");
        Begin(d);
        d.ftp->SetPassive(c.passive);
        Outcome got = OutcomeOf([&] { d.ftp->Download("f.bin", Path("copy.bin")); });
        // Only the exception type of a conversion error is compared, so its message is emptied to
        // match the table's "".
        if (c.want.type == "EConvertError") got.message.clear();
        EXPECT_EQ(got, c.want);
        if (works) {
            EXPECT_TRUE(ReadFile(Path("copy.bin")) == bytes);
        }
        // The session goes on: no transfer command was sent after a bad reply.
        EXPECT_EQ(OutcomeOf([&] { d.ftp->DoCommand("NOOP"); }), (Outcome{"ok", ""}));
        Finish(d);
    }
}

// Each reply to the set-up step must stop the transfer before STOR, APPE or RETR is sent. Only
// some of these replies are reported through OnFailure; the others end as conversion errors.
TEST_F(FtpDataChannel, UnusableSetUpRepliesEndTheTransferBeforeItsCommand) {
    struct Case {
        bool passive;
        const char* reply;  // to PASV or PORT; {p1,p2} is the data listener's port
        const char* epsv;   // the reply to the EPSV tried once after a PASV the server does not know
        Outcome want;       // of a Download with no OnFailure
        bool reported;      // a failure report, rather than a conversion error
    } cases[] = {
        {true, "227 =127,0,0,1,{p1,p2}", nullptr, {"EConvertError", ""}, false},
        {true, "425 Cannot open data connection", nullptr, {"EConvertError", ""}, false},
        {true, "530 Not logged in", nullptr, {"FTPException", "530 Not logged in\r\n"}, true},
        {true, "500 PASV not understood", "500 EPSV not understood",
         {"FTPException", "500 EPSV not understood\r\n"}, true},
        {true, "502 Command not implemented", "229 Extended Passive Mode (|||0|)", {"EConvertError", ""}, false},
        {false, "500 Illegal PORT command", nullptr, {"FTPException", "500 Illegal PORT command\r\n"}, true},
    };
    const std::string local = MakeFile("source.bin", Content(100));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Dialogue d;
        Login(d);
        // Twice: once for a Download without OnFailure, once for an UploadAppend with one. No transfer
        // command may follow; the next command is the NOOP.
        for (int i = 0; i < 2; ++i) {
            if (c.passive)
                d.peer.Expect("PASV").ReplyPasv(c.reply);
            if (c.epsv) d.peer.Expect("EPSV").Reply(c.epsv);
            if (!c.passive)
                d.peer.ExpectPort(c.reply);
            d.peer.Expect("NOOP").Reply("200 OK");
        }
        Begin(d);
        d.ftp->SetPassive(c.passive);

        // The first attempt has no OnFailure, so no events may appear, whatever the reply.
        Outcome got = OutcomeOf([&] { d.ftp->Download("f", Path("copy")); });
        if (c.want.type == "EConvertError") got.message.clear();  // the conversion's own wording
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(d.events, std::vector<std::string>{});
        EXPECT_EQ(OutcomeOf([&] { d.ftp->DoCommand("NOOP"); }), (Outcome{"ok", ""}));

        // The recording handler leaves failures unhandled, so the exception still escapes and the
        // events show whether the failure was reported.
        RecordFailures(d, false);
        d.events.clear();
        got = OutcomeOf([&] { d.ftp->UploadAppend(local, "f"); });
        if (c.want.type == "EConvertError") got.message.clear();
        EXPECT_EQ(got, c.want);
        if (c.reported) {
            // Reported as a failure only, never as an unsupported function.
            EXPECT_EQ(d.events, std::vector<std::string>{"failure 10"});
        } else {
            EXPECT_EQ(d.events, std::vector<std::string>{});
        }
        // The NOOP then runs with no handler, as it did after the first attempt.
        d.ftp->OnFailure = nullptr;
        EXPECT_EQ(OutcomeOf([&] { d.ftp->DoCommand("NOOP"); }), (Outcome{"ok", ""}));
        Finish(d);
        // No data connection was opened in either attempt, so no bytes were counted.
        EXPECT_EQ(d.ftp->GetBytesSent(), 0);
    }
}

// The table pairs a reply to STOR or APPE with the kind of OnFailure. An unhandled Upload refusal
// records "failure 9" twice, an APPE refusal records "failure 10" once, and a 502 to APPE first
// records "unsupported 10".
TEST_F(FtpDataChannel, RefusedTransferCommandIsReportedOnceByAppendTwiceByUpload) {
    enum class Handler { None, LeavesUnhandled, Handles };
    struct Case {
        const char* name;
        bool append;
        const char* reply;
        Handler handler;
        Outcome want;
        std::vector<std::string> wantEvents;
    } cases[] = {
        {"550, no handler",
         false,
         "550 Permission denied",
         Handler::None,
         {"FTPException", "550 Permission denied\r\n"},
         {}},
        // The failure report, then Upload's catch-all.
        {"550, unhandled",
         false,
         "550 Permission denied",
         Handler::LeavesUnhandled,
         {"FTPException", "550 Permission denied\r\n"},
         {"failure 9", "failure 9"}},
        {"550, handled", false, "550 Permission denied", Handler::Handles, {"ok", ""}, {"failure 9"}},
        {"350 to a plain STOR",
         false,
         "350 Restarting",
         Handler::None,
         {"FTPException", "350 Restarting\r\n"},
         {}},
        {"502 to APPE",
         true,
         "502 Not implemented",
         Handler::Handles,
         {"ok", ""},
         {"unsupported 10", "failure 10"}},
        {"550 to APPE, unhandled",
         true,
         "550 No",
         Handler::LeavesUnhandled,
         {"FTPException", "550 No\r\n"},
         {"failure 10"}},
    };
    const std::string local = MakeFile("source.bin", Content(100));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialogue d;
        Login(d);
        // No data step is scripted: each reply here refuses the transfer, so the client must not
        // open a data connection.
        d.peer.ExpectPasv().Expect(std::string(c.append ? "APPE" : "STOR") + " f").Reply(c.reply);
        d.peer.Expect("NOOP").Reply("200 OK");
        Begin(d);
        d.ftp->SetPassive(true);
        // With Handler::None, OnFailure is not set by this test, and the expected event lists for
        // those rows are empty.
        if (c.handler != Handler::None) RecordFailures(d, c.handler == Handler::Handles);
        EXPECT_EQ(OutcomeOf([&] { c.append ? d.ftp->UploadAppend(local, "f") : d.ftp->Upload(local, "f"); }),
                  c.want);
        EXPECT_EQ(d.events, c.wantEvents);
        d.ftp->OnFailure = nullptr;
        EXPECT_EQ(OutcomeOf([&] { d.ftp->DoCommand("NOOP"); }), (Outcome{"ok", ""}));
        Finish(d);
    }
}

// In active mode the peer answers 150 but never connects, so the client would keep waiting on its
// listener; Abort must end that wait and leave the session usable.
TEST_F(FtpDataChannel, AbortEndsTheWaitForAServerThatNeverConnects) {
    const std::string local = MakeFile("source.bin", Content(100));
    Dialogue d;
    Login(d);
    d.peer.ExpectPort().Expect("STOR f").Reply("150 Ok to send data.");
    d.peer.Expect("NOOP").Reply("200 OK");
    Begin(d);
    // The timer turns itself off before calling Abort, so Abort runs once even if the wait
    // outlasts another interval.
    Psock::TThreadTimer aborter(nullptr);
    aborter.SetInterval(200);
    aborter.SetOnTimer([&](vcl::TObject*) {
        aborter.SetEnabled(false);
        d.ftp->Abort();
    });
    // The session stays in its starting mode, which the scripted PORT shows to be active, and the
    // cancelled accept surfaces as an ESockError with the component's own message.
    EXPECT_EQ(OutcomeOf([&] { d.ftp->Upload(local, "f"); }), (Outcome{"ESockError", "Acceptation annulée"}));
    // An aborted wait raises the exception but records no failure or success event.
    EXPECT_EQ(d.events, std::vector<std::string>{});
    EXPECT_EQ(OutcomeOf([&] { d.ftp->DoCommand("NOOP"); }), (Outcome{"ok", ""}));
    Finish(d);
}

// STOU is always active, and waits for its completion reply like every upload: a late "226" is the
// success, a close or a 4xx/5xx instead is a failure.
TEST_F(FtpDataChannel, UploadUniqueIsActiveAndWaitsForItsCompletion) {
    const std::string bytes = Content(20000);
    const std::string local = MakeFile("source.bin", bytes);
    // Each row appends what the peer does after receiving all the data: a reply, a delayed reply,
    // a close, or a refusal.
    struct Case {
        const char* name;
        std::function<void(testsupport::ScriptedPeer&)> completion;
        Outcome outcome;
        std::vector<std::string> events;
    } cases[] = {
        {"completion already waiting",
         [](auto& p) { p.Send("226 Transfer complete\r\n"); },
         {"ok", ""},
         {"success 9"}},
        {"completion comes later",
         [](auto& p) { p.Stall(300).Reply("226 Transfer complete"); },
         {"ok", ""},
         {"success 9"}},
        {"server closes instead",
         [](auto& p) { p.Close(); },
         {"ESockError", "Connexion fermée par le serveur"},
         {"disconnect"}},
        {"quota full",
         [](auto& p) { p.Reply("552 Exceeded storage allocation."); },
         {"FTPException", "552 Exceeded storage allocation.\r\n"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dialogue d;
        Login(d);
        // Active even though the component is passive.
        d.peer.ExpectPort().Expect("STOU").Reply("150 FILE: u1").DataConnect().DataReceiveAll(5000);
        c.completion(d.peer);
        Begin(d);
        d.ftp->SetPassive(true);
        EXPECT_EQ(OutcomeOf([&] { d.ftp->UploadUnique(local); }), c.outcome);
        EXPECT_EQ(d.events, c.events);
        Finish(d);
        // All rows, the failing ones included, receive the whole file, because every completion
        // step follows DataReceiveAll.
        EXPECT_TRUE(d.peer.DataBytes() == bytes) << d.peer.DataBytes().size() << " bytes received";
    }
}

TEST_F(FtpDataChannel, UploadRestoreSendsTheTailFromThePosition) {
    const std::string bytes = Content(10000);
    const std::string local = MakeFile("whole.bin", bytes);
    for (const char* storReply : {"150 Ok to send data.", "350 Go on"}) {
        SCOPED_TRACE(storReply);
        Dialogue d;
        Login(d);
        // REST must come after PASV and before STOR; the offset 4096 is the one passed to
        // UploadRestore.
        d.peer.ExpectPasv().Expect("REST 4096").Reply("350 Restart position accepted (4096).");
        // Both a 150 and a 350 reply to STOR let the data flow, which is why the loop tries both.
        d.peer.Expect("STOR part.bin").Reply(storReply).DataAccept().DataReceiveAll(5000);
        d.peer.Reply("226 Transfer complete.");
        Begin(d);
        d.ftp->SetPassive(true);
        EXPECT_EQ(OutcomeOf([&] { d.ftp->UploadRestore(local, "part.bin", 4096); }), (Outcome{"ok", ""}));
        Finish(d);
        EXPECT_EQ(d.events, std::vector<std::string>{"success 9"});
        // 10000 - 4096 = 5904 bytes: only the tail from the restart position is sent.
        EXPECT_EQ(d.peer.DataBytes().size(), 5904u);
        EXPECT_TRUE(d.peer.DataBytes() == bytes.substr(4096));
        // The total is the whole file's 10000 bytes, not the 5904 sent.
        EXPECT_EQ(d.ftp->BytesTotal(), 10000);
    }
}

// After "TYPE A" the data connection carries CR LF and files here keep LF: uploads and downloads convert,
// the counts are those of the wire. A CR alone, a LF that has its CR already and a missing final line end
// pass as they are; a CR LF split across two pieces of 64 KiB is one line end.
TEST_F(FtpDataChannel, AsciiTypeConvertsLineEndsBothWays) {
    std::string longLocal, longWire;
    // Line lengths cycle from 0 to 96 x's until the local text reaches 200000 bytes; the wire text
    // has one CR more per line, e.g. i = 0 gives "\n" locally and "\r\n" on the wire.
    for (int i = 0; longLocal.size() < 200000; ++i) {
        const std::string line = std::string(static_cast<std::size_t>(i % 97), 'x');
        longLocal += line + "\n";
        longWire += line + "\r\n";
    }
    // 65535 y's plus the CR make 65536 bytes, exactly one 64 KiB piece, so the LF is the first
    // byte of the next piece.
    std::string splitWire(65535, 'y');  // its CR is the last byte of the first piece
    splitWire += "\r\nz\r\n";
    std::string splitLocal(65535, 'y');
    splitLocal += "\nz\n";
    struct Case {
        const char* name;
        std::string local;
        std::string wire;
        bool upload;  // false: the download that gives `local` from `wire`
    } cases[] = {
        {"upload lines", "a\nb\n", "a\r\nb\r\n", true},
        {"upload without a final line end", "a\nb", "a\r\nb", true},
        {"upload of a CR alone and a CR LF already there", "a\rb\r\nc\n", "a\rb\r\nc\r\n", true},
        {"upload of an empty file", "", "", true},
        {"upload of many pieces", longLocal, longWire, true},
        {"download lines", "a\nb\n", "a\r\nb\r\n", false},
        {"download without a final line end", "a\nb", "a\r\nb", false},
        {"download of a CR alone, also last", "a\rb\n\r", "a\rb\r\n\r", false},
        {"download of a CR LF split across pieces", splitLocal, splitWire, false},
        {"download of many pieces", longLocal, longWire, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dialogue d;
        Login(d);
        d.peer.Expect("TYPE A").Reply("200 Switching to ASCII mode.").ExpectPasv();
        if (c.upload) {
            d.peer.Expect("STOR t.txt").Reply("150 Ok").DataAccept().DataReceiveAll(5000).Reply("226 Done");
        } else {
            d.peer.Expect("RETR t.txt")
                .Reply("150 Opening ASCII mode data connection for t.txt (" + std::to_string(c.wire.size()) +
                       " bytes).");
            d.peer.DataAccept().DataSend(c.wire).DataClose().Reply("226 Done");
        }
        Begin(d);
        d.ftp->SetPassive(true);
        // -1 marks "not yet read". Only the first OnTransactionStop is recorded, and it is read
        // there because once a transfer is over the counts read 0.
        std::int64_t moved = -1;
        d.ftp->OnTransactionStop = [&](vcl::TObject*) {
            if (moved < 0) moved = c.upload ? d.ftp->GetBytesSent() : d.ftp->GetBytesRcvd();
        };
        // Mode(1) is what leads to the TYPE A the script expects before PASV.
        d.ftp->Mode(1);
        const std::string local = c.upload ? MakeFile("t.txt", c.local) : Path("t.txt");
        EXPECT_EQ(OutcomeOf([&] {
                      if (c.upload)
                          d.ftp->Upload(local, "t.txt");
                      else
                          d.ftp->Download("t.txt", local);
                  }),
                  (Outcome{"ok", ""}));
        Finish(d);
        // The count is that of the converted bytes, e.g. the "a\nb\n" upload counts 6 bytes, not
        // 4.
        EXPECT_EQ(moved, static_cast<std::int64_t>(c.wire.size())) << "the count of the bytes on the wire";
        EXPECT_EQ(d.ftp->BytesTotal(), static_cast<std::int64_t>(c.wire.size()));
        if (c.upload) {
            EXPECT_TRUE(d.peer.DataBytes() == c.wire) << d.peer.DataBytes().size() << " bytes on the wire";
        } else {
            EXPECT_TRUE(ReadFile(local) == c.local) << ReadFile(local).size() << " bytes in the file";
        }
    }
}

// A resumed ASCII upload restarts at an offset of the converted text, the one the server counted.
TEST_F(FtpDataChannel, AsciiUploadRestoreSkipsConvertedBytes) {
    Dialogue d;
    Login(d);
    // REST 3 counts bytes of the converted text: "a\nb\nc" becomes "a\r\nb\r\nc", and skipping 3
    // bytes drops "a\r\n".
    d.peer.Expect("TYPE A").Reply("200 ASCII").ExpectPasv().Expect("REST 3").Reply("350 Restarting at 3");
    d.peer.Expect("STOR t.txt").Reply("150 Ok").DataAccept().DataReceiveAll(5000).Reply("226 Done");
    Begin(d);
    d.ftp->SetPassive(true);
    d.ftp->Mode(1);
    EXPECT_EQ(OutcomeOf([&] { d.ftp->UploadRestore(MakeFile("t.txt", "a\nb\nc"), "t.txt", 3); }),
              (Outcome{"ok", ""}));
    Finish(d);
    // What remains of the 7 converted bytes after the first 3.
    EXPECT_EQ(d.peer.DataBytes(), "b\r\nc");
}

// The reply after the data decides the outcome: 226 is a success, and 426, 451 or 552 is a
// failure. A handler that handles the failure turns it into an ok outcome; without one, the reply
// is thrown as an FTPException.
TEST_F(FtpDataChannel, CompletionReplyDecidesSuccessOrFailure) {
    const std::string bytes = Content(3000);
    const std::string local = MakeFile("source.bin", bytes);
    struct Case {
        const char* completion;
        bool handled;  // by an OnFailure that records
        Outcome want;
        std::vector<std::string> wantKinds;
    } cases[] = {
        {"226 Transfer complete.", true, {"ok", ""}, {"success"}},
        {"426 Connection closed; transfer aborted.", true, {"ok", ""}, {"failure"}},
        {"451 Local error in processing.", true, {"ok", ""}, {"failure"}},
        {"552 Exceeded storage allocation.", true, {"ok", ""}, {"failure"}},
        {"426 Connection closed; transfer aborted.",
         false,
         {"FTPException", "426 Connection closed; transfer aborted.\r\n"},
         {}},
    };
    for (const auto& c : cases) {
        for (const bool upload : {true, false}) {
            SCOPED_TRACE(std::string(c.completion) + (upload ? " after an upload" : " after a download"));
            Dialogue d;
            Login(d);
            d.peer.ExpectPasv();
            if (upload)
                d.peer.Expect("STOR f").Reply("150 Ok").DataAccept().DataReceiveAll(5000);
            else
                d.peer.Expect("RETR f").Reply("150 Ok (3000 bytes)").DataAccept().DataSend(bytes).DataClose();
            // The completion reply is queued after the data step, so the client sees it only once
            // the data connection has ended.
            d.peer.Reply(c.completion);
            Begin(d);
            d.ftp->SetPassive(true);
            // The unhandled row leaves OnFailure unset, which is why its expected event list is
            // empty.
            if (c.handled) RecordFailures(d, true);
            EXPECT_EQ(
                OutcomeOf([&] { upload ? d.ftp->Upload(local, "f") : d.ftp->Download("f", Path("copy")); }),
                c.want);
            EXPECT_EQ(Kinds(d.events), c.wantKinds);
            // Both counts read 0 after either direction, because the data socket is gone once the
            // transfer ends.
            EXPECT_EQ(d.ftp->GetBytesSent(), 0) << "the data socket is gone";
            EXPECT_EQ(d.ftp->GetBytesRcvd(), 0) << "the data socket is gone";
            Finish(d);
        }
    }
}

// Each upload op names a file that does not exist and must fail before any command is sent. The
// NOOP between ops proves nothing else was sent; the final Upload proves the session still works.
TEST_F(FtpDataChannel, MissingLocalFileFailsBeforeAnyCommandIsSent) {
    const std::string missing = Path("no-such-file.bin");
    const std::string bytes = Content(500);
    const std::string present = MakeFile("present.bin", bytes);
    const std::vector<std::pair<const char*, std::function<void(TNMFTP&)>>> ops = {
        {"Upload", [&](TNMFTP& f) { f.Upload(missing, "f"); }},
        {"UploadAppend", [&](TNMFTP& f) { f.UploadAppend(missing, "f"); }},
        {"UploadUnique", [&](TNMFTP& f) { f.UploadUnique(missing); }},
        {"UploadRestore", [&](TNMFTP& f) { f.UploadRestore(missing, "f", 10); }},
    };
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        Dialogue d;
        Login(d);
        // One NOOP per op, and nothing in between, so a set-up or STOR sent by a failing op would
        // not match the script.
        for (std::size_t i = 0; i < ops.size(); ++i) d.peer.Expect("NOOP").Reply("200 OK");
        // Then a transfer that works.
        ExpectSetUp(d, passive);
        d.peer.Expect("STOR f").Reply("150 Ok");
        OpenData(d, passive);
        d.peer.DataReceiveAll(5000).Reply("226 Transfer complete.");
        Begin(d);
        d.ftp->SetPassive(passive);
        for (const auto& [name, op] : ops) {
            SCOPED_TRACE(name);
            // Only the type is compared, since the message includes the path.
            EXPECT_EQ(OutcomeOf([&] { op(*d.ftp); }).type, "EFOpenError");
            EXPECT_EQ(d.ftp->GetBytesSent(), 0);
            EXPECT_EQ(OutcomeOf([&] { d.ftp->DoCommand("NOOP"); }), (Outcome{"ok", ""}));
        }
        d.events.clear();
        EXPECT_EQ(OutcomeOf([&] { d.ftp->Upload(present, "f"); }), (Outcome{"ok", ""}));
        EXPECT_EQ(d.events, std::vector<std::string>{"success 9"});
        Finish(d);
        EXPECT_TRUE(d.peer.DataBytes() == bytes);
    }
}

TEST_F(FtpDataChannel, DataConnectionLostMidDownloadKeepsTheBytesAndIsNoSuccess) {
    const std::string bytes = Content(10000);
    // The data connection is closed cleanly or reset after 3000 of the announced 10000 bytes.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        Dialogue d;
        std::atomic<bool> completionSent{false};
        Login(d);
        d.peer.ExpectPasv().Expect("RETR f").Reply("150 Opening data connection for f (10000 bytes).");
        // The pause lets the client take the bytes in before the reset could throw them away.
        d.peer.DataAccept().DataSend(bytes.substr(0, 3000)).Stall(300);
        if (reset)
            d.peer.DataReset();
        else
            d.peer.DataClose();
        // The flag is set once the 426 has been sent, so the test can let that late reply reach
        // the client before sending NOOP.
        d.peer.Reply("426 Connection closed; transfer aborted.").Call([&] { completionSent = true; });
        d.peer.Expect("NOOP").Reply("200 OK");
        Begin(d);
        d.ftp->SetPassive(true);
        const std::string copy = Path("copy");
        const Outcome got = OutcomeOf([&] { d.ftp->Download("f", copy); });
        // Only "not ok" is required, since a close and a reset may surface as different
        // exceptions.
        EXPECT_NE(got.type, "ok");
        EXPECT_EQ(d.events, std::vector<std::string>{});
        // The 3000 bytes that arrived stay in the local file rather than being removed.
        EXPECT_TRUE(ReadFile(copy) == bytes.substr(0, 3000)) << ReadFile(copy).size() << " bytes written";
        ASSERT_TRUE(PumpUntil(completionSent));
        EXPECT_EQ(OutcomeOf([&] { d.ftp->DoCommand("NOOP"); }), (Outcome{"ok", ""}));
        Finish(d);
    }
}

TEST_F(FtpDataChannel, DownloadIntoAMissingFolderFailsAndTheSessionGoesOn) {
    Dialogue d;
    std::atomic<bool> completionSent{false};
    Login(d);
    d.peer.ExpectPasv().Expect("RETR f").Reply("150 Opening data connection for f (0 bytes).");
    // An empty file: the peer closes the data connection right after accepting it, then sends 226.
    d.peer.DataAccept().DataClose().Reply("226 Transfer complete.").Call([&] { completionSent = true; });
    d.peer.Expect("NOOP").Reply("200 OK");
    Begin(d);
    d.ftp->SetPassive(true);
    // The missing folder makes the local create fail with EFCreateError, while the server still
    // completes the transfer.
    EXPECT_EQ(OutcomeOf([&] { d.ftp->Download("f", Path("no-such-folder/f")); }).type, "EFCreateError");
    EXPECT_EQ(d.events, std::vector<std::string>{});
    // No bytes are counted, because nothing was received into a file.
    EXPECT_EQ(d.ftp->GetBytesRcvd(), 0);
    ASSERT_TRUE(PumpUntil(completionSent));
    EXPECT_EQ(OutcomeOf([&] { d.ftp->DoCommand("NOOP"); }), (Outcome{"ok", ""}));
    // The late 226 is reported as "success 14" only after the pump and the NOOP; before that, the
    // events were empty.
    EXPECT_EQ(d.events, std::vector<std::string>{"success 14"});
    Finish(d);
}

// GetBytesTotal is static and takes the last number before the word bytes, in any letter case. A
// comma splits numbers ("12,345 bytes" gives 345), a missing number before the word gives 0
// ("bytes 42"), and anything above INT64_MAX gives 0.
TEST(FtpDataChannelBytesTotal, LastNumberBeforeTheWordBytes) {
    struct Case {
        const char* text;
        std::int64_t want;
    } cases[] = {
        {"150 Opening data connection for a.zip (512 bytes).", 512},
        {"150 Opening data connection", 0},
        {"150 Data (12,345 bytes)", 345},
        {"150 Bytes follow", 150},
        {"7 bytes", 7},
        {"150 (3000000000 bytes)", 3000000000LL},
        {"150 (9223372036854775807 bytes)", INT64_MAX},
        {"150 (9223372036854775808 bytes)", 0},
        {"150 (1234567890123456789012345 bytes)", 0},
        {"150 size 10 BYTES", 10},
        {"bytes 42", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(TNMFTP::GetBytesTotal(c.text), c.want) << c.text;
}

// A transfer command whose reply comes later than TimeOut fails the transfer: no data moves, nothing is
// reported as a success, and the late reply is thrown away before the next command.
TEST_F(FtpDataChannel, TransferReplyLaterThanTheTimeOutFailsTheTransfer) {
    const std::string bytes = Content(150000);
    const std::string local = MakeFile("source.bin", bytes);
    for (const bool passive : {true, false}) {
        for (const bool upload : {true, false}) {
            SCOPED_TRACE(std::string(passive ? "passive " : "active ") + (upload ? "upload" : "download"));
            Dialogue d;
            std::atomic<bool> lateReplySent{false};
            Login(d);
            ExpectSetUp(d, passive);
            // The late 150 has to be thrown away before the NOOP's reply is read; otherwise the
            // NOOP would read "150 Ok" instead of "200 OK".
            d.peer.Expect(upload ? "STOR f" : "RETR f").Stall(800).Reply("150 Ok (150000 bytes)");
            d.peer.Call([&] { lateReplySent = true; });
            d.peer.Expect("NOOP").Reply("200 OK");
            Begin(d);
            d.ftp->SetPassive(passive);
            d.ftp->SetTimeOut(300);
            RecordFailures(d, false);
            const std::string copy = Path("copy");
            EXPECT_EQ(OutcomeOf([&] { upload ? d.ftp->Upload(local, "f") : d.ftp->Download("f", copy); }),
                      (Outcome{"EAbortError", "ReadLn de Socket abandonnée"}));
            // The time-out is reported once through the recording handler and is still thrown,
            // because that handler leaves it unhandled.
            EXPECT_EQ(Kinds(d.events), std::vector<std::string>{"failure"});
            if (!upload) {
                // The copy is never created, because the time-out comes before the download
                // begins.
                EXPECT_FALSE(fs::exists(copy)) << "the download never started";
            }
            ASSERT_TRUE(PumpUntil(lateReplySent));
            d.ftp->OnFailure = nullptr;
            EXPECT_EQ(OutcomeOf([&] { d.ftp->DoCommand("NOOP"); }), (Outcome{"ok", ""}));
            Finish(d);
            EXPECT_EQ(d.peer.DataBytes(), "");
        }
    }
}

// Cancel is called from OnTransactionStart, before any data moves. For an upload the client closes
// the data connection without sending; for a download it sends ABOR. Either way the exception
// comes only after that clean-up.
TEST_F(FtpDataChannel, CancelBeforeTheDataRaisesAfterTheCleanUp) {
    const std::string local = MakeFile("source.bin", Content(5000));
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        Dialogue d;
        std::atomic<bool> completionSent{false};
        Login(d);
        d.peer.ExpectPasv();
        if (upload) {
            // The client closes the data connection without sending; nothing tells the server to abort.
            d.peer.Expect("STOR f").Reply("150 Ok").DataAccept().DataReceiveAll(5000);
            d.peer.Reply("226 Transfer complete.");
        } else {
            d.peer.Expect("RETR f").Reply("150 Ok (5000 bytes)").DataAccept();
            // ABOR is expected only for the download; for the upload no ABOR is scripted, and the
            // server completes normally.
            d.peer.Expect("ABOR").Reply("226 ABOR command successful.");
        }
        d.peer.Call([&] { completionSent = true; });
        d.peer.Expect("NOOP").Reply("200 OK");
        Begin(d);
        d.ftp->SetPassive(true);
        int starts = 0;
        d.ftp->OnTransactionStart = [&](vcl::TObject*) {
            ++starts;
            d.ftp->Cancel();
        };
        const std::string copy = Path("copy");
        EXPECT_EQ(OutcomeOf([&] { upload ? d.ftp->Upload(local, "f") : d.ftp->Download("f", copy); }),
                  (Outcome{"EAbortError", "Transfert abandonné"}));
        // The start handler runs exactly once, so the cancel does not restart the transfer.
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(d.events, std::vector<std::string>{});
        EXPECT_EQ(d.ftp->GetBytesSent(), 0);
        // The handler is removed so the NOOP below cannot trigger another Cancel.
        d.ftp->OnTransactionStart = nullptr;
        ASSERT_TRUE(PumpUntil(completionSent));
        EXPECT_EQ(OutcomeOf([&] { d.ftp->DoCommand("NOOP"); }), (Outcome{"ok", ""}));
        Finish(d);
        // No data reached the peer in either direction.
        EXPECT_EQ(d.peer.DataBytes(), "");
    }
}
