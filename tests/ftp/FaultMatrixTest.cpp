// The fault matrix: every operation of the FTP client, in passive and active mode, against a server that
// fails at one step of the dialogue in one way: it closes or resets the control connection, stops
// answering, answers with noise or with a line that never ends, or closes, resets or stalls the data
// connection midway. The cells are generated from each operation's dialogue (a table of steps) and the
// faults that apply to each kind of step. A listing, an upload and a download run over IPv6 as well,
// where the set-up steps are "EPSV" and "EPRT". A second suite runs the login, a listing, a download and
// an upload with TLS required against a server whose TLS fails (TlsFaultMatrix, below).
//
// For every cell: the operation ends, well before the watchdog, with the failure its kind of fault calls
// for (or with the success that a reply without digits is documented to give); a failure never comes
// with a success report; no descriptor is left open; and the component logs in again and lists after
// Disconnect and Connect.
//
// FAULT_MATRIX_REPORT=<file> appends one line per cell: operation, mode, step ("TLS" for the TLS suite),
// fault, outcome, time.
// FM_TRACE=1 prints the client's status texts, down to its trace level.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ftp/FtpTestUtil.h"
#include "net/ftp/NMFtp.h"
#include "platform/vcl/Forms.h"
#include "support/ScriptedPeer.h"
#include "support/TestCertificates.h"

// POSIX after the socket component's headers.
#include <unistd.h>

namespace fs = std::filesystem;
using ftptest::Outcome;
using ftptest::OutcomeOf;
using NMFtp::FTPException;
using NMFtp::TCmdType;
using NMFtp::TNMFTP;
using testsupport::ScriptedPeer;

namespace {

constexpr int kTimeOut = 500;           // the client's TimeOut in every cell
constexpr int kWatchdogMs = 5000;       // a phase still running after this long is a hang
constexpr int kPeerPatienceMs = 15000;  // how long the peer waits for the client's next move
constexpr const char* kUser = "u12345678";
constexpr const char* kPass = "s3cretpw";
constexpr std::int64_t kRestPosition = 1000;

// A reply that is no FTP reply: binary bytes, no leading digits, a zero byte, no continuation mark.
const std::string kNoise = std::string("\x16\x03\x01garbage\x00\xff\xfe reply", 19);

enum class Op {
    Connect,
    ChangeDir,
    MakeDirectory,
    RemoveDir,
    Delete,
    Rename,
    GetCurrentDir,
    Mode,
    Reinitialize,
    Allocate,
    DoCommand,
    Disconnect,
    List,
    Nlist,
    Upload,
    UploadAppend,
    UploadUnique,
    UploadRestore,
    Download,
    DownloadRestore,
};

const char* OpName(Op op) {
    static const char* const names[] = {
        "Connect",      "ChangeDir",     "MakeDirectory", "RemoveDir",    "Delete",
        "Rename",       "GetCurrentDir", "Mode",          "Reinitialize", "Allocate",
        "DoCommand",    "Disconnect",    "List",          "Nlist",        "Upload",
        "UploadAppend", "UploadUnique",  "UploadRestore", "Download",     "DownloadRestore",
    };
    return names[static_cast<int>(op)];
}

bool Transfers(Op op) { return op >= Op::List; }
bool AlwaysActive(Op op) { return op == Op::Nlist || op == Op::UploadUnique; }
bool Uploads(Op op) { return op >= Op::Upload && op <= Op::UploadRestore; }

enum class Fault {
    None,          // the whole dialogue as it should be
    CloseControl,  // the server closes the control connection instead of replying
    ResetControl,  // the server resets it
    Silent,        // the server reads the command and never answers
    Noise,         // the reply is noise (no digits); the dialogue goes on
    EndlessLine,   // the reply is 70,000 bytes without a line end, then silence
    CloseData,     // the data connection is closed midway, then "426"
    ResetData,     // the data connection is reset midway, then "426"
    StallData,     // the data connection opens and then nothing moves
    NoConnection,  // active mode: the server never connects to the client
};

const char* FaultName(Fault f) {
    static const char* const names[] = {"None",      "CloseControl", "ResetControl", "Silent",
                                        "Noise",     "EndlessLine",  "CloseData",    "ResetData",
                                        "StallData", "NoConnection"};
    return names[static_cast<int>(f)];
}

// What the client does after a noise reply, by the documented rules (a reply without digits has code 0).
enum class AfterNoise {
    Continue,  // code 0 is an acceptance: the dialogue goes on
    Stop,      // the passive reply has no port: the integer conversion error ends the operation
    Refuse,  // only some codes accept the step (the greeting's 220, a 2xx login or single command, "350" to a
             // restart, a 2xx completion): the reply fails it
};

// One step of an operation's dialogue, from the server's side.
struct Step {
    std::string name;  // the command ("USER", "PASV"...), "greeting", "data" or "completion"
    bool data = false;
    bool faultable = true;
    AfterNoise afterNoise = AfterNoise::Continue;
    std::function<void(ScriptedPeer&)> expect;  // reads the client's command; empty when none comes
    std::function<void(ScriptedPeer&)> answer;  // the server's normal reply or data movement
    // Data steps.
    bool upload = false;
    bool passive = false;
    std::string bytes;  // what the server sends (downloads, listings)
    std::string part;   // what it sends before a fault midway
};

Step Command(std::string name, std::string line, std::string reply,
             AfterNoise afterNoise = AfterNoise::Continue) {
    Step s;
    s.name = std::move(name);
    s.afterNoise = afterNoise;
    s.expect = [line](ScriptedPeer& p) { p.Expect(line); };
    s.answer = [reply](ScriptedPeer& p) { p.Reply(reply); };
    return s;
}

Step Unprompted(std::string name, std::string reply, bool faultable = true,
                AfterNoise afterNoise = AfterNoise::Continue) {
    Step s;
    s.name = std::move(name);
    s.faultable = faultable;
    s.afterNoise = s.name == "completion" ? AfterNoise::Refuse : afterNoise;
    s.answer = [reply](ScriptedPeer& p) { p.Reply(reply); };
    return s;
}

Step SetUp(bool passive, bool v6) {
    Step s;
    if (v6 && passive) {
        s.name = "EPSV";
        s.afterNoise = AfterNoise::Stop;
        s.expect = [](ScriptedPeer& p) { p.Expect("EPSV"); };
        s.answer = [](ScriptedPeer& p) { p.ReplyEpsv(); };
    } else if (v6) {
        s.name = "EPRT";
        s.expect = [](ScriptedPeer& p) { p.ExpectEprt(""); };
        s.answer = [](ScriptedPeer& p) { p.Reply("200 EPRT command successful. Consider using EPSV."); };
    } else if (passive) {
        s.name = "PASV";
        s.afterNoise = AfterNoise::Stop;
        s.expect = [](ScriptedPeer& p) { p.Expect("PASV"); };
        s.answer = [](ScriptedPeer& p) { p.ReplyPasv(); };
    } else {
        s.name = "PORT";
        s.expect = [](ScriptedPeer& p) { p.ExpectPort(""); };
        s.answer = [](ScriptedPeer& p) { p.Reply("200 PORT command successful. Consider using PASV."); };
    }
    return s;
}

Step Data(bool upload, bool passive, std::string bytes = "", std::string part = "") {
    Step s;
    s.name = "data";
    s.data = true;
    s.upload = upload;
    s.passive = passive;
    s.bytes = std::move(bytes);
    s.part = std::move(part);
    return s;
}

void OpenData(ScriptedPeer& p, const Step& s) {
    if (s.passive)
        p.DataAccept();
    else
        p.DataConnect();
}

std::string Content(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + 7) & 0xff);
    return s;
}

// The local files of the transfers, in a folder of this process, each made when first needed.
const fs::path& WorkDir() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("ftp-fault-" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

std::string MakeFile(const char* name, std::size_t size) {
    const std::string path = (WorkDir() / name).string();
    std::ofstream(path, std::ios::binary) << Content(size);
    return path;
}

// Uploads whose data is not the faulted step.
const std::string& SmallFile() {
    static const std::string path = MakeFile("small.bin", 100 * 1000);
    return path;
}

// Uploads that a fault cuts midway or stalls: more than the socket buffers of both ends hold.
const std::string& LargeFile() {
    static const std::string path = MakeFile("large.bin", 16 * 1024 * 1024);
    return path;
}

// What the server sends for a download.
const std::string& ServerFile() {
    static const std::string bytes = Content(200 * 1000);
    return bytes;
}

const std::string kListing =
    "-rw-r--r--    1 1000     1000         1024 Dec 11 07:00 a.txt\r\n"
    "-rw-r--r--    1 1000     1000         2048 Dec 11 07:01 b.txt\r\n"
    "drwxr-xr-x    2 1000     1000         4096 Dec 11 07:02 quil\r\n";
const std::string kListingPart = "-rw-r--r--    1 1000     1000         1024 Dec 11 07:00 a.txt\r\n";

std::string RetrReply(std::size_t n) {
    return "150 Opening BINARY mode data connection for f.bin (" + std::to_string(n) + " bytes).";
}

// The dialogue of one operation after the login (for Connect: the login itself).
std::vector<Step> Dialogue(Op op, bool passive, bool v6) {
    const std::string& bytes = ServerFile();
    const std::string rest = bytes.substr(kRestPosition);
    switch (op) {
        case Op::Connect:
            return {
                Unprompted("greeting", "220 (Envoi test server)", true, AfterNoise::Refuse),
                Command("USER", std::string("USER ") + kUser, "331 Please specify the password.",
                        AfterNoise::Refuse),
                Command("PASS", std::string("PASS ") + kPass, "230 Login successful.", AfterNoise::Refuse)};
        case Op::ChangeDir:
            return {Command("CWD", "CWD quil", "250 Directory successfully changed.", AfterNoise::Refuse)};
        case Op::MakeDirectory:
            return {Command("MKD", "MKD nouveau", "257 \"/memoire/nouveau\" created", AfterNoise::Refuse)};
        case Op::RemoveDir:
            return {Command("RMD", "RMD ancien", "250 Remove directory operation successful.",
                            AfterNoise::Refuse)};
        case Op::Delete:
            return {Command("DELE", "DELE a.txt", "250 Delete operation successful.", AfterNoise::Refuse)};
        case Op::Rename:
            return {Command("RNFR", "RNFR a.txt", "350 Ready for RNTO."),
                    Command("RNTO", "RNTO b.txt", "250 Rename successful.")};
        case Op::GetCurrentDir:
            return {
                Command("PWD", "PWD", "257 \"/memoire/quil\" is the current directory", AfterNoise::Refuse)};
        case Op::Mode:
            return {Command("TYPE", "TYPE L 8", "200 Switching to Binary mode.", AfterNoise::Refuse)};
        case Op::Reinitialize:
            return {Command("REIN", "REIN", "220 Service ready for new user.", AfterNoise::Refuse)};
        case Op::Allocate:
            return {Command("ALLO", "ALLO 1024", "202 ALLO command ignored.", AfterNoise::Refuse)};
        case Op::DoCommand:
            return {Command("NOOP", "NOOP", "200 NOOP ok.", AfterNoise::Refuse)};
        case Op::Disconnect:
            return {Command("QUIT", "QUIT", "221 Goodbye.")};
        case Op::List:
            return {Command("SYST", "SYST", "215 UNIX Type: L8"), SetUp(passive, v6),
                    Command("LIST", "LIST", "150 Here comes the directory listing."),
                    Data(false, passive, kListing, kListingPart),
                    Unprompted("completion", "226 Directory send OK.")};
        case Op::Nlist:
            return {SetUp(false, v6), Command("NLST", "NLST", "150 Here comes the directory listing."),
                    Data(false, false, "a.txt\r\nb.txt\r\nquil\r\n", "a.txt\r\n"),
                    Unprompted("completion", "226 Directory send OK.")};
        case Op::Upload:
        case Op::UploadAppend: {
            const std::string verb = op == Op::Upload ? "STOR" : "APPE";
            return {SetUp(passive, v6), Command(verb, verb + " f.bin", "150 Ok to send data."),
                    Data(true, passive), Unprompted("completion", "226 Transfer complete.")};
        }
        case Op::UploadUnique:
            return {SetUp(false, v6), Command("STOU", "STOU", "150 FILE: f.bin.1"), Data(true, false),
                    Unprompted("completion", "226 Transfer complete.")};
        case Op::UploadRestore:
            return {SetUp(passive, v6),
                    Command("REST", "REST " + std::to_string(kRestPosition),
                            "350 Restart position accepted (1000).", AfterNoise::Refuse),
                    Command("STOR", "STOR f.bin", "150 Ok to send data."), Data(true, passive),
                    Unprompted("completion", "226 Transfer complete.")};
        case Op::Download:
            return {SetUp(passive, v6), Command("RETR", "RETR f.bin", RetrReply(bytes.size())),
                    Data(false, passive, bytes, bytes.substr(0, 50 * 1000)),
                    Unprompted("completion", "226 Transfer complete.")};
        case Op::DownloadRestore:
            return {SetUp(passive, v6),
                    Command("REST", "REST " + std::to_string(kRestPosition),
                            "350 Restart position accepted (1000).", AfterNoise::Refuse),
                    Command("RETR", "RETR f.bin", RetrReply(rest.size())),
                    Data(false, passive, rest, rest.substr(0, 50 * 1000)),
                    Unprompted("completion", "226 Transfer complete.")};
    }
    return {};
}

struct Cell {
    Op op;
    bool passive;
    int step;  // index into the dialogue; -1 for Fault::None
    std::string stepName;
    Fault fault;
    bool v6 = false;  // over ::1 rather than 127.0.0.1
};

// How GoogleTest and CTest show a cell.
void PrintTo(const Cell& c, std::ostream* os) {
    *os << OpName(c.op) << (c.passive ? " passive " : " ") << c.stepName << " " << FaultName(c.fault)
        << (c.v6 ? " IPv6" : "");
}

std::vector<Fault> FaultsOf(const Step& s) {
    if (!s.faultable) return {};
    if (!s.data)
        return {Fault::CloseControl, Fault::ResetControl, Fault::Silent, Fault::Noise, Fault::EndlessLine};
    std::vector<Fault> faults = {Fault::CloseData, Fault::ResetData, Fault::StallData};
    if (!s.passive) faults.push_back(Fault::NoConnection);
    return faults;
}

std::vector<Cell> AllCells() {
    std::vector<Cell> cells;
    for (int o = 0; o <= static_cast<int>(Op::DownloadRestore); ++o) {
        const Op op = static_cast<Op>(o);
        const std::vector<bool> modes = !Transfers(op)     ? std::vector<bool>{false}
                                        : AlwaysActive(op) ? std::vector<bool>{false}
                                                           : std::vector<bool>{true, false};
        const bool alsoV6 = op == Op::List || op == Op::Upload || op == Op::Download;
        for (const bool v6 : alsoV6 ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
            for (const bool passive : modes) {
                cells.push_back({op, passive, -1, "all", Fault::None, v6});
                const auto steps = Dialogue(op, passive, v6);
                for (int i = 0; i < static_cast<int>(steps.size()); ++i)
                    for (const Fault f : FaultsOf(steps[i]))
                        cells.push_back({op, passive, i, steps[i].name, f, v6});
            }
        }
    }
    return cells;
}

std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
    const Cell& c = info.param;
    std::string mode = !Transfers(c.op)     ? ""
                       : AlwaysActive(c.op) ? "_AlwaysActive"
                       : c.passive          ? "_Passive"
                                            : "_Active";
    return std::string(OpName(c.op)) + mode + "_" + c.stepName + "_" + FaultName(c.fault) + (c.v6 ? "_IPv6" : "");
}

// ---- The server's side of a cell ----

// The login that every operation but Connect starts from, and that the recovery repeats.
void Login(ScriptedPeer& p) {
    p.Accept().Reply("220 (Envoi test server)");
    p.Expect(std::string("USER ") + kUser).Reply("331 Please specify the password.");
    p.Expect(std::string("PASS ") + kPass).Reply("230 Login successful.");
}

void NormalStep(ScriptedPeer& p, const Step& s) {
    if (!s.data) {
        if (s.expect) s.expect(p);
        s.answer(p);
        return;
    }
    OpenData(p, s);
    if (s.upload) {
        p.DataReceiveAll(kPeerPatienceMs);
    } else {
        p.DataSend(s.bytes).DataClose();
    }
}

// Plays the faulted step; returns whether the control connection is still open afterwards and the dialogue
// goes on as normal.
struct FaultEnd {
    bool controlOpen;
    bool goOn;
};

FaultEnd FaultyStep(ScriptedPeer& p, const Step& s, Fault f) {
    const std::string endless(70000, 'x');
    if (!s.data) {
        if (s.expect) s.expect(p);
        switch (f) {
            case Fault::CloseControl:
                p.Close();
                return {false, false};
            case Fault::ResetControl:
                p.Reset();
                return {false, false};
            case Fault::Silent:
                return {true, false};
            case Fault::Noise:
                p.Send(kNoise + "\r\n");
                return {true, s.afterNoise == AfterNoise::Continue};
            case Fault::EndlessLine:
                p.Send(endless);
                return {true, false};
            default:
                break;
        }
        ADD_FAILURE() << "no such control fault";
        return {false, false};
    }
    switch (f) {
        case Fault::CloseData:
        case Fault::ResetData:
            OpenData(p, s);
            if (s.upload)
                p.DataReadBytes(64 * 1024, kPeerPatienceMs);
            else
                p.DataSend(s.part);
            if (f == Fault::CloseData)
                p.DataClose();
            else
                p.DataReset();
            p.Reply("426 Connection closed; transfer aborted.");
            return {true, false};
        case Fault::StallData:
            OpenData(p, s);
            if (!s.upload) p.DataSend(s.part);
            return {true, false};
        case Fault::NoConnection:
            return {true, false};
        default:
            break;
    }
    ADD_FAILURE() << "no such data fault";
    return {false, false};
}

// The probe of the recovery: a listing in the cell's mode.
void ProbeListing(ScriptedPeer& p, bool passive, bool tls = false) {
    ftptest::ExpectDataSetUp(p, passive);
    p.Expect("LIST").Reply("150 Here comes the directory listing.");
    if (passive)
        p.DataAccept();
    else
        p.DataConnect();
    if (tls)
        p.DataStartTls(true).DataSend("probe.txt\r\n").DataEndTls();
    else
        p.DataSend("probe.txt\r\n").DataClose();
    p.Reply("226 Directory send OK.");
}

void Script(ScriptedPeer& p, const Cell& c) {
    const auto steps = Dialogue(c.op, c.passive, c.v6);
    if (c.op == Op::Connect)
        p.Accept();
    else
        Login(p);
    bool controlOpen = true;
    bool goOn = true;
    for (int i = 0; i < static_cast<int>(steps.size()) && goOn; ++i) {
        if (i != c.step) {
            NormalStep(p, steps[i]);
            continue;
        }
        const FaultEnd end = FaultyStep(p, steps[i], c.fault);
        controlOpen = end.controlOpen;
        goOn = end.goOn;
    }
    // Whatever the client still sends on this connection goes unanswered, but its logout.
    if (controlOpen) p.DiscardUntilQuit(kPeerPatienceMs);
    // The recovery: a new login and a listing.
    Login(p);
    ProbeListing(p, c.passive);
    p.Expect("QUIT").Reply("221 Goodbye.");
}

// ---- The client's side ----

// The outcome a cell must have: one of the exception classes (or "ok"), and the message when it is fixed.
struct Expected {
    std::vector<std::string> types;
    std::string message = "";
};

Expected ExpectedOf(const Cell& c, const Step* s) {
    switch (c.fault) {
        case Fault::None:
            return {{"ok"}};
        case Fault::Noise:
            if (s->afterNoise == AfterNoise::Refuse) return {{"FTPException"}, kNoise + "\r\n"};
            return {{s->afterNoise == AfterNoise::Stop ? "EConvertError" : "ok"}};
        case Fault::CloseControl:
            // A server that closes on QUIT has logged the client out as asked.
            if (c.op == Op::Disconnect) return {{"ok"}};
            // List drops a failing SYST; its next command finds the connection gone.
            if (s->name == "SYST") return {{"ESockError"}};
            return {{"ESockError"}, "Connexion fermée par le serveur"};
        case Fault::ResetControl:
            if (c.op == Op::Disconnect) return {{"ok", "ESockError"}};
            return {{"ESockError"}};
        case Fault::Silent:
            return {{"EAbortError"}};
        case Fault::EndlessLine:
            // List drops the failing SYST; its next reply never comes.
            if (s->name == "SYST") return {{"EAbortError"}};
            return {{"ESockError"}, "Ligne trop longue : plus de 65536 octets sans fin de ligne"};
        case Fault::CloseData:
            // A download sees the end of the data, then the 426; an upload may fail on its next send first.
            return s->upload ? Expected{{"ESockError", "FTPException"}}
                             : Expected{{"FTPException"}, "426 Connection closed; transfer aborted.\r\n"};
        case Fault::ResetData:
            return {{"ESockError", "FTPException"}};
        case Fault::StallData:
            // Uploads and downloads end on the data socket's time-out, listings on their line loop's.
            if (c.op == Op::List || c.op == Op::Nlist) return {{"EAbortError"}, "Transfert abandonné"};
            return {{"EAbortError"}, "Envoi de Socket abandonné"};
        case Fault::NoConnection:
            return {{"ESockError"}, "Acceptation annulée"};
    }
    return {};
}

TCmdType CmdTypeOf(Op op) {
    switch (op) {
        case Op::ChangeDir:
            return NMFtp::cmdChangeDir;
        case Op::MakeDirectory:
            return NMFtp::cmdMakeDir;
        case Op::RemoveDir:
            return NMFtp::cmdRemoveDir;
        case Op::Delete:
            return NMFtp::cmdDelete;
        case Op::Rename:
            return NMFtp::cmdRename;
        case Op::GetCurrentDir:
            return NMFtp::cmdCurrentDir;
        case Op::List:
            return NMFtp::cmdList;
        case Op::Nlist:
            return NMFtp::cmdNList;
        case Op::Upload:
        case Op::UploadUnique:
        case Op::UploadRestore:
        case Op::Download:
            return NMFtp::cmdUpload;
        case Op::UploadAppend:
            return NMFtp::cmdAppend;
        case Op::DownloadRestore:
            return NMFtp::cmdDownload;
        default:
            return NMFtp::cmdDoCommand;
    }
}

std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A client wired to a scripted peer, with its outcome events recorded and a watchdog that ends any phase
// that runs too long: it stops the peer (every connection closes) and cancels the client's waits.
struct Rig {
    ScriptedPeer peer;
    std::unique_ptr<TNMFTP> ftp = std::make_unique<TNMFTP>(nullptr);
    std::vector<std::string> events;
    std::vector<std::string> items;
    Psock::TThreadTimer watchdog{nullptr};
    bool hung = false;

    explicit Rig(ScriptedPeer::Family family = ScriptedPeer::Family::kIPv4) : peer(family) {
        ftp->SetHost(peer.Host());
        ftp->SetPort(peer.Port());
        ftp->SetTimeOut(kTimeOut);
        ftp->SetUserID(kUser);
        ftp->SetPassword(kPass);
        ftp->OnConnect = [this](vcl::TObject*) { events.push_back("connect"); };
        ftp->OnSuccess = [this](TCmdType t) { events.push_back("success " + std::to_string(t)); };
        ftp->OnFailure = [this](bool&, TCmdType t) { events.push_back("failure " + std::to_string(t)); };
        ftp->OnListItem = [this](const std::string& line) { items.push_back(line); };
        if (std::getenv("FM_TRACE")) {
            ftp->SetReportLevel(8);
            ftp->OnStatus = [](vcl::TComponent*, const std::string& s) {
                fprintf(stderr, "  status: %s\n", s.c_str());
            };
        }
        watchdog.SetEnabled(false);
        watchdog.SetInterval(kWatchdogMs);
        watchdog.SetOnTimer([this](vcl::TObject*) {
            watchdog.SetEnabled(false);
            hung = true;
            peer.Stop();
            ftp->Abort();
            ftp->Cancel();
        });
    }

    // Runs one phase under the watchdog.
    Outcome Run(const std::function<void()>& f) {
        watchdog.SetEnabled(true);
        Outcome o = OutcomeOf(f);
        watchdog.SetEnabled(false);
        return o;
    }
};

// Everything that the first connection of a process opens for good (the notifier thread's wake-up
// descriptors, the event loop's) exists before the first descriptor count.
void WarmUp() {
    Rig r;
    Login(r.peer);
    r.peer.Expect("NOOP").Reply("200 NOOP ok.").Expect("QUIT").Reply("221 Goodbye.");
    r.peer.Start();
    r.ftp->Connect();
    r.ftp->DoCommand("NOOP");
    r.ftp->Disconnect();
    r.peer.Wait(5000);
}

// The local files go once every suite of the process has run.
struct RemoveWorkDir : ::testing::Environment {
    void TearDown() override { fs::remove_all(WorkDir()); }
};
[[maybe_unused]] const auto* const kRemoveWorkDir = ::testing::AddGlobalTestEnvironment(new RemoveWorkDir);

class FaultMatrix : public ::testing::TestWithParam<Cell> {
  protected:
    static void SetUpTestSuite() { WarmUp(); }
};

void RunOperation(Op op, TNMFTP& f, const std::string& upload, const std::string& download) {
    switch (op) {
        case Op::Connect:
            return f.Connect();
        case Op::ChangeDir:
            return f.ChangeDir("quil");
        case Op::MakeDirectory:
            return f.MakeDirectory("nouveau");
        case Op::RemoveDir:
            return f.RemoveDir("ancien");
        case Op::Delete:
            return f.Delete("a.txt");
        case Op::Rename:
            return f.Rename("a.txt", "b.txt");
        case Op::GetCurrentDir:
            f.GetCurrentDir();
            return;
        case Op::Mode:
            return f.Mode(3);
        case Op::Reinitialize:
            return f.Reinitialize();
        case Op::Allocate:
            return f.Allocate(1024);
        case Op::DoCommand:
            return f.DoCommand("NOOP");
        case Op::Disconnect:
            return f.Disconnect();
        case Op::List:
            f.SetParseList(true);
            return f.List();
        case Op::Nlist:
            return f.Nlist();
        case Op::Upload:
            return f.Upload(upload, "f.bin");
        case Op::UploadAppend:
            return f.UploadAppend(upload, "f.bin");
        case Op::UploadUnique:
            return f.UploadUnique(upload);
        case Op::UploadRestore:
            return f.UploadRestore(upload, "f.bin", kRestPosition);
        case Op::Download:
            return f.Download("f.bin", download);
        case Op::DownloadRestore:
            return f.DownloadRestore("f.bin", download);
    }
}

// One line of FAULT_MATRIX_REPORT: operation, mode, step, fault, outcome, time.
void ReportLine(Op op, bool passive, bool v6, const std::string& step, const char* fault, const Outcome& o,
                long long ms) {
    const char* path = std::getenv("FAULT_MATRIX_REPORT");
    if (!path) return;
    std::ofstream out(path, std::ios::app);
    std::string message = o.message;
    message.erase(
        std::remove_if(message.begin(), message.end(), [](char ch) { return ch == '\r' || ch == '\n'; }),
        message.end());
    out << OpName(op) << '|'
        << (!Transfers(op)     ? "-"
            : AlwaysActive(op) ? "active*"
            : passive          ? "passive"
                               : "active")
        << (v6 ? " IPv6" : "") << '|' << step << '|' << fault << '|' << o.type << '|' << message << '|' << ms
        << '\n';
}

void Report(const Cell& c, const Outcome& o, long long ms) {
    ReportLine(c.op, c.passive, c.v6, c.stepName, FaultName(c.fault), o, ms);
}

// The outcome is reported once, and a failure never as a success.
void ExpectReportedOnce(Op op, const Outcome& got, const std::vector<std::string>& events) {
    const std::string success = "success " + std::to_string(CmdTypeOf(op));
    const auto successes = std::count(events.begin(), events.end(), success);
    const auto connects = std::count(events.begin(), events.end(), "connect");
    if (got.type == "ok") {
        if (op == Op::Connect) {
            EXPECT_EQ(connects, 1);
        } else if (op != Op::Disconnect) {
            EXPECT_EQ(successes, 1) << ::testing::PrintToString(events);
        }
    } else {
        EXPECT_EQ(successes, 0) << ::testing::PrintToString(events);
        EXPECT_EQ(connects, 0);
        // Upload and Download pass every exception to OnFailure first.
        if (op == Op::Upload || op == Op::Download) {
            const std::string failure = "failure " + std::to_string(NMFtp::cmdUpload);
            EXPECT_NE(std::find(events.begin(), events.end(), failure), events.end());
        }
    }
}

// The component works again after Disconnect and Connect: it logs in and lists in the cell's mode.
void ExpectRecovery(Rig& r, bool passive) {
    r.Run([&] { r.ftp->Disconnect(); });
    EXPECT_FALSE(r.ftp->Connected());
    const Outcome reconnect = r.Run([&] { r.ftp->Connect(); });
    EXPECT_EQ(reconnect.type, "ok") << reconnect.message << "\n" << r.peer.FailureText();
    r.ftp->SetParseList(false);
    r.ftp->SetPassive(passive);
    r.items.clear();
    EXPECT_EQ(r.Run([&] { r.ftp->List(); }).type, "ok") << r.peer.FailureText();
    EXPECT_EQ(r.items, std::vector<std::string>{"probe.txt"});
    EXPECT_EQ(r.Run([&] { r.ftp->Disconnect(); }).type, "ok");
    EXPECT_FALSE(r.hung) << r.peer.FailureText();
}

TEST_P(FaultMatrix, FailsAsDocumentedAndRecovers) {
    const Cell& c = GetParam();
    const auto steps = Dialogue(c.op, c.passive, c.v6);
    const Step* step = c.step >= 0 ? &steps[c.step] : nullptr;
    const bool bigUpload = Uploads(c.op) && step && step->data;
    const std::string upload = bigUpload ? LargeFile() : SmallFile();
    const std::string download = (WorkDir() / "copy.bin").string();
    fs::remove(download);
    if (c.op == Op::DownloadRestore)
        std::ofstream(download, std::ios::binary) << ServerFile().substr(0, kRestPosition);

    const std::size_t descriptors = OpenDescriptors();
    {
        Rig r(c.v6 ? ScriptedPeer::Family::kIPv6 : ScriptedPeer::Family::kIPv4);
        Script(r.peer, c);
        r.peer.Start();
        if (c.op != Op::Connect) {
            ASSERT_EQ(r.Run([&] { r.ftp->Connect(); }).type, "ok") << r.peer.FailureText();
        }
        r.events.clear();
        r.ftp->SetPassive(c.passive);

        // A completion reply is awaited a minute at least whatever TimeOut says (a host may scan a large
        // file first): here the user gives up after a second and aborts.
        Psock::TThreadTimer giveUp{nullptr};
        if (step && step->name == "completion" && c.fault == Fault::Silent) {
            giveUp.SetInterval(1000);
            giveUp.SetOnTimer([&](vcl::TObject*) {
                giveUp.SetEnabled(false);
                r.ftp->Abort();
            });
            giveUp.SetEnabled(true);
        }
        const auto start = std::chrono::steady_clock::now();
        const Outcome got = r.Run([&] { RunOperation(c.op, *r.ftp, upload, download); });
        giveUp.SetEnabled(false);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        Report(c, got, ms);
        ASSERT_FALSE(r.hung) << "the operation hung: " << r.peer.FailureText();

        const Expected want = ExpectedOf(c, step);
        EXPECT_NE(std::find(want.types.begin(), want.types.end(), got.type), want.types.end())
            << "got " << got.type << " \"" << got.message << "\"";
        if (!want.message.empty() && got.type != "ok") {
            EXPECT_EQ(got.message, want.message);
        }

        ExpectReportedOnce(c.op, got, r.events);
        if (c.fault == Fault::None && (c.op == Op::Download || c.op == Op::DownloadRestore)) {
            // The baseline moved every byte.
            const std::string moved = ReadFile(download);
            EXPECT_TRUE(moved == ServerFile()) << moved.size() << " bytes written";
        }

        ExpectRecovery(r, c.passive);
        ASSERT_TRUE(r.peer.Wait(5000)) << r.peer.FailureText();
        EXPECT_TRUE(r.peer.Ok()) << r.peer.FailureText();
        if (c.fault == Fault::None && Uploads(c.op)) {
            // The server has seen every byte of the baseline upload (UploadUnique does not wait for it).
            const std::string want = ReadFile(upload).substr(c.op == Op::UploadRestore ? kRestPosition : 0);
            const std::string moved = r.peer.DataBytes();
            EXPECT_TRUE(moved == want) << moved.size() << " bytes received of " << want.size();
        }
    }
    EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors left open";
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(AllCells()), CellName);

// ---- FTP over TLS ----
//
// The same checks for a session with TLS required ("AUTH TLS", then "PBSZ 0" and "PROT P" at the login; every
// data connection encrypted and resuming the control connection's session), against a server whose TLS
// fails: at the handshake of the control connection, or on the data connection of a listing, a download or
// an upload.

enum class TlsFault {
    None,                 // the whole dialogue over TLS as it should be
    HandshakeAlert,       // "234", then a fatal alert in answer to the ClientHello
    HandshakeClose,       // "234", then the connection closed in answer to the ClientHello
    PlainAfterAuth,       // "234", then a plain reply where the handshake should be
    HandshakeSilent,      // "234", then no answer to the ClientHello
    DataHandshakeAlert,   // the data connection's ClientHello answered by a fatal alert
    DataHandshakeSilent,  // the data connection's ClientHello never answered
    DataAlert,            // a fatal alert midway, then "426"
    DataGarbage,          // bytes outside any record midway, then "426"
    DataNoResumption,     // the data connection cannot resume the session: "522", the data connection closed
    DataTruncated,        // the data ends without close_notify, then "226"
    DataTruncatedRecord,  // the data ends in the middle of a record, then "226"
    Cancel,               // the user cancels while the data moves (or, for an upload, is stuck)
};

const char* TlsFaultName(TlsFault f) {
    static const char* const names[] = {"None",
                                        "HandshakeAlert",
                                        "HandshakeClose",
                                        "PlainAfterAuth",
                                        "HandshakeSilent",
                                        "DataHandshakeAlert",
                                        "DataHandshakeSilent",
                                        "DataAlert",
                                        "DataGarbage",
                                        "DataNoResumption",
                                        "DataTruncated",
                                        "DataTruncatedRecord",
                                        "Cancel"};
    return names[static_cast<int>(f)];
}

struct TlsCell {
    Op op;  // Connect, List, Upload or Download
    bool passive;
    TlsFault fault;
    bool v6 = false;
};

void PrintTo(const TlsCell& c, std::ostream* os) {
    *os << OpName(c.op) << (c.passive ? " passive " : " ") << TlsFaultName(c.fault) << (c.v6 ? " IPv6" : "");
}

std::vector<TlsCell> AllTlsCells() {
    std::vector<TlsCell> cells;
    for (const TlsFault f : {TlsFault::None, TlsFault::HandshakeAlert, TlsFault::HandshakeClose,
                             TlsFault::PlainAfterAuth, TlsFault::HandshakeSilent})
        cells.push_back({Op::Connect, false, f});
    for (const Op op : {Op::List, Op::Download, Op::Upload}) {
        for (const bool v6 : {false, true}) {
            // IPv6 once, for the transfer whose data checks are the strictest.
            if (v6 && op != Op::Download) continue;
            for (const bool passive : {true, false}) {
                for (int f = static_cast<int>(TlsFault::DataHandshakeAlert);
                     f <= static_cast<int>(TlsFault::Cancel); ++f) {
                    const TlsFault fault = static_cast<TlsFault>(f);
                    // What the server sends cannot be cut short in an upload.
                    if (op == Op::Upload &&
                        (fault == TlsFault::DataTruncated || fault == TlsFault::DataTruncatedRecord))
                        continue;
                    cells.push_back({op, passive, fault, v6});
                }
                cells.push_back({op, passive, TlsFault::None, v6});
            }
        }
    }
    return cells;
}

std::string TlsCellName(const ::testing::TestParamInfo<TlsCell>& info) {
    const TlsCell& c = info.param;
    const std::string mode = c.op == Op::Connect ? "" : c.passive ? "_Passive" : "_Active";
    return std::string(OpName(c.op)) + mode + "_" + TlsFaultName(c.fault) + (c.v6 ? "_IPv6" : "");
}

// The server's side of a login over TLS, up to "PROT P" accepted.
void TlsLogin(ScriptedPeer& p) {
    p.Accept().Reply("220 (Envoi test server)").Expect("AUTH TLS").Reply("234 Proceed with negotiation.");
    p.StartTls();
    p.Expect(std::string("USER ") + kUser).Reply("331 Please specify the password.");
    p.Expect(std::string("PASS ") + kPass).Reply("230 Login successful.");
    p.Expect("PBSZ 0").Reply("200 PBSZ set to 0.").Expect("PROT P").Reply("200 PROT now Private.");
}

// The data step of a TLS cell; returns whether the dialogue goes on to the completion reply.
bool TlsDataStep(ScriptedPeer& p, const Step& s, TlsFault f) {
    const std::string aborted = "426 Connection closed; transfer aborted.";
    // An upload's server takes a first part before it fails; a download's sends one.
    auto part = [&] {
        if (s.upload)
            p.DataReadBytes(64 * 1024, kPeerPatienceMs);
        else
            p.DataSend(s.part);
    };
    if (f == TlsFault::DataNoResumption) p.RenewTls();
    OpenData(p, s);
    switch (f) {
        case TlsFault::None:
            p.DataStartTls(true);
            if (s.upload)
                p.DataReceiveAll(kPeerPatienceMs);
            else
                p.DataSend(s.bytes).DataEndTls();
            return true;
        case TlsFault::DataHandshakeAlert:
            p.DataHandshakeRefuse(true).Reply("425 Unable to build data connection: TLS handshake failed.");
            return false;
        case TlsFault::DataHandshakeSilent:
            return false;
        case TlsFault::DataAlert:
            p.DataStartTls(true);
            part();
            p.DataSendAlert().Reply(aborted);
            return false;
        case TlsFault::DataGarbage:
            p.DataStartTls(true);
            part();
            p.DataSendGarbage("garbage in the stream\r\n").DataClose().Reply(aborted);
            return false;
        case TlsFault::DataNoResumption:
            p.DataStartTls(true);
            return false;
        case TlsFault::DataTruncated:
            p.DataStartTls(true).DataSend(s.part).DataClose();
            return true;
        case TlsFault::DataTruncatedRecord:
            p.DataStartTls(true).DataSendTruncated(s.part);
            return true;
        case TlsFault::Cancel:
            p.DataStartTls(true);
            if (s.upload) {
                p.DataReadBytes(64 * 1024, kPeerPatienceMs);  // then it reads no more
            } else {
                p.DataStream(s.part, kPeerPatienceMs).Expect("ABOR").Reply("226 ABOR successful.");
            }
            return false;
        default:
            break;
    }
    ADD_FAILURE() << "no such data fault";
    return false;
}

void TlsScript(ScriptedPeer& p, const TlsCell& c) {
    bool controlOpen = true;
    if (c.op == Op::Connect) {
        p.Accept().Reply("220 (Envoi test server)").Expect("AUTH TLS");
        switch (c.fault) {
            case TlsFault::None:
                p.Reply("234 Proceed with negotiation.");
                p.StartTls();
                p.Expect(std::string("USER ") + kUser).Reply("331 Please specify the password.");
                p.Expect(std::string("PASS ") + kPass).Reply("230 Login successful.");
                p.Expect("PBSZ 0")
                    .Reply("200 PBSZ set to 0.")
                    .Expect("PROT P")
                    .Reply("200 PROT now Private.");
                break;
            case TlsFault::HandshakeAlert:
            case TlsFault::HandshakeClose:
                p.Reply("234 Proceed with negotiation.").HandshakeRefuse(c.fault == TlsFault::HandshakeAlert);
                controlOpen = false;
                break;
            case TlsFault::PlainAfterAuth:
                p.Reply("234 Proceed with negotiation.")
                    .Reply("200 Plain text where the handshake should be.");
                break;
            case TlsFault::HandshakeSilent:
                p.Reply("234 Proceed with negotiation.");
                break;
            default:
                ADD_FAILURE() << "no such login fault";
        }
    } else {
        TlsLogin(p);
        // The rest of the dialogue: the set-up, the transfer command, the data and the completion.
        const auto steps = Dialogue(c.op, c.passive, c.v6);
        for (const Step& s : steps) {
            if (!s.data) {
                NormalStep(p, s);
                continue;
            }
            if (!TlsDataStep(p, s, c.fault)) break;
        }
    }
    // Whatever the client still sends goes unanswered, but its logout; then a new login and a listing.
    if (controlOpen) p.DiscardUntilQuit(kPeerPatienceMs);
    TlsLogin(p);
    ProbeListing(p, c.passive, true);
    p.Expect("QUIT").Reply("221 Goodbye.");
}

Expected TlsExpectedOf(const TlsCell& c) {
    const std::string truncated =
        "Connexion chiffrée interrompue sans fin TLS (close_notify) : données tronquées";
    // An upload sees the server's failure when its next send fails, or in the completion reply.
    const std::vector<std::string> uploadFailure = {"ESockError", "FTPException"};
    switch (c.fault) {
        case TlsFault::None:
            return {{"ok"}};
        case TlsFault::HandshakeAlert:
        case TlsFault::DataHandshakeAlert:
            return {{"ESockError"}, "Echec de la négociation TLS : sslv3 alert handshake failure"};
        case TlsFault::HandshakeClose:
            return {{"ESockError"}, "Le serveur a fermé la connexion pendant la négociation TLS"};
        case TlsFault::PlainAfterAuth:
            return {{"ESockError"}, "Echec de la négociation TLS : wrong version number"};
        case TlsFault::HandshakeSilent:
        case TlsFault::DataHandshakeSilent:
            return {{"EAbortError"}, "Négociation TLS abandonnée"};
        case TlsFault::DataAlert:
            if (c.op == Op::Upload) return {uploadFailure};
            return {{"ESockError"}, "Erreur TLS : sslv3 alert bad record mac"};
        case TlsFault::DataGarbage:
            if (c.op == Op::Upload) return {uploadFailure};
            return {{"ESockError"}, "Erreur TLS : wrong version number"};
        case TlsFault::DataNoResumption:
            if (c.op == Op::Upload) return {uploadFailure};
            return {{"ESockError"}, truncated};
        case TlsFault::DataTruncated:
        case TlsFault::DataTruncatedRecord:
            return {{"ESockError"}, truncated};
        case TlsFault::Cancel:
            if (c.op == Op::List) return {{"EAbortError"}, "Transfert abandonné"};
            return {{"EAbortError"}, "Envoi de Socket abandonné"};
    }
    return {};
}

class TlsFaultMatrix : public ::testing::TestWithParam<TlsCell> {
  protected:
    static void SetUpTestSuite() { WarmUp(); }
};

TEST_P(TlsFaultMatrix, FailsAsDocumentedAndRecovers) {
    const TlsCell& c = GetParam();
    const bool dataFault = c.fault != TlsFault::None && c.op != Op::Connect;
    const std::string upload = c.op == Op::Upload && dataFault ? LargeFile() : SmallFile();
    const std::string download = (WorkDir() / "copy.bin").string();
    fs::remove(download);

    const std::size_t descriptors = OpenDescriptors();
    {
        Rig r(c.v6 ? ScriptedPeer::Family::kIPv6 : ScriptedPeer::Family::kIPv4);
        r.ftp->SetSecurity(NMFtp::secTLSRequired);
        r.ftp->SetCAFile(testsupport::TestCertificate("ca"));
        r.peer.UseTls(testsupport::TestCertificate("server"), testsupport::TestCertificate("server", true));
        TlsScript(r.peer, c);
        r.peer.Start();
        if (c.op != Op::Connect) {
            ASSERT_EQ(r.Run([&] { r.ftp->Connect(); }).type, "ok") << r.peer.FailureText();
            ASSERT_TRUE(r.ftp->DataEncrypted());
        }
        r.events.clear();
        r.ftp->SetPassive(c.passive);

        Psock::TThreadTimer cancel{nullptr};
        if (c.fault == TlsFault::Cancel) {
            cancel.SetInterval(300);
            cancel.SetOnTimer([&](vcl::TObject*) {
                cancel.SetEnabled(false);
                r.ftp->Cancel();
            });
            cancel.SetEnabled(true);
        }
        const auto start = std::chrono::steady_clock::now();
        const Outcome got = r.Run([&] { RunOperation(c.op, *r.ftp, upload, download); });
        cancel.SetEnabled(false);
        ReportLine(
            c.op, c.passive, c.v6, "TLS", TlsFaultName(c.fault), got,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
        ASSERT_FALSE(r.hung) << "the operation hung: " << r.peer.FailureText();

        const Expected want = TlsExpectedOf(c);
        EXPECT_NE(std::find(want.types.begin(), want.types.end(), got.type), want.types.end())
            << "got " << got.type << " \"" << got.message << "\"";
        if (!want.message.empty() && got.type != "ok") {
            EXPECT_EQ(got.message, want.message);
        }
        ExpectReportedOnce(c.op, got, r.events);
        // A failed handshake of the control connection ends the session; a data connection's fault does not.
        EXPECT_EQ(r.ftp->Connected(), c.op != Op::Connect || c.fault == TlsFault::None);
        if (c.fault == TlsFault::None && c.op == Op::Download) {
            const std::string moved = ReadFile(download);
            EXPECT_TRUE(moved == ServerFile()) << moved.size() << " bytes written";
        }

        ExpectRecovery(r, c.passive);
        ASSERT_TRUE(r.peer.Wait(5000)) << r.peer.FailureText();
        EXPECT_TRUE(r.peer.Ok()) << r.peer.FailureText();
        if (c.fault == TlsFault::None && c.op == Op::Upload) {
            const std::string moved = r.peer.DataBytes();
            EXPECT_TRUE(moved == ReadFile(upload)) << moved.size() << " bytes received";
        }
        // Every data connection that got as far as its handshake resumed the session (the one that could
        // not excepted).
        for (std::size_t i = 0; i < r.peer.DataResumed().size(); ++i)
            EXPECT_EQ(r.peer.DataResumed()[i], c.fault != TlsFault::DataNoResumption || i > 0) << i;
    }
    EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors left open";
}

INSTANTIATE_TEST_SUITE_P(Cells, TlsFaultMatrix, ::testing::ValuesIn(AllTlsCells()), TlsCellName);

}  // namespace
