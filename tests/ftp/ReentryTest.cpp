// A user's handler that calls back into the FTP client in the middle of an operation: a second listing or
// transfer is refused, and a handler that destroys the client ends the operation without touching the
// freed component (the ASan run checks the second part).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ftp/FtpTestUtil.h"

namespace fs = std::filesystem;
using ftptest::Dialogue;
using ftptest::Login;
using ftptest::Outcome;
using ftptest::OutcomeOf;
using NMFtp::TNMFTP;

namespace {

enum class Op { Upload, Download, List };

// The peer's side of one passive operation, the whole data included.
void Script(Dialogue& d, Op op, const std::string& bytes) {
    d.peer.ExpectPasv();
    if (op == Op::Upload) {
        d.peer.Expect("STOR f.bin")
            .Reply("150 Ok to send data.")
            .DataAccept()
            .DataReceiveAll(5000)
            .Reply("226 Transfer complete.");
    } else {
        d.peer.Expect(op == Op::List ? "LIST" : "RETR f.bin")
            .Reply("150 Here it comes.")
            .DataAccept()
            .DataSend(bytes)
            .DataClose()
            .Reply("226 Transfer complete.");
    }
}

void RunOp(TNMFTP& ftp, Op op, const std::string& local) {
    if (op == Op::Upload) ftp.Upload(local, "f.bin");
    if (op == Op::Download) ftp.Download("f.bin", local + ".copy");
    if (op == Op::List) ftp.List();
}

std::string LocalFile(const std::string& bytes) {
    const fs::path p = fs::temp_directory_path() / ("ftp-reentry-" + std::to_string(::getpid()));
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
}

}  // namespace

// From inside a handler of a running listing or transfer, another one is refused at once; the running one
// goes on or ends with that refusal, and the session stays usable.
TEST(Reentry, NestedListingOrTransferIsRefused) {
    const std::string bytes = "drwxr-xr-x 2 u g 4096 Jan 1 00:00 a\r\n";
    const std::string local = LocalFile(bytes);
    struct Case {
        const char* name;
        Op outer;
        Op nested;
        const char* want;  // the nested call's refusal
    } cases[] = {
        {"upload in OnListItem", Op::List, Op::Upload, "Un transfert ou une liste est déjà en cours"},
        {"list in OnListItem", Op::List, Op::List, "A list command is already being processed!"},
        {"list in OnPacketRecvd", Op::Download, Op::List, "Un transfert ou une liste est déjà en cours"},
        {"download in OnPacketSent", Op::Upload, Op::Download, "Un transfert ou une liste est déjà en cours"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialogue d;
        Login(d);
        Script(d, c.outer, bytes);
        d.peer.Expect("NOOP").Reply("200 OK");
        d.peer.Start();
        d.ftp->Connect();
        Outcome nested{"not called", ""};
        auto tryNested = [&](auto&&...) {
            if (nested.type == "not called") nested = OutcomeOf([&] { RunOp(*d.ftp, c.nested, local); });
        };
        d.ftp->OnListItem = tryNested;
        d.ftp->OnPacketRecvd = tryNested;
        d.ftp->OnPacketSent = tryNested;
        d.ftp->SetPassive(true);
        EXPECT_EQ(OutcomeOf([&] { RunOp(*d.ftp, c.outer, local); }), (Outcome{"ok", ""}));
        EXPECT_EQ(nested.message, c.want) << nested.type;
        EXPECT_EQ(OutcomeOf([&] { d.ftp->DoCommand("NOOP"); }), (Outcome{"ok", ""}));
        ASSERT_TRUE(d.peer.Wait(5000));
        EXPECT_TRUE(d.peer.Ok()) << d.peer.FailureText();
    }
    fs::remove(local);
    fs::remove(local + ".copy");
}

// A handler that destroys the client: the operation ends with EComponentDestroyed and never touches the
// component again, whichever handler it was.
TEST(Reentry, ClientDestroyedInsideAHandlerEndsTheOperationCleanly) {
    const std::string bytes(200000, 'x');
    const std::string local = LocalFile(bytes);
    struct Case {
        const char* name;
        Op op;
        std::function<void(TNMFTP&, std::function<void()>)> arm;  // sets the handler that calls `destroy`
    } cases[] = {
        {"OnPacketSent", Op::Upload, [](TNMFTP& f, auto k) { f.OnPacketSent = [k](vcl::TObject*) { k(); }; }},
        {"OnPacketRecvd", Op::Download,
         [](TNMFTP& f, auto k) { f.OnPacketRecvd = [k](vcl::TObject*) { k(); }; }},
        {"OnListItem", Op::List, [](TNMFTP& f, auto k) { f.OnListItem = [k](const std::string&) { k(); }; }},
        {"OnTransactionStart", Op::Download,
         [](TNMFTP& f, auto k) { f.OnTransactionStart = [k](vcl::TObject*) { k(); }; }},
        {"OnTransactionStop", Op::Upload,
         [](TNMFTP& f, auto k) { f.OnTransactionStop = [k](vcl::TObject*) { k(); }; }},
        {"OnSuccess", Op::Download, [](TNMFTP& f, auto k) { f.OnSuccess = [k](NMFtp::TCmdType) { k(); }; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialogue d;
        Login(d);
        const std::string listing =
            "-rw-r--r-- 1 u g 5 Jan 1 00:00 a\r\n-rw-r--r-- 1 u g 5 Jan 1 00:00 b\r\n";
        Script(d, c.op, c.op == Op::List ? listing : bytes);
        d.peer.Start();
        d.ftp->Connect();
        d.ftp->SetPassive(true);
        TNMFTP* ftp = d.ftp.get();
        int destroyed = 0;
        c.arm(*ftp, [&] {
            ++destroyed;
            d.ftp.reset();
        });
        EXPECT_EQ(OutcomeOf([&] { RunOp(*ftp, c.op, local); }).type, "EComponentDestroyed");
        EXPECT_EQ(destroyed, 1);
        d.peer.Stop();
    }
    fs::remove(local);
    fs::remove(local + ".copy");
}

namespace {

// Destroys the client from a timer of its own, that is from a message processed during whatever wait the
// client is in when it ticks.
struct DestroyLater {
    Psock::TThreadTimer timer{nullptr};
    int destroyed = 0;
    DestroyLater(std::unique_ptr<TNMFTP>& ftp, unsigned ms) {
        timer.SetInterval(ms);
        timer.SetOnTimer([this, &ftp](vcl::TObject*) {
            timer.SetEnabled(false);
            ++destroyed;
            ftp.reset();
        });
        timer.SetEnabled(true);
    }
};

}  // namespace

// Every kind of wait processes messages, and any message may destroy the client (a window closed, a
// timer of the user's): the operation ends with EComponentDestroyed and touches nothing of it afterwards
// (the ASan run checks that part). The peer holds the client in one wait per row.
TEST(Reentry, ClientDestroyedByAMessageDuringAnyWait) {
    const std::string large = LocalFile(std::string(std::size_t{48} << 20, 'u'));  // fills the socket's queue
    struct Case {
        const char* wait;
        bool connectFirst;
        bool passive;
        std::function<void(testsupport::ScriptedPeer&)> script;
        std::function<void(TNMFTP&)> op;
    } cases[] = {
        {"the greeting", false, true, [](auto& p) { p.Accept().Stall(3000); },
         [](TNMFTP& f) { f.Connect(); }},
        {"a command's reply", true, true, [](auto& p) { p.Expect("NOOP").Stall(3000); },
         [](TNMFTP& f) { f.DoCommand("NOOP"); }},
        {"the listing's lines", true, true,
         [](auto& p) {
             p.ExpectPasv()
                 .Expect("LIST")
                 .Reply("150 Here.")
                 .DataAccept()
                 .DataSend("-rw-r--r-- 1 u g 5 Jan")
                 .Stall(3000);
         },
         [](TNMFTP& f) { f.List(); }},
        {"a download's bytes", true, true,
         [](auto& p) {
             p.ExpectPasv().Expect("RETR f.bin").Reply("150 Here.").DataAccept().DataSend("abc").Stall(3000);
         },
         [](TNMFTP& f) { f.Download("f.bin", "/dev/null"); }},
        {"room to send", true, true,
         [](auto& p) { p.ExpectPasv().Expect("STOR f.bin").Reply("150 Ok.").DataAccept().Stall(3000); },
         [&](TNMFTP& f) { f.Upload(large, "f.bin"); }},
        {"the data connection (active)", true, false,
         [](auto& p) { p.ExpectPort().Expect("STOR f.bin").Reply("150 Ok.").Stall(3000); },
         [&](TNMFTP& f) { f.Upload(large, "f.bin"); }},
        {"the completion reply", true, true,
         [](auto& p) {
             p.ExpectPasv().Expect("LIST").Reply("150 Here.").DataAccept().DataClose().Stall(3000);
         },
         [](TNMFTP& f) { f.List(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wait);
        Dialogue d;
        if (c.connectFirst) Login(d);
        c.script(d.peer);
        d.peer.Start();
        if (c.connectFirst) d.ftp->Connect();
        d.ftp->SetPassive(c.passive);
        TNMFTP* ftp = d.ftp.get();
        DestroyLater later(d.ftp, 300);
        EXPECT_EQ(OutcomeOf([&] { c.op(*ftp); }).type, "EComponentDestroyed");
        EXPECT_EQ(later.destroyed, 1);
        d.peer.Stop();
    }
    fs::remove(large);
}

// The session's own handlers (OnConnect, OnDisconnect, OnStatus) are called the same guarded way: one that
// destroys the client ends the operation with EComponentDestroyed.
TEST(Reentry, ClientDestroyedInsideASessionHandler) {
    struct Case {
        const char* name;
        std::function<void(testsupport::ScriptedPeer&)> script;
        std::function<void(TNMFTP&, std::function<void()>)> arm;
        std::function<void(TNMFTP&)> op;
    } cases[] = {
        {"OnConnect", [](auto&) {}, [](TNMFTP& f, auto k) { f.OnConnect = [k](vcl::TObject*) { k(); }; },
         [](TNMFTP& f) { f.Connect(); }},
        {"OnDisconnect", [](auto& p) { p.Expect("QUIT").Reply("221 Bye."); },
         [](TNMFTP& f, auto k) { f.OnDisconnect = [k](vcl::TObject*) { k(); }; },
         [](TNMFTP& f) {
             f.Connect();
             f.Disconnect();
         }},
        {"OnStatus", [](auto& p) { p.Expect("NOOP").Reply("200 OK"); },
         [](TNMFTP& f, auto k) {
             f.OnStatus = [k](vcl::TComponent*, const std::string& s) {
                 if (s == "NOOP") k();
             };
         },
         [](TNMFTP& f) {
             f.Connect();
             f.DoCommand("NOOP");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialogue d;
        Login(d);
        c.script(d.peer);
        d.peer.Start();
        TNMFTP* ftp = d.ftp.get();
        int destroyed = 0;
        c.arm(*ftp, [&] {
            ++destroyed;
            d.ftp.reset();
        });
        EXPECT_EQ(OutcomeOf([&] { c.op(*ftp); }).type, "EComponentDestroyed");
        EXPECT_EQ(destroyed, 1);
        d.peer.Stop();
    }
}
