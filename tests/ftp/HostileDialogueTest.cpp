// Hostile and quirky servers. Each case is a request, the server's exact bytes and what a trustworthy
// client does: no injected command, no stranger on the data port, no corrupted resume, no emptied local
// file, no false success or false failure, no hang.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ftp/FtpTestUtil.h"
#include "platform/vcl/Forms.h"

namespace fs = std::filesystem;
using ftptest::Dialogue;
using ftptest::Login;
using ftptest::Outcome;
using ftptest::OutcomeOf;
using ftptest::ReadFile;
using NMFtp::TCmdType;
using NMFtp::TNMFTP;
using testsupport::ScriptedPeer;

namespace {

// The one message every case expects when a CR, LF or NUL would reach a command line.
const char* const kBadArgument =
    "Caractère interdit dans la commande : retour chariot, saut de ligne ou octet nul";
// The reset message the socket layer gives when the peer resets a data connection.
const char* const kReset = "10054:Connection reset by peer";
// What the local file holds before each case: a download must never destroy it for nothing.
const char* const kPrecious = "contenu précieux, à ne pas perdre\n";

// Truncates the file and writes the bytes unchanged.
void WriteFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Each byte is derived from its index, so a lost, doubled or moved byte changes the comparison: i
// = 0 gives 7, i = 1 gives 138, i = 2 gives 269 & 0xff = 13.
std::string Bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + 7) & 0xff);
    return s;
}

// Runs f after ms on the component's thread, once.
struct Later {
    // The timer has no owner and lives exactly as long as this Later object.
    Psock::TThreadTimer timer{nullptr};
    Later(unsigned ms, std::function<void()> f) {
        timer.SetInterval(ms);
        // The lambda captures this, so a Later must stay where it was built; each case keeps it as
        // a local for the whole blocking call.
        timer.SetOnTimer([this, f = std::move(f)](vcl::TObject*) {
            // Disabling first makes the callback run once even if f takes longer than the
            // interval.
            timer.SetEnabled(false);
            f();
        });
        timer.SetEnabled(true);
    }
};

// The working folder: local.txt holds kPrecious, up.txt is a file to upload.
struct Folder {
    // Set by the fixture to a folder two levels below a folder of the test's own, so a name with
    // "../../" stays inside what TearDown removes.
    fs::path dir;
    fs::path Local() const { return dir / "local.txt"; }
    fs::path Up() const { return dir / "up.txt"; }
};

struct Hostile {
    // Also the generated test name, so it must stay unique and a valid identifier.
    const char* name;
    // Null leaves only the login and the closing NOOP in the peer's script.
    std::function<void(ScriptedPeer&)> server;  // after the login
    std::function<void(TNMFTP&, const Folder&)> request;
    // The exception's type name and message, or "ok" with an empty message when the request
    // returns normally.
    Outcome outcome;
    // Compared as a whole, so a missing, extra or reordered report fails the case.
    std::vector<std::string> events;  // success, failure and unsupported reports, in order
    // After the case the control connection still serves a command ("NOOP"), was closed, or is still open
    // with a late reply on its way (not probed).
    enum { Usable, Closed, Open } control = Usable;
    // Extra checks on the local files and what the server got.
    std::function<void(const Dialogue&, const Folder&)> check = nullptr;
    // The server's script ends early by design (the client closed on it while it was sending).
    bool serverCutShort = false;
};

// Also the content of up.txt that each upload case sends.
const std::string kUpload = Bytes(200000);

// The peer's side of a passive upload of up.txt as r.txt, up to the completion reply.
void PassiveStore(ScriptedPeer& p) {
    // Stops after receiving the data; each caller adds the completion reply or the failure it
    // tests.
    p.ExpectPasv().Expect("STOR r.txt").Reply("150 Ok to send data.").DataAccept().DataReceiveAll(5000);
}
// The preliminary reply is a parameter so cases can announce a size or a mode, or hide a
// completion line inside it.
void PassiveRetrieve(ScriptedPeer& p, const std::string& preliminary) {
    p.ExpectPasv().Expect("RETR a.bin").Reply(preliminary).DataAccept();
}
// Checks that local.txt still holds kPrecious byte for byte.
void LocalUntouched(const Dialogue&, const Folder& f) { EXPECT_EQ(ReadFile(f.Local()), kPrecious); }
// Only the STOR command carries data to the server here, so no received line may begin with it.
void NothingStored(const Dialogue& d, const Folder&) {
    for (const auto& line : d.peer.Received()) EXPECT_NE(line.rfind("STOR", 0), 0u) << line;
}

// Cases whose server script is nullptr fail before anything is sent, so the peer sees only the
// login and the closing NOOP.
const Hostile kCases[] = {
    // Command lines: nothing a caller passes can end the line early and add a command of its own.
    {"ChangeDirWithCrLf",
     nullptr,
     [](TNMFTP& f, const Folder&) { f.ChangeDir("docs\r\nDELE index.html"); },
     {"EFTPBadArgument", kBadArgument},
     {}},
    {"DoCommandWithLf",
     nullptr,
     [](TNMFTP& f, const Folder&) { f.DoCommand("NOOP\nDELE index.html"); },
     {"EFTPBadArgument", kBadArgument},
     {}},
    {"RenameTargetWithCr",
     nullptr,
     [](TNMFTP& f, const Folder&) { f.Rename("a.txt", "b.txt\rDELE x"); },
     {"EFTPBadArgument", kBadArgument},
     {}},
    {"DeleteWithNul",
     nullptr,
     [](TNMFTP& f, const Folder&) { f.Delete(std::string("a\0DELE x", 8)); },
     {"EFTPBadArgument", kBadArgument},
     {}},
    {"UploadRemoteNameWithCrLf",
     nullptr,
     [](TNMFTP& f, const Folder& d) { f.Upload(d.Up().string(), "r.txt\r\nDELE index.html"); },
     {"EFTPBadArgument", kBadArgument},
     {"failure 9"}},
    {"UploadBareNameWithLf",
     nullptr,
     [](TNMFTP& f, const Folder& d) { f.Upload((d.dir / "x\nDELE index.html").string(), ""); },
     {"EFTPBadArgument", kBadArgument},
     {"failure 9"}},
    {"UploadAppendWithLf",
     nullptr,
     [](TNMFTP& f, const Folder& d) { f.UploadAppend(d.Up().string(), "r.txt\nDELE x"); },
     {"EFTPBadArgument", kBadArgument},
     {}},
    {"UploadRestoreWithCr",
     nullptr,
     [](TNMFTP& f, const Folder& d) { f.UploadRestore(d.Up().string(), "r.txt\rDELE x", 4); },
     {"EFTPBadArgument", kBadArgument},
     {}},
    {"DownloadWithCrLf",
     nullptr,
     [](TNMFTP& f, const Folder& d) { f.Download("a.bin\r\nDELE x", d.Local().string()); },
     {"EFTPBadArgument", kBadArgument},
     {"failure 9"},
     Hostile::Usable,
     LocalUntouched},
    {"DownloadRestoreWithLf",
     nullptr,
     [](TNMFTP& f, const Folder& d) { f.DownloadRestore("a.bin\nDELE x", d.Local().string()); },
     {"EFTPBadArgument", kBadArgument},
     {},
     Hostile::Usable,
     LocalUntouched},

    // Replies end as RFC 959 says, whatever stands between their first and last line.
    {"MultiLineReplyWithLinesOfAnyShape",
     [](ScriptedPeer& p) {
         // Only "250 CWD ok" ends this reply: " 250 indented" starts with a space, "250x" and
         // "2500 other digits" do not have the code followed by a space, and "250-again" continues
         // it.
         p.Expect("CWD x").Reply(
             "250-Bienvenue\r\nno code here\r\n 250 indented\r\n250x\r\n2500 other "
             "digits\r\n250-again\r\n250 CWD ok");
     },
     [](TNMFTP& f, const Folder&) { f.ChangeDir("x"); },
     {"ok", ""},
     {"success 0"}},
    {"LeftOverLineNeverPassesAsCompletion",
     [](ScriptedPeer& p) {
         PassiveRetrieve(p, "150-Opening\r\n226 Transfer complete\r\n150 data follows");
         // The three bytes still reach the local file, which the check below expects despite the
         // failure.
         p.DataSend("abc").DataClose().Reply("451 Read error");
     },
     [](TNMFTP& f, const Folder& d) { f.Download("a.bin", d.Local().string()); },
     {"FTPException", "451 Read error\r\n"},
     {"failure 9", "failure 9"},
     Hostile::Usable,
     [](const Dialogue&, const Folder& f) { EXPECT_EQ(ReadFile(f.Local()), "abc"); }},
    {"ReplyThatNeverEnds",
     [](ScriptedPeer& p) {
         // 10001 continuation lines without a final line must hit the client's length limit and
         // close the control connection, not grow without bound.
         std::string lines = "250-start";
         for (int i = 0; i < 10001; ++i) lines += "\r\nline";
         p.Expect("CWD x").Reply(lines).WaitForClose(5000);
     },
     [](TNMFTP& f, const Folder&) { f.ChangeDir("x"); },
     {"ESockError", "Réponse du serveur trop longue"},
     {"disconnect"},
     Hostile::Closed},
    {"ReplyTricklingPastTimeOut",
     [](ScriptedPeer& p) {
         // Each piece arrives, but the whole reply takes longer than the time-out; the client
         // closes while the peer is still sending, hence serverCutShort.
         std::string lines;
         for (int i = 0; i < 60; ++i) lines += "more\r\n";
         p.Expect("CWD x").Reply("250-start").SendInPieces(lines, 6, 50);
     },
     [](TNMFTP& f, const Folder&) {
         f.SetTimeOut(500);
         f.ChangeDir("x");
     },
     {"ESockError", "Réponse du serveur trop lente"},
     {"disconnect"},
     Hostile::Closed,
     nullptr,
     true},

    // Completion replies: only a final 2xx says the file arrived.
    {"PreliminaryCompletionIsReadPast",
     [](ScriptedPeer& p) { PassiveStore(p), p.Reply("125 Still storing").Stall(100).Reply("226 Done"); },
     [](TNMFTP& f, const Folder& d) { f.Upload(d.Up().string(), "r.txt"); },
     {"ok", ""},
     {"success 9"},
     Hostile::Usable,
     [](const Dialogue& d, const Folder&) { EXPECT_TRUE(d.peer.DataBytes() == kUpload); }},
    {"CloseAfterPreliminaryCompletion",
     [](ScriptedPeer& p) { PassiveStore(p), p.Reply("150 Still storing").Close(); },
     [](TNMFTP& f, const Folder& d) { f.Upload(d.Up().string(), "r.txt"); },
     {"ESockError", "Connexion fermée par le serveur"},
     {"disconnect", "failure 9"},
     Hostile::Closed},
    {"CompletionWithoutCode",
     [](ScriptedPeer& p) { PassiveStore(p), p.Reply("Transfer done"); },
     [](TNMFTP& f, const Folder& d) { f.Upload(d.Up().string(), "r.txt"); },
     {"FTPException", "Transfer done\r\n"},
     {"failure 9", "failure 9"}},
    {"CompletionOf3xx",
     [](ScriptedPeer& p) { PassiveStore(p), p.Reply("350 Restarting at 0"); },
     [](TNMFTP& f, const Folder& d) { f.Upload(d.Up().string(), "r.txt"); },
     {"FTPException", "350 Restarting at 0\r\n"},
     {"failure 9", "failure 9"}},
    {"CompletionAfterLongerThanTimeOut",
     [](ScriptedPeer& p) { PassiveStore(p), p.Stall(1500).Reply("226 Scanned and stored"); },
     [](TNMFTP& f, const Folder& d) {
         // The stall outlasts the time-out of 300, yet success is expected: waiting for the
         // completion after the data is not cut off by this time-out.
         f.SetTimeOut(300);
         f.Upload(d.Up().string(), "r.txt");
     },
     {"ok", ""},
     {"success 9"}},
    {"UploadOverASlowLink",
     [](ScriptedPeer& p) {
         // The peer reads the million bytes throttled, then gives the completion reply.
         p.ExpectPasv().Expect("STOR r.txt").Reply("150 Ok to send data.").DataAccept();
         p.DataReceiveAllThrottled(350000, 7000).Reply("226 Transfer complete");
     },
     [](TNMFTP& f, const Folder& d) {
         // The upload file is replaced with a million bytes so that the transfer lasts well beyond
         // one time-out period while still moving.
         WriteFile(d.Up(), Bytes(1000000));
         // A time-out of 500 must not end a transfer whose data keeps flowing.
         f.SetTimeOut(500);
         f.Upload(d.Up().string(), "r.txt");
     },
     {"ok", ""},
     {"success 9"},
     Hostile::Usable,
     [](const Dialogue& d, const Folder&) { EXPECT_TRUE(d.peer.DataBytes() == Bytes(1000000)); }},

    {"DownloadOverASlowLink",
     [](ScriptedPeer& p) {
         // The mirror case: a throttled download of a million bytes under the same time-out.
         PassiveRetrieve(p, "150 Opening");
         p.DataSendThrottled(Bytes(1000000), 350000).DataClose().Reply("226 Transfer complete");
     },
     [](TNMFTP& f, const Folder& d) {
         f.SetTimeOut(500);
         f.Download("a.bin", d.Local().string());
     },
     {"ok", ""},
     {"success 9"},
     Hostile::Usable,
     [](const Dialogue&, const Folder& d) { EXPECT_TRUE(ReadFile(d.Local()) == Bytes(1000000)); }},

    // Resume: a refused restart stops the transfer before any byte moves.
    {"UploadRestoreWithRefusedRest",
     [](ScriptedPeer& p) { p.ExpectPasv().Expect("REST 4").Reply("502 REST not implemented"); },
     [](TNMFTP& f, const Folder& d) { f.UploadRestore(d.Up().string(), "r.txt", 4); },
     {"FTPException", "502 REST not implemented\r\n"},
     {"unsupported 9", "failure 9"},
     Hostile::Usable,
     NothingStored},
    {"DownloadRestoreWithRefusedRest",
     [](ScriptedPeer& p) {
         // The restart offset is the byte length of local.txt, which a resumed download takes as
         // the part already here.
         p.ExpectPasv()
             .Expect("REST " + std::to_string(std::string(kPrecious).size()))
             .Reply("550 No restart");
     },
     [](TNMFTP& f, const Folder& d) { f.DownloadRestore("a.bin", d.Local().string()); },
     {"FTPException", "550 No restart\r\n"},
     {"failure 8"},
     Hostile::Usable,
     LocalUntouched},

    // Downloads never destroy a good local file, and a short or reset transfer is no success.
    {"RefusedRetrieveKeepsLocalFile",
     [](ScriptedPeer& p) { p.ExpectPasv().Expect("RETR a.bin").Reply("550 No such file"); },
     [](TNMFTP& f, const Folder& d) { f.Download("a.bin", d.Local().string()); },
     {"FTPException", "550 No such file\r\n"},
     {"failure 9", "failure 9"},
     Hostile::Usable,
     LocalUntouched},
    {"ResetBeforeAnyByteKeepsLocalFile",
     [](ScriptedPeer& p) { PassiveRetrieve(p, "150 Opening"), p.DataReset(); },
     [](TNMFTP& f, const Folder& d) { f.Download("a.bin", d.Local().string()); },
     {"ESockError", kReset},
     {"failure 9"},
     Hostile::Usable,
     LocalUntouched},
    {"ResetMidFileFailsAndKeepsThePart",
     [](ScriptedPeer& p) {
         p.Expect("TYPE I").Reply("200 Binary");
         // The preliminary reply announces 1000 bytes, which the client compares with what it
         // receives.
         PassiveRetrieve(p, "150 Opening BINARY mode data connection for a.bin (1000 bytes)");
         // Half the announced size, then a reset: the reset wins over any size judgement.
         p.DataSend(std::string(500, 'x')).Stall(50).DataReset();
     },
     [](TNMFTP& f, const Folder& d) {
         f.Mode(2);
         f.Download("a.bin", d.Local().string());
     },
     {"ESockError", kReset},
     {"success 14", "failure 9"},
     Hostile::Usable,
     [](const Dialogue&, const Folder& f) { EXPECT_EQ(ReadFile(f.Local()), std::string(500, 'x')); }},
    {"ShortBinaryDownloadFails",
     [](ScriptedPeer& p) {
         // Same announcement, but the data closes cleanly and a 226 follows, so only the size
         // comparison can reveal the loss.
         p.Expect("TYPE I").Reply("200 Binary");
         PassiveRetrieve(p, "150 Opening BINARY mode data connection for a.bin (1000 bytes)");
         // 500 of 1000 announced bytes: the 226 must not be taken as success; the part stays in
         // the local file.
         p.DataSend(std::string(500, 'x')).DataClose().Reply("226 Transfer complete");
     },
     [](TNMFTP& f, const Folder& d) {
         f.Mode(2);
         f.Download("a.bin", d.Local().string());
     },
     {"FTPException", "Transfert incomplet : 500 octets reçus sur 1000 annoncés"},
     {"success 14", "failure 9", "failure 9"},
     Hostile::Usable,
     [](const Dialogue&, const Folder& f) { EXPECT_EQ(ReadFile(f.Local()), std::string(500, 'x')); }},
    // A resumed download counts the part already here: a server may announce the whole file.
    {"ShortResumedBinaryDownloadFails",
     [](ScriptedPeer& p) {
         // The part already held is local.txt, whose byte length is the restart offset.
         const std::string have = std::to_string(std::string(kPrecious).size());
         p.Expect("TYPE I")
             .Reply("200 Binary")
             .ExpectPasv()
             .Expect("REST " + have)
             .Reply("350 Restarting at " + have);
         p.Expect("RETR a.bin")
             .Reply("150 Opening BINARY mode data connection for a.bin (100 bytes)")
             .DataAccept();
         // The received total is the part already held plus 30, compared with the 100 announced,
         // so the count includes the resumed part.
         p.DataSend(std::string(30, 'y')).DataClose().Reply("226 Transfer complete");
     },
     [](TNMFTP& f, const Folder& d) {
         f.Mode(2);
         f.DownloadRestore("a.bin", d.Local().string());
     },
     {"FTPException", "Transfert incomplet : " + std::to_string(std::string(kPrecious).size() + 30) +
                          " octets reçus sur 100 annoncés"},
     {"success 14", "failure 8"},
     Hostile::Usable,
     [](const Dialogue&, const Folder& f) {
         // The new bytes are appended to the kept part, never replacing it.
         EXPECT_EQ(ReadFile(f.Local()), kPrecious + std::string(30, 'y'));
     }},
    {"ShortAsciiDownloadIsNotJudged",
     [](ScriptedPeer& p) {
         // In ASCII type, line-end conversion changes the byte count, so an announced size is not
         // compared.
         PassiveRetrieve(p, "150 Opening ASCII mode data connection for a.txt (1000 bytes)");
         p.DataSend(std::string(500, 'x')).DataClose().Reply("226 Transfer complete");
     },
     [](TNMFTP& f, const Folder& d) { f.Download("a.bin", d.Local().string()); },
     {"ok", ""},
     {"success 9"}},
    {"EmptyLocalNameStaysInTheFolder",
     [](ScriptedPeer& p) {
         // An empty local name takes only the last part of the remote name, so the file lands in
         // the current folder.
         p.ExpectPasv().Expect("RETR ../../evil.txt").Reply("150 Opening").DataAccept();
         p.DataSend("evil").DataClose().Reply("226 Transfer complete");
     },
     [](TNMFTP& f, const Folder&) { f.Download("../../evil.txt", ""); },
     {"ok", ""},
     {"success 9"},
     Hostile::Usable,
     [](const Dialogue&, const Folder& f) {
         // SetUp made f.dir the current folder, which is where the bare name must land.
         EXPECT_EQ(ReadFile(f.dir / "evil.txt"), "evil");
         // Two levels up is still inside the test's own folder, so a file there would show the
         // path was followed.
         EXPECT_FALSE(fs::exists(f.dir.parent_path().parent_path() / "evil.txt"));
     }},
    {"EmptyLocalNameOfAnAbsolutePath",
     [](ScriptedPeer& p) {
         // An absolute remote path with ".." also reduces to its bare name.
         p.ExpectPasv().Expect("RETR /etc/a/../evil.txt").Reply("150 Opening").DataAccept();
         p.DataSend("evil").DataClose().Reply("226 Transfer complete");
     },
     [](TNMFTP& f, const Folder&) { f.Download("/etc/a/../evil.txt", ""); },
     {"ok", ""},
     {"success 9"},
     Hostile::Usable,
     [](const Dialogue&, const Folder& f) { EXPECT_EQ(ReadFile(f.dir / "evil.txt"), "evil"); }},

    // The data connection: no stranger on the data port, no port the reply cannot name.
    {"StrangerOnTheActiveDataPort",
     [](ScriptedPeer& p) {
         p.ExpectPort().Expect("STOR r.txt").Reply("150 Ok to send data.").StrangerConnect("127.0.0.2", 3000);
         // Only the connection from the peer itself must carry the upload.
         p.DataConnect().DataReceiveAll(5000).Reply("226 Transfer complete");
     },
     [](TNMFTP& f, const Folder& d) {
         f.SetPassive(false);
         f.Upload(d.Up().string(), "r.txt");
     },
     {"ok", ""},
     {"success 9"},
     Hostile::Usable,
     [](const Dialogue& d, const Folder&) {
         EXPECT_TRUE(d.peer.DataBytes() == kUpload);
         // The active address the peer recorded stays the loopback address the client announced.
         EXPECT_EQ(d.peer.ActiveAddress().host, "127.0.0.1");
     }},
    {"PasvPieceBeyondAByte",
     [](ScriptedPeer& p) { p.Expect("PASV").Reply("227 Entering Passive Mode (127,0,0,1,300,5)"); },
     [](TNMFTP& f, const Folder& d) { f.Upload(d.Up().string(), "r.txt"); },
     {"EConvertError", "Port invalide dans la réponse PASV : 300,5"},
     {"failure 9"}},
    {"PasvPortZero",
     [](ScriptedPeer& p) { p.Expect("PASV").Reply("227 Entering Passive Mode (127,0,0,1,0,0)"); },
     [](TNMFTP& f, const Folder& d) { f.Download("a.bin", d.Local().string()); },
     {"EConvertError", "Port invalide dans la réponse PASV : 0,0"},
     {"failure 9"},
     Hostile::Usable,
     LocalUntouched},

    // Cancel and Abort end any wait, also while data keeps coming.
    {"CancelDuringAnEndlessListing",
     [](ScriptedPeer& p) {
         // One hundred listing lines the peer streams over and over, so the listing never ends by
         // itself.
         std::string lines;
         for (int i = 0; i < 100; ++i)
             lines += "-rw-r--r-- 1 u g 10 Jan 01 2026 f" + std::to_string(i) + "\r\n";
         p.ExpectPasv()
             .Expect("LIST")
             .Reply("150 Here comes the listing.")
             .DataAccept()
             .DataStream(lines, 5000);
         // After cancelling, the client must send ABOR and read its reply, leaving the control
         // connection usable.
         p.Expect("ABOR").Reply("226 ABOR successful");
     },
     [](TNMFTP& f, const Folder&) {
         // Fires Cancel after 200 while List is still blocked receiving.
         Later cancel(200, [&f] { f.Cancel(); });
         f.List();
     },
     {"EAbortError", "Transfert abandonné"},
     {}},
    {"CancelDuringAnEndlessDownload",
     [](ScriptedPeer& p) {
         // An endless stream of 'z' bytes: only Cancel can end this download.
         PassiveRetrieve(p, "150 Opening BINARY mode data connection for a.bin");
         // ABOR must follow the cancel on the control connection.
         p.DataStream(std::string(4096, 'z'), 5000).Expect("ABOR").Reply("226 ABOR successful");
     },
     [](TNMFTP& f, const Folder& d) {
         Later cancel(200, [&f] { f.Cancel(); });
         f.Download("a.bin", d.Local().string());
     },
     {"EAbortError", "Envoi de Socket abandonné"},
     {"failure 9"},
     Hostile::Usable,
     [](const Dialogue&, const Folder& f) {
         // The part received before the cancel is kept and holds nothing but streamed bytes.
         const std::string part = ReadFile(f.Local());
         EXPECT_FALSE(part.empty());
         EXPECT_EQ(part.find_first_not_of('z'), std::string::npos) << "the part that came is kept";
     }},
    {"CancelDuringAStalledUpload",
     [](ScriptedPeer& p) {
         // The peer reads 65536 bytes and then stops reading, so the client's send blocks.
         p.ExpectPasv()
             .Expect("STOR r.txt")
             .Reply("150 Ok to send data.")
             .DataAccept()
             .DataReadBytes(65536, 3000);
     },
     [](TNMFTP& f, const Folder& d) {
         // 16 << 20 = 16777216 bytes.
         WriteFile(d.Up(), Bytes(16 << 20));  // more than the socket buffers of both ends hold
         // Cancel must end a send that is blocked on full buffers, not only a receive.
         Later cancel(300, [&f] { f.Cancel(); });
         f.Upload(d.Up().string(), "r.txt");
     },
     {"EAbortError", "Envoi de Socket abandonné"},
     {"failure 9"}},
    {"AbortDuringTheCompletionWait",
     [](ScriptedPeer& p) { PassiveStore(p), p.Stall(2000).Reply("226 Too late"); },
     [](TNMFTP& f, const Folder& d) {
         // Abort at 400 comes while the peer stalls 2000 before "226 Too late"; the late reply is
         // still on its way, so the control connection is left open and not probed.
         Later abort(400, [&f] { f.Abort(); });
         f.Upload(d.Up().string(), "r.txt");
     },
     {"EAbortError", "ReadLn de Socket abandonnée"},
     {"failure 9"},
     Hostile::Open},

    // Sizes are 64-bit.
    {"AllocateBeyond32Bits",
     [](ScriptedPeer& p) { p.Expect("ALLO 5000000000").Reply("200 ALLO ok"); },
     [](TNMFTP& f, const Folder&) { f.Allocate(5000000000LL); },
     {"ok", ""},
     {"success 14"}},
};

// Each case runs in a fresh folder with local.txt and up.txt, and with that folder as the current
// one.
class HostileDialogue : public ::testing::TestWithParam<Hostile> {
  protected:
    void SetUp() override {
        // The case folder is <temp>/ftp-hostile-<pid>/a/b, so two levels up is still the test's
        // own folder.
        folder_.dir = fs::temp_directory_path() / ("ftp-hostile-" + std::to_string(::getpid())) / "a" / "b";
        // Leftovers from an earlier run with the same pid are removed first.
        fs::remove_all(folder_.dir.parent_path().parent_path());
        fs::create_directories(folder_.dir);
        WriteFile(folder_.Local(), kPrecious);
        WriteFile(folder_.Up(), kUpload);
        // The former current folder is saved because downloads without a local name write relative
        // to the current folder.
        saved_ = fs::current_path();
        fs::current_path(folder_.dir);  // downloads without a local name land here
    }
    void TearDown() override {
        // The current folder is restored before the tree under it is removed.
        fs::current_path(saved_);
        fs::remove_all(folder_.dir.parent_path().parent_path());
    }
    Folder folder_;
    fs::path saved_;
};

TEST_P(HostileDialogue, EndsAsATrustworthyClientWould) {
    const Hostile& c = GetParam();
    Dialogue d;
    d.ftp->SetPassive(true);
    // Records each failure report with its command type, and leaves handled false.
    d.ftp->OnFailure = [&d](bool& handled, TCmdType t) {
        d.events.push_back("failure " + std::to_string(t));
        handled = false;
    };
    // Login adds the login steps to the peer's script before the case adds its own.
    Login(d);
    if (c.server) c.server(d.peer);
    // A case that leaves the control connection usable must answer a NOOP, so the peer expects one
    // at the end of its script.
    if (c.control == Hostile::Usable) d.peer.Expect("NOOP").Reply("200 NOOP ok");
    // The peer's script must be complete before it starts and before the client connects.
    d.peer.Start();
    d.ftp->Connect();
    // Reports from the login are dropped so that only the request's reports are compared.
    d.events.clear();
    d.watchdog.SetEnabled(true);

    // The request runs after connecting, so a case's own time-out set inside it does not affect
    // the login.
    EXPECT_EQ(OutcomeOf([&] { c.request(*d.ftp, folder_); }), c.outcome);
    EXPECT_EQ(d.events, c.events);
    if (c.control == Hostile::Usable) {
        // Some cases lowered the time-out; the probe gets enough time so a slow machine does not
        // fail it.
        d.ftp->SetTimeOut(5000);
        EXPECT_EQ(OutcomeOf([&] { d.ftp->DoCommand("NOOP"); }), (Outcome{"ok", ""}));
    }
    // Only a Closed case may end disconnected; Open and Usable cases must still be connected.
    EXPECT_EQ(d.ftp->Connected(), c.control != Hostile::Closed);
    if (c.check) c.check(d, folder_);
    // A script cut short by the client's close cannot finish, so its success is not checked.
    if (!c.serverCutShort) {
        ASSERT_TRUE(d.peer.Wait(5000));
        EXPECT_TRUE(d.peer.Ok()) << d.peer.FailureText();
    }
}

// Names each instance after its case, e.g.
// Ftp/HostileDialogue.EndsAsATrustworthyClientWould/PasvPortZero.
INSTANTIATE_TEST_SUITE_P(Ftp, HostileDialogue, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The login's values go into command lines too: refused before the connection is even made.
TEST(HostileLogin, ValuesWithLineBreaksAreRefusedBeforeConnecting) {
    // User, password, both firewall values and the host used through a proxy each go into a
    // command line.
    const std::function<void(TNMFTP&)> cases[] = {
        [](TNMFTP& f) { f.SetUserID("u\r\nDELE index.html"); },
        [](TNMFTP& f) { f.SetPassword("pw\nSITE CHMOD 777 x"); },
        [](TNMFTP& f) { f.SetFWAuthenticate(true), f.SetFWUserID("fw\r"); },
        [](TNMFTP& f) { f.SetFWAuthenticate(true), f.SetFWPassword(std::string("fw\0x", 4)); },
        [](TNMFTP& f) { f.SetProxy("127.0.0.1"), f.SetHost("ftp.example.org\r\nDELE x"); },
    };
    // A fresh Dialogue per value, so each refusal happens on a client that has never connected.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Dialogue d;
        // The peer has no script, so any connection or byte would show up as a failure.
        d.peer.Start();  // no step: a connection would be a failure of the test
        cases[i](*d.ftp);
        EXPECT_EQ(OutcomeOf([&] { d.ftp->Connect(); }), (Outcome{"EFTPBadArgument", kBadArgument})) << i;
        EXPECT_FALSE(d.ftp->Connected()) << i;
        // The refusal comes before connecting, so the peer received nothing.
        EXPECT_TRUE(d.peer.Received().empty()) << i;
    }
}

// A password filled in by the authentication handler is checked too, before USER is sent.
TEST(HostileLogin, ValueFromTheAuthenticationHandlerIsChecked) {
    // The empty password makes the client ask the authentication handler, which supplies a value
    // with a line break.
    Dialogue d;
    d.ftp->SetPassword("");
    d.ftp->OnAuthenticationNeeded = [&d](bool&) { d.ftp->SetPassword("pw\r\nDELE x"); };
    // The peer expects QUIT right after the banner: the bad password is refused before USER is
    // sent and the session is closed politely.
    d.peer.Accept().Reply("220 Ready").Expect("QUIT").Reply("221 Bye");
    d.peer.Start();
    EXPECT_EQ(OutcomeOf([&] { d.ftp->Connect(); }), (Outcome{"EFTPBadArgument", kBadArgument}));
    ASSERT_TRUE(d.peer.Wait(5000));
    EXPECT_TRUE(d.peer.Ok()) << d.peer.FailureText();
}

// A listing that never ends costs no unbounded memory: the parser stops at its cap and List fails.
TEST(HostileListing, ParsedListingStopsAtItsCap) {
    // Feeds ten more lines than the cap to show the parser stops adding entries rather than
    // failing on the first extra line.
    NMFtp::TFTPUnixList parser;
    for (int i = 0; i < NMFtp::TFTPDirectoryList::kMaxEntries + 10; ++i)
        parser.ParseLine("-rw-r--r-- 1 u g 10 Jan 01 2026 f");
    EXPECT_TRUE(parser.Full());
    // Exactly kMaxEntries are kept; the extra lines are dropped.
    EXPECT_EQ(parser.NameList().Count(), NMFtp::TFTPDirectoryList::kMaxEntries);
}

}  // namespace
