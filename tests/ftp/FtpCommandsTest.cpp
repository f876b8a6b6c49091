// Single commands against scripted replies: the command sent, the report made, the result.
#include <gtest/gtest.h>

#include "ftp/FtpTestUtil.h"
#include "platform/vcl/Forms.h"

using ftptest::FtpDialogue;
using ftptest::kUser;
using ftptest::Login;
using NMFtp::TNMFTP;
using testsupport::ScriptedPeer;

// Each case logs in, connects, runs one operation and checks three things: the text Outcome gives
// back, the events raised, and that the peer received exactly the scripted exchange. A failure's
// text is the server's reply with a CRLF appended. The number after "success" or "unsupported"
// depends on the command word, not on the method called: DoCommand("CWD") reports 0, just as
// ChangeDir does, while "cwd x" in lower case reports 14.
TEST(FtpCommands, CommandsTheirReportsAndFailingCodes) {
    struct Case {
        const char* name;
        std::function<void(TNMFTP&)> op;
        const char* sent;  // nullptr: nothing is sent
        const char* reply;
        const char* want;
        // Lists only the events raised by the operation itself, because the loop clears everything
        // Login and Connect raised before the operation runs.
        std::vector<std::string> wantEvents;
    } cases[] = {
        {"ChangeDir",
         [](TNMFTP& f) { f.ChangeDir("memoire"); },
         "CWD memoire",
         "250 OK",
         "ok",
         {"success 0"}},
        {"ChangeDir empty", [](TNMFTP& f) { f.ChangeDir(""); }, "CWD ", "250 OK", "ok", {"success 0"}},
        {"MakeDirectory 502",
         [](TNMFTP& f) { f.MakeDirectory("d"); },
         "MKD d",
         "502 Not implemented",
         "502 Not implemented\r\n",
         {"unsupported 1"}},
        {"RemoveDir", [](TNMFTP& f) { f.RemoveDir("d"); }, "RMD d", "250 Gone", "ok", {"success 3"}},
        {"Delete 550",
         [](TNMFTP& f) { f.Delete("f"); },
         "DELE f",
         "550 No such file",
         "550 No such file\r\n",
         {}},
        {"399 succeeds", [](TNMFTP& f) { f.DoCommand("NOOP"); }, "NOOP", "399 odd", "ok", {"success 14"}},
        {"400 fails", [](TNMFTP& f) { f.DoCommand("NOOP"); }, "NOOP", "400 odd", "400 odd\r\n", {}},
        {"599 fails", [](TNMFTP& f) { f.DoCommand("NOOP"); }, "NOOP", "599 odd", "599 odd\r\n", {}},
        // A caller's own command takes 1xx to 3xx; 600 and above, or no code, is no success.
        {"DoCommand 150 succeeds",
         [](TNMFTP& f) { f.DoCommand("NOOP"); },
         "NOOP",
         "150 odd",
         "ok",
         {"success 14"}},
        {"DoCommand 600 fails", [](TNMFTP& f) { f.DoCommand("NOOP"); }, "NOOP", "600 odd", "600 odd\r\n", {}},
        {"DoCommand without a code fails",
         [](TNMFTP& f) { f.DoCommand("NOOP"); },
         "NOOP",
         "fine",
         "fine\r\n",
         {}},
        // The component's own single commands succeed only on a 2xx final reply.
        {"CWD 350 fails", [](TNMFTP& f) { f.ChangeDir("x"); }, "CWD x", "350 odd", "350 odd\r\n", {}},
        {"MKD 633 fails", [](TNMFTP& f) { f.MakeDirectory("x"); }, "MKD x", "633 odd", "633 odd\r\n", {}},
        {"RMD without a code fails", [](TNMFTP& f) { f.RemoveDir("x"); }, "RMD x", "gone", "gone\r\n", {}},
        {"DELE 1xx then 250 succeeds",
         [](TNMFTP& f) { f.Delete("x"); },
         "DELE x",
         "150 Working\r\n250 Deleted",
         "ok",
         {"success 2"}},
        {"DELE 1xx then 550 fails",
         [](TNMFTP& f) { f.Delete("x"); },
         "DELE x",
         "150 Working\r\n550 No",
         "550 No\r\n",
         {}},
        {"TYPE 399 fails", [](TNMFTP& f) { f.Mode(2); }, "TYPE I", "399 odd", "399 odd\r\n", {}},
        {"REIN 120 then 220 succeeds",
         [](TNMFTP& f) { f.Reinitialize(); },
         "REIN",
         "120 Soon\r\n220 Again",
         "ok",
         {"success 14"}},
        {"ALLO 300 fails", [](TNMFTP& f) { f.Allocate(1); }, "ALLO 1", "300 odd", "300 odd\r\n", {}},
        {"unknown command",
         [](TNMFTP& f) { f.DoCommand("XYZZY"); },
         "XYZZY",
         "500 Unknown command.",
         "500 Unknown command.\r\n",
         {"unsupported 14"}},
        {"lower-case word", [](TNMFTP& f) { f.DoCommand("cwd x"); }, "cwd x", "250 OK", "ok", {"success 14"}},
        {"CWD alone", [](TNMFTP& f) { f.DoCommand("CWD"); }, "CWD", "250 OK", "ok", {"success 0"}},
        {"PWD with a space",
         [](TNMFTP& f) { f.DoCommand("PWD "); },
         "PWD ",
         "257 \"/\"",
         "ok",
         {"success 14"}},
        {"Mode 1", [](TNMFTP& f) { f.Mode(1); }, "TYPE A", "200 OK", "ok", {"success 14"}},
        {"Mode 2", [](TNMFTP& f) { f.Mode(2); }, "TYPE I", "200 OK", "ok", {"success 14"}},
        {"Mode 3", [](TNMFTP& f) { f.Mode(3); }, "TYPE L 8", "200 OK", "ok", {"success 14"}},
        {"Mode 0", [](TNMFTP& f) { f.Mode(0); }, nullptr, nullptr, "ok", {}},
        {"Mode 4", [](TNMFTP& f) { f.Mode(4); }, nullptr, nullptr, "ok", {}},
        {"Reinitialize", [](TNMFTP& f) { f.Reinitialize(); }, "REIN", "220 Again", "ok", {"success 14"}},
        {"Allocate negative",
         [](TNMFTP& f) { f.Allocate(-12); },
         "ALLO -12",
         "202 Superfluous",
         "ok",
         {"success 14"}},
    };
    // A fresh FtpDialogue for every case, so no reply or event left over from one case can reach
    // the next.
    for (const auto& c : cases) {
        FtpDialogue d;
        Login(d);
        // A null sent field, as in Mode 0 and Mode 4, scripts nothing beyond the login. Those
        // cases expect "ok" with no event at all.
        if (c.sent) d.peer.Expect(c.sent).Reply(c.reply);
        d.peer.Start();
        d.ftp->Connect();
        // Clearing here makes the comparison below cover only the single operation, not the login
        // exchange.
        d.events.clear();
        EXPECT_EQ(FtpDialogue::Outcome([&] { c.op(*d.ftp); }), c.want) << c.name;
        EXPECT_EQ(d.events, c.wantEvents) << c.name;
        // ASSERT rather than EXPECT: if the peer does not finish within the wait, the loop stops
        // instead of running later cases against a stalled dialogue.
        ASSERT_TRUE(d.peer.Wait(5000)) << c.name;
        EXPECT_TRUE(d.peer.Ok()) << c.name << ": " << d.peer.FailureText();
        if (c.sent) {
            // Besides the reply, the command text itself must appear among the status reports.
            EXPECT_TRUE(d.SawStatus(c.sent)) << c.name << ": the command is reported";
        }
    }
}

// The folder of a "PWD" reply, as RFC 959 writes it: quoted, with doubled quotes inside; an old server's
// bare path; never a line end.
TEST(FtpCommands, GetCurrentDirReadsTheQuotedFolder) {
    struct Case {
        const char* reply;
        const char* want;  // the folder, or the failure's message
        // An empty events list marks a failure case. The loop below uses that to decide whether
        // want is a folder or an exception message.
        std::vector<std::string> events;
    } cases[] = {
        {"257 \"/memoire/quil\" is current directory", "/memoire/quil", {"success 15"}},
        {"257 \"/\"\"hello\"\"\"", "/\"hello\"", {"success 15"}},
        {"257 \"/a\"\"b\" doubled quote", "/a\"b", {"success 15"}},
        {"257 \"\"", "", {"success 15"}},
        {"257 /usr/dm is current", "/usr/dm", {"success 15"}},
        {"257 \"/only/one", "257 \"/only/one\r\n", {}},
        {"257 \"/a\rb\" created", "257 \"/a\rb\" created\r\n", {}},
        {"257 /a\rb is current", "257 /a\rb is current\r\n", {}},
        {"257 no quotes at all", "257 no quotes at all\r\n", {}},
        {"257", "257\r\n", {}},
        {"550 Not here", "550 Not here\r\n", {}},
        {"350 odd", "350 odd\r\n", {}},
    };
    // Worked example: the reply 257 "/""hello""" holds the quoted text /""hello"", and each
    // doubled quote collapses to one, giving /"hello". An unclosed quote, a CR inside the path, a
    // bare 257, or words that are not a path all fail with the reply text.
    for (const auto& c : cases) {
        FtpDialogue d;
        Login(d);
        d.peer.Expect("PWD").Reply(c.reply);
        d.peer.Start();
        d.ftp->Connect();
        d.events.clear();
        // A marker value, so a failure that leaves dir unassigned stays distinguishable from an
        // empty folder, as in the 257 "" case.
        std::string dir = "(none)";
        const std::string outcome = FtpDialogue::Outcome([&] { dir = d.ftp->GetCurrentDir(); });
        // On failure only the message is compared. The marker in dir is not checked.
        if (c.events.empty()) {  // a failure: FTPException with the reply
            EXPECT_EQ(outcome, c.want) << c.reply;
        } else {
            EXPECT_EQ(outcome, "ok") << c.reply;
            EXPECT_EQ(dir, c.want) << c.reply;
        }
        EXPECT_EQ(d.events, c.events) << c.reply;
        ASSERT_TRUE(d.peer.Wait(5000));
    }
}

// When OnFailure sets handled to true, the refused DELE raises no exception and reports "failure
// 2" in place of a success. The 2 is the same number the DELE success case reports.
TEST(FtpCommands, FailureHandledByOnFailureRaisesNothingAndReportsNoSuccess) {
    FtpDialogue d;
    Login(d);
    d.peer.Expect("DELE x").Reply("550 Nope");
    d.peer.Start();
    d.ftp->Connect();
    d.events.clear();
    d.ftp->OnFailure = [&](bool& handled, NMFtp::TCmdType t) {
        d.events.push_back("failure " + std::to_string(t));
        handled = true;
    };
    EXPECT_EQ(FtpDialogue::Outcome([&] { d.ftp->Delete("x"); }), "ok");
    EXPECT_EQ(d.events, std::vector<std::string>{"failure 2"});
    ASSERT_TRUE(d.peer.Wait(5000));
}

// A refused RNFR, once handled, does not stop the rename: RNTO is still sent. The first call
// therefore gives "failure 5" then "success 5". The second call's RNFR 350 raises no event, and
// only its RNTO adds the last "success 5".
TEST(FtpCommands, RenameGoesOnAfterAHandledRefusal) {
    FtpDialogue d;
    Login(d);
    // Expect and Reply chain, so one line scripts both halves of a rename in order.
    d.peer.Expect("RNFR a").Reply("550 No a").Expect("RNTO b").Reply("250 Renamed");
    d.peer.Expect("RNFR c").Reply("350 Ready").Expect("RNTO d").Reply("250 Renamed");
    d.peer.Start();
    d.ftp->Connect();
    d.events.clear();
    d.ftp->OnFailure = [&](bool& handled, NMFtp::TCmdType t) {
        d.events.push_back("failure " + std::to_string(t));
        handled = true;
    };
    d.ftp->Rename("a", "b");
    d.ftp->Rename("c", "d");
    EXPECT_EQ(d.events, (std::vector<std::string>{"failure 5", "success 5", "success 5"}));
    ASSERT_TRUE(d.peer.Wait(5000));
    EXPECT_TRUE(d.peer.Ok()) << d.peer.FailureText();
}

// The NOOP reply opens a multi-line reply with 200-. The plain middle line ends the reading, which
// leaves "200 stale closing line" unread on the control connection.
TEST(FtpCommands, StaleReplyIsDrainedBeforeTheNextCommand) {
    FtpDialogue d;
    Login(d);
    d.peer.Expect("NOOP")
        .Reply("200-First")
        .Reply("middle line ends the reading")
        .Reply("200 stale closing line");
    d.peer.Expect("PWD").Reply("257 \"/x\"");
    d.peer.Start();
    d.ftp->Connect();
    d.ftp->DoCommand("NOOP");
    // Pumps messages for up to 100 so the stale line has arrived before the next command is sent.
    vcl::Application->ProcessMessagesWaiting(100);
    // Only "/x" passes here. If the stale 200 line were taken as the PWD reply, GetCurrentDir
    // would fail instead of returning "/x".
    EXPECT_EQ(d.ftp->GetCurrentDir(), "/x");
    ASSERT_TRUE(d.peer.Wait(5000));
}

// Every public operation checks for a connection first, before any text is sent.
TEST(FtpCommands, EveryOperationNeedsAConnectionAndSendsNothingWithout) {
    const std::vector<std::function<void(TNMFTP&)>> ops = {
        [](TNMFTP& f) { f.DoCommand("NOOP"); },  [](TNMFTP& f) { f.ChangeDir("x"); },
        [](TNMFTP& f) { f.MakeDirectory("x"); }, [](TNMFTP& f) { f.RemoveDir("x"); },
        [](TNMFTP& f) { f.Delete("x"); },        [](TNMFTP& f) { f.Rename("x", "y"); },
        [](TNMFTP& f) { f.GetCurrentDir(); },    [](TNMFTP& f) { f.Mode(1); },
        [](TNMFTP& f) { f.Reinitialize(); },     [](TNMFTP& f) { f.Allocate(1); },
    };
    // Built with no owner and never connected. No peer is scripted, so every operation must fail
    // locally.
    TNMFTP ftp(nullptr);
    int required = 0;
    // The handler leaves its flag as it is. It only counts how often it is called.
    ftp.OnConnectionRequired = [&](bool&) { ++required; };
    for (std::size_t i = 0; i < ops.size(); ++i)
        EXPECT_EQ(FtpDialogue::Outcome([&] { ops[i](ftp); }), "Non connecté") << "operation " << i;
    // OnConnectionRequired fires exactly once for each operation, one call per entry in ops.
    EXPECT_EQ(required, static_cast<int>(ops.size()));
}
