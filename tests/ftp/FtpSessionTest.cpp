// Login, logout and reply reading against scripted dialogues.
#include <gtest/gtest.h>

#include "ftp/FtpTestUtil.h"
#include "psock/PsockTestUtil.h"

using ftptest::FtpDialogue;
using ftptest::kPass;
using ftptest::kUser;
using testsupport::ScriptedPeer;

namespace {

// These are the exact lines the scripted peer expects for the default account.
const std::string kUserLine = std::string("USER ") + kUser;
const std::string kPassLine = std::string("PASS ") + kPass;

// setup may be null, which leaves the client as FtpDialogue made it. wantEvents is compared in
// order, so "failed" then "disconnect" differs from the reverse.
struct LoginCase {
    const char* name;
    std::function<void(NMFtp::TNMFTP&)> setup;
    std::function<void(ScriptedPeer&)> script;  // after Accept
    const char* want;                           // "ok" or the exception's message
    std::vector<std::string> wantEvents;
};

}  // namespace

// A login step answered with anything RFC 959 does not allow there fails the login: OnConnectionFailed,
// "QUIT", and the reply (or, for "332", a message of the client's own) as the exception's message.
TEST(FtpSession, LoginRefusals) {
    struct Case {
        const char* userReply;
        const char* passReply;  // nullptr: no "PASS" is sent
        const char* want;
    } cases[] = {
        {"400 odd", nullptr, "400 odd\r\n"},
        {"314 odd", nullptr, "314 odd\r\n"},
        {"welcome", nullptr, "welcome\r\n"},
        {"331 Pass", "633 odd", "633 odd\r\n"},
        {"331 Pass", "314 odd", "314 odd\r\n"},
        {"331 Pass", "welcome", "welcome\r\n"},
        {"331 Pass", "332 Need account",
         "Le serveur demande un compte (ACCT), que ce client ne sait pas donner : 332 Need account"},
    };
    for (const auto& c : cases) {
        // This name labels each failure with the two replies that were scripted.
        const std::string name = std::string(c.userReply) + " / " + (c.passReply ? c.passReply : "-");
        FtpDialogue d;
        d.peer.Accept().Reply("220 Ready").Expect(kUserLine).Reply(c.userReply);
        if (c.passReply) d.peer.Expect(kPassLine).Reply(c.passReply);
        // Every refusal must end in QUIT; if it is missing, the peer's Ok() fails the case.
        d.peer.Expect("QUIT").Reply("221 Bye");
        d.peer.Start();
        // Outcome gives "ok" or the exception's message, and a server reply keeps its CR LF in
        // that message.
        EXPECT_EQ(FtpDialogue::Outcome([&] { d.ftp->Connect(); }), c.want) << name;
        EXPECT_EQ(d.events, (std::vector<std::string>{"failed", "disconnect"})) << name;
        EXPECT_FALSE(d.ftp->Connected()) << name;
        ASSERT_TRUE(d.peer.Wait(5000)) << name;
        EXPECT_TRUE(d.peer.Ok()) << name << ": " << d.peer.FailureText();
    }
}

// Each case scripts the server side after Accept and checks the result of Connect, the events,
// and, on failure, the disconnected state. No status text may contain either password.
TEST(FtpSession, LoginDialogues) {
    const std::vector<LoginCase> cases = {
        {"plain login",
         nullptr,
         [](ScriptedPeer& p) {
             p.Reply("220 Ready").Expect(kUserLine).Reply("331 Pass").Expect(kPassLine).Reply("230 In");
         },
         "ok",
         {"connect"}},
        {"multi-line greeting read whole",
         nullptr,
         [](ScriptedPeer& p) {
             // Only "220 ready", the code followed by a space, ends the reply. If the client sent
             // USER any earlier, it would take a leftover greeting line as USER's reply.
             p.Reply("220-Welcome").Reply(" indented").Reply("220-more").Reply("x").Reply("220 ready");
             p.Expect(kUserLine).Reply("230 In");
         },
         "ok",
         {"connect"}},
        {"USER answered 230: no PASS",
         nullptr,
         [](ScriptedPeer& p) { p.Reply("220 Ready").Expect(kUserLine).Reply("230 In"); },
         "ok",
         {"connect"}},
        {"greeting after 120 lines",
         nullptr,
         [](ScriptedPeer& p) {
             // The client keeps reading past each 120 line until the 220 comes, and only then
             // sends USER.
             p.Reply("120 Service ready in 1 minute").Reply("120 Still starting").Reply("220 Ready");
             p.Expect(kUserLine).Reply("230 In");
         },
         "ok",
         {"connect"}},
        {"PASS answered 202",
         nullptr,
         [](ScriptedPeer& p) {
             // A 202 to PASS counts as a finished login.
             p.Reply("220 Ready")
                 .Expect(kUserLine)
                 .Reply("331 Pass")
                 .Expect(kPassLine)
                 .Reply("202 Superfluous");
         },
         "ok",
         {"connect"}},
        {"greeting 421",
         nullptr,
         [](ScriptedPeer& p) { p.Reply("421 Too many users").Expect("QUIT").Reply("221 Bye"); },
         "421 Too many users\r\n",
         {"failed", "disconnect"}},
        {"wrong password",
         nullptr,
         [](ScriptedPeer& p) {
             p.Reply("220 Ready")
                 .Expect(kUserLine)
                 .Reply("331 Pass")
                 .Expect(kPassLine)
                 .Reply("530 Login incorrect.");
             p.Expect("QUIT").Reply("221 Bye");
         },
         "530 Login incorrect.\r\n",
         {"failed", "disconnect"}},
        {"proxy, USER user@host",
         [](NMFtp::TNMFTP& f) {
             // The proxy is the scripted peer's own address and port, so Host appears only in the
             // text the client sends.
             f.SetProxy("127.0.0.1");
             f.SetProxyPort(f.Port());
             f.SetHost("ftp.example.invalid");
         },
         [](ScriptedPeer& p) {
             p.Reply("220 Proxy")
                 .Expect(std::string("USER ") + kUser + "@ftp.example.invalid")
                 .Reply("331 Pass");
             p.Expect(kPassLine).Reply("230 In");
         },
         "ok",
         {"connect"}},
        {"proxy, SITE host then USER",
         [](NMFtp::TNMFTP& f) {
             f.SetProxy("127.0.0.1");
             f.SetProxyPort(f.Port());
             f.SetHost("ftp.example.invalid");
             // With FtSite the client sends "SITE host" before USER. The "500" reply must not stop
             // the login.
             f.SetFirewallType(NMFtp::FtSite);
         },
         [](ScriptedPeer& p) {
             p.Reply("220 Proxy").Expect("SITE ftp.example.invalid").Reply("500 whatever, not tested");
             p.Expect(kUserLine).Reply("331 Pass").Expect(kPassLine).Reply("230 In");
         },
         "ok",
         {"connect"}},
        {"proxy, OPEN host then USER",
         [](NMFtp::TNMFTP& f) {
             f.SetProxy("127.0.0.1");
             f.SetProxyPort(f.Port());
             f.SetHost("ftp.example.invalid");
             // With FtOpen the client sends "OPEN host" first, and USER follows its 220.
             f.SetFirewallType(NMFtp::FtOpen);
         },
         [](ScriptedPeer& p) {
             p.Reply("220 Proxy").Expect("OPEN ftp.example.invalid").Reply("220 Open");
             p.Expect(kUserLine).Reply("230 In");
         },
         "ok",
         {"connect"}},
        {"firewall login without proxy",
         [](NMFtp::TNMFTP& f) {
             // Without a proxy, the firewall's USER and PASS come first, then the account's own.
             f.SetFWAuthenticate(true);
             f.SetFWUserID("fw");
             f.SetFWPassword("fwpass");
         },
         [](ScriptedPeer& p) {
             p.Reply("220 Ready")
                 .Expect("USER fw")
                 .Reply("331 Pass")
                 .Expect("PASS fwpass")
                 .Reply("230 fw ok");
             p.Expect(kUserLine).Reply("331 Pass").Expect(kPassLine).Reply("230 In");
         },
         "ok",
         {"connect"}},
        {"firewall password refused",
         [](NMFtp::TNMFTP& f) {
             f.SetFWAuthenticate(true);
             f.SetFWUserID("fw");
             f.SetFWPassword("fwpass");
         },
         [](ScriptedPeer& p) {
             p.Reply("220 Ready").Expect("USER fw").Reply("331 Pass").Expect("PASS fwpass").Reply("530 no");
             p.Expect("QUIT").Reply("221 Bye");
         },
         "530 no\r\n",
         {"failed", "disconnect"}},
        {"greeting of a web server",
         nullptr,
         [](ScriptedPeer& p) { p.Reply("HTTP/1.1 400 Bad Request").Expect("QUIT").Reply("221 Bye"); },
         "HTTP/1.1 400 Bad Request\r\n",
         {"failed", "disconnect"}},
        {"greeting 120 only, then 421",
         nullptr,
         [](ScriptedPeer& p) { p.Reply("120 Soon").Reply("421 Not today").Expect("QUIT").Reply("221 Bye"); },
         "421 Not today\r\n",
         {"failed", "disconnect"}},
        {"firewall USER answered 314",
         [](NMFtp::TNMFTP& f) {
             f.SetFWAuthenticate(true);
             f.SetFWUserID("fw");
             f.SetFWPassword("fwpass");
         },
         [](ScriptedPeer& p) {
             // A 314 to the firewall's USER fails the login just as it does for the account's
             // USER.
             p.Reply("220 Ready").Expect("USER fw").Reply("314 odd").Expect("QUIT").Reply("221 Bye");
         },
         "314 odd\r\n",
         {"failed", "disconnect"}},
        {"server closes during login",
         nullptr,
         [](ScriptedPeer& p) { p.Reply("220 Ready").Expect(kUserLine).Close(); },
         "Connexion fermée par le serveur",
         {"disconnect", "failed"}},
        {"server closes instead of greeting",
         nullptr,
         [](ScriptedPeer& p) { p.Close(); },
         "Connexion fermée par le serveur",
         {"disconnect", "failed"}},
    };
    for (const auto& c : cases) {
        FtpDialogue d;
        if (c.setup) c.setup(*d.ftp);
        d.peer.Accept();
        c.script(d.peer);
        d.peer.Start();
        EXPECT_EQ(FtpDialogue::Outcome([&] { d.ftp->Connect(); }), c.want) << c.name;
        EXPECT_EQ(d.events, c.wantEvents) << c.name;
        // Every failed case must also show the disconnected status and leave Connected() false.
        if (std::string(c.want) != "ok") {
            EXPECT_TRUE(d.SawStatus("Déconnecté")) << c.name;
            EXPECT_FALSE(d.ftp->Connected()) << c.name;
        }
        ASSERT_TRUE(d.peer.Wait(5000)) << c.name;
        EXPECT_TRUE(d.peer.Ok()) << c.name << ": " << d.peer.FailureText();
        // Every status of every case is checked, including successful ones, for both the account
        // password and the firewall password.
        for (const auto& s : d.statuses) {
            EXPECT_EQ(s.find(kPass), std::string::npos) << c.name << ": password in status " << s;
            EXPECT_EQ(s.find("fwpass"), std::string::npos) << c.name << ": password in status " << s;
        }
    }
}

// The script has one greeting and one QUIT, so a second login or a second QUIT would make the peer
// fail.
TEST(FtpSession, ConnectWhenConnectedAndDisconnectWhenNotDoNothing) {
    FtpDialogue d;
    d.peer.Accept().Reply("220 Ready").Expect(kUserLine).Reply("230 In").Expect("QUIT").Reply("221 Bye");
    d.peer.Start();
    d.ftp->Connect();
    d.ftp->Connect();
    EXPECT_EQ(d.events, std::vector<std::string>{"connect"});
    d.ftp->Disconnect();
    d.ftp->Disconnect();
    EXPECT_EQ(d.events, (std::vector<std::string>{"connect", "disconnect"}));
    ASSERT_TRUE(d.peer.Wait(5000));
    EXPECT_TRUE(d.peer.Ok()) << d.peer.FailureText();
}

// Even when QUIT is refused, the connection is closed and OnDisconnect fires before the reply is
// raised.
TEST(FtpSession, QuitRefusedClosesThenRaises) {
    FtpDialogue d;
    d.peer.Accept()
        .Reply("220 Ready")
        .Expect(kUserLine)
        .Reply("230 In")
        .Expect("QUIT")
        .Reply("500 No quitting");
    d.peer.Start();
    d.ftp->Connect();
    EXPECT_EQ(FtpDialogue::Outcome([&] { d.ftp->Disconnect(); }), "500 No quitting\r\n");
    EXPECT_EQ(d.events, (std::vector<std::string>{"connect", "disconnect"}));
    EXPECT_FALSE(d.ftp->Connected());
    ASSERT_TRUE(d.peer.Wait(5000));
}

// An exception thrown from OnConnect comes out of Connect, and the client still logs out with
// QUIT.
TEST(FtpSession, ThrowingOnConnectEndsInLogout) {
    FtpDialogue d;
    d.peer.Accept().Reply("220 Ready").Expect(kUserLine).Reply("230 In").Expect("QUIT").Reply("221 Bye");
    d.peer.Start();
    d.ftp->OnConnect = [](vcl::TObject*) { throw vcl::Exception("handler refuses"); };
    EXPECT_EQ(FtpDialogue::Outcome([&] { d.ftp->Connect(); }), "handler refuses");
    EXPECT_FALSE(d.ftp->Connected());
    EXPECT_TRUE(d.SawStatus("Déconnecté"));
    ASSERT_TRUE(d.peer.Wait(5000));
    EXPECT_TRUE(d.peer.Ok()) << d.peer.FailureText();
}

// A continuation line shorter than a reply code, an empty one, or a connection closed in the
// middle of the reply must not make DoCommand fail.
TEST(FtpSession, ContinuationLinesShortEmptyOrCutOffEndCleanly) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&)> reply;
        const char* want;
    } cases[] = {
        {"short continuation", [](ScriptedPeer& p) { p.Reply("200-First").Reply("ab").Reply("200 end"); },
         "ok"},
        {"empty continuation", [](ScriptedPeer& p) { p.Reply("200-First").Reply("").Reply("200 end"); },
         "ok"},
        {"closed in the middle", [](ScriptedPeer& p) { p.Reply("200-First").Reply(" more").Close(); }, "ok"},
    };
    for (const auto& c : cases) {
        FtpDialogue d;
        d.peer.Accept().Reply("220 Ready").Expect(kUserLine).Reply("230 In").Expect("NOOP");
        c.reply(d.peer);
        d.peer.Start();
        d.ftp->Connect();
        EXPECT_EQ(FtpDialogue::Outcome([&] { d.ftp->DoCommand("NOOP"); }), c.want) << c.name;
        // ReplyCode comes from the reply's first line, so it stays 200 even when the reply is cut
        // off.
        EXPECT_EQ(d.ftp->ReplyCode(), 200) << c.name;
        ASSERT_TRUE(d.peer.Wait(5000)) << c.name;
    }
}

TEST(FtpSession, OverlongReplyDuringLoginFailsClearlyAndLogsOut) {
    FtpDialogue d;
    // The 70000 bytes have no line end until the empty reply that follows them.
    d.peer.Accept().Reply("220 Ready").Expect(kUserLine).Send(std::string(70000, 'r')).Reply("");
    d.peer.Expect("QUIT").Reply("221 Bye");
    d.peer.Start();
    const std::string outcome = FtpDialogue::Outcome([&] { d.ftp->Connect(); });
    // Only the first 200 characters are printed on failure, which keeps the log short whatever the
    // message holds.
    EXPECT_NE(outcome.find("Ligne trop longue"), std::string::npos) << outcome.substr(0, 200);
    EXPECT_TRUE(d.SawStatus("Déconnecté"));
    EXPECT_FALSE(d.ftp->Connected());
    ASSERT_TRUE(d.peer.Wait(5000));
}
