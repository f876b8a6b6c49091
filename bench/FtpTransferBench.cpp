// ftp_transfer_bench: bulk transfer through TNMFTP against the local vsftpd, compared with curl moving the
// same file to and from the same server in the same run. With --tls, the same over TLS against the local
// pure-ftpd's TLS instance (TLS required on the login and the data, the test authority trusted; vsftpd
// limits its own rate under TLS): ours with secTLSRequired, curl with --ssl-reqd, both passive.
//
// Uploads first, then downloads: for each, one warm-up pair and measured pairs (median reported; 9 for
// uploads and 5 for downloads unless --up-runs or --runs say otherwise) of one session through TNMFTP and
// one curl process, taken in turn so that a drift of the machine touches both alike. A session is the whole
// dialogue a user waits for: log-in, CWD memoire, CWD quil, TYPE I, PASV, the transfer and QUIT. curl's
// figure also holds its process start, a few milliseconds against the second or so that a large file takes.
// Every copy is checked for its size, the warm-up's byte for byte.
//
//   throughput   bytes / wall time of the session, MB/s (10^6 bytes per second)
//   CPU          user + system seconds per GiB: getrusage(RUSAGE_SELF) around our session (every thread of
//                this process), the rusage of wait4 for curl's process
//   switches     context switches (voluntary + involuntary) per GiB, from the same two rusages: nothing
//                else runs in this process during our session, so the delta is the session's own
//   faults       minor and major page faults of the client's process during the session, from the same
//                two rusages (the server's are not counted)
//   pre-fault    before each session, whichever client runs it, the source is read through and a file of
//                the transfer's size is written to the local folder and removed again (seconds per GiB
//                of that write shown): on a virtual machine whose host takes back memory the guest left
//                free for a while, the first touch of such a page costs several times a recent one's
//                (0.4 to 2 s per GiB against about 0.2 s), and the destination's new tmpfs pages, on the
//                server for an upload or here for a download, come from that free memory. The file just
//                removed puts a recently touched GiB at the head of the free memory that the session's
//                copy then takes, so that neither client draws the pages the host took back. The write's
//                own time shows how cold the memory was
//   memory       VmHWM of a fresh process of this program (--peak-child) that logs in and moves one file,
//                for the large file and a small one (--small-mib), both directions: the peak resident set
//                should stay small and not grow with the file. A fresh process rather than this one with
//                its peak reset (writing "5" to /proc/self/clear_refs): this one has mapped and compared
//                whole copies, and its heap holds what earlier runs left, so a reset peak would start from a
//                state that differs from one measure to the next; a fresh process starts each from the same
//                state, and its peak holds its start-up, its log-in and the one transfer, nothing else
//   loopback     one TCP stream over 127.0.0.1 between two threads of this process, plain blocking
//                sockets: the ceiling that the kernel and the machine set for a single connection
//
// Other work on the machine spreads the figures (the load average is shown); the fastest run of each
// client is shown next to the medians as the least disturbed one. After the tables, one "figure" line per
// measured pair and per memory measure (words of the form key=value) gives the same figures to a script
// (bench/speed-goals.sh).
//
// Both the FTP root and the local files should sit on a tmpfs, so that no disk bounds the figures; the
// bench refuses to measure otherwise unless --allow-disk is given.
//
// With --tls, what each client negotiated is read off the wire once (bench/TlsWire.h, through strace),
// beside our TlsDescription() and curl -v's own line.
//
// Reads FTP_VSFTPD_PORT, FTP_USER, FTP_PASS and FTP_ROOT_VSFTPD, with --tls FTP_PUREFTPD_TLS_PORT,
// FTP_ROOT_PUREFTPD and FTP_TLS_CA (scripts/servers/with-servers.sh exports them); every connection goes
// to 127.0.0.1. Exits 2 when the environment is missing, 1 when a transfer
// fails or a copy differs from its source, 0 otherwise (goals missed are reported, not failed).
#include "platform/winsock/PosixNames.h"
// (PosixNames.h first: the system's socket names go out of the way of the component's own.)
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/ServerPinning.h"
#include "bench/TlsWire.h"
#include "net/ftp/NMFtp.h"
#include "platform/vcl/Forms.h"

namespace fs = std::filesystem;

namespace {

using namespace benchsupport;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr int kDefaultRuns = 5;
// Uploads spread more than downloads from one pair to the next (the server's copy draws new memory), so they
// take more pairs.
constexpr int kDefaultUploadRuns = 9;
constexpr int kMaxRuns = 50;
constexpr int kDefaultSizeMiB = 1024;
constexpr int kDefaultSmallMiB = 64;
constexpr int kMaxSizeMiB = 8192;
constexpr int kLoopbackRuns = 3;
constexpr int kComponentTimeOutMs = 30000;               // any single wait of the component
constexpr int kCurlMaxTimeS = 120;                       // curl's own hard limit per transfer
constexpr auto kChildLimit = std::chrono::seconds(150);  // a spawned process taking longer is killed
constexpr auto kDefaultBudget = std::chrono::seconds(300);
constexpr auto kDefaultTlsBudget = std::chrono::seconds(600);  // TLS moves the same bytes more slowly
constexpr std::int64_t kWireCheckBytes = 64 * 1024;            // the file moved under strace

// Goals the figures are held against.
constexpr double kThroughputGoal = 1.1;     // ours / curl, at least
constexpr double kTlsThroughputGoal = 1.0;  // the same over TLS
constexpr double kCpuGoal = 0.9;            // ours / curl, at most
constexpr double kTlsCpuGoal = 1.0;         // the same over TLS, where encryption weighs alike on both
constexpr double kSwitchesGoal = 2.0;       // context switches per GiB, ours / curl, at most
constexpr double kPeakGoalMiB = 16.0;       // peak resident set of a process moving one file, below
constexpr double kTlsPeakGoalMiB = 14.0;    // the same over TLS
constexpr double kGrowthGoalMiB = 1.0;      // its growth from the small file to the large one, below

struct Settings {
    int port = 0;
    std::string user;
    std::string pass;
    fs::path root;  // the server's FTP root, as seen from here
    std::string curl = "/usr/bin/curl";
    fs::path localDir = "/dev/shm";
    std::int64_t size = kDefaultSizeMiB * kMiB;
    std::int64_t smallSize = kDefaultSmallMiB * kMiB;
    int runs = kDefaultRuns;
    int upRuns = kDefaultUploadRuns;
    bool upRunsGiven = false;
    bool allowDisk = false;
    bool pin = false;
    bool budgetGiven = false;
    Clock::duration budget = kDefaultBudget;
    bool tls = false;
    std::string caFile;                     // with --tls: the authority both clients trust
    std::string server = "vsftpd";          // its process name, for --pin
    std::string serverPids = "vsftpd.pid";  // its listener's pid file under $FTP_STATE_DIR/pids
};

// ------------------------------------------------------------------------------------------------ files ---

// Fills a file with bytes that differ from block to block, so that a lost or doubled block changes the copy.
void WritePattern(const fs::path& p, std::int64_t size, std::uint64_t seed) {
    constexpr std::size_t kBlock = 1 << 20;
    std::vector<std::uint64_t> block(kBlock / 8);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + p.string() + ": " + std::strerror(errno));
    std::uint64_t x = seed | 1;
    for (std::int64_t done = 0; done < size;) {
        for (auto& word : block) {  // xorshift64
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, size - done));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
            ::close(fd);
            throw std::runtime_error("cannot write " + p.string());
        }
        done += static_cast<std::int64_t>(n);
    }
    ::close(fd);
}

std::int64_t SizeOf(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? -1 : static_cast<std::int64_t>(n);
}

// A read-only mapping of a whole file (empty files map to nothing).
class Mapping {
  public:
    explicit Mapping(const fs::path& p) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + p.string() + ": " + std::strerror(errno));
        struct stat st {};
        ::fstat(fd, &st);
        FSize = static_cast<std::size_t>(st.st_size);
        if (FSize > 0) FData = ::mmap(nullptr, FSize, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (FData == MAP_FAILED) throw std::runtime_error("cannot map " + p.string());
    }
    ~Mapping() {
        if (FData && FData != MAP_FAILED) ::munmap(FData, FSize);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    const void* Data() const { return FData; }
    std::size_t Size() const { return FSize; }

  private:
    void* FData = nullptr;
    std::size_t FSize = 0;
};

// Throws when the copy is not the same size as the source, or (full) not the same bytes.
void CheckCopy(const fs::path& source, const fs::path& copy, bool full, const std::string& what) {
    const std::int64_t want = SizeOf(source), got = SizeOf(copy);
    if (got != want)
        throw std::runtime_error(what + ": " + copy.string() + " holds " + std::to_string(got) +
                                 " bytes, the source " + std::to_string(want));
    if (!full) return;
    const Mapping a(source), b(copy);
    if (a.Size() > 0 && std::memcmp(a.Data(), b.Data(), a.Size()) != 0)
        throw std::runtime_error(what + ": " + copy.string() + " differs from " + source.string());
}

// Reads a file through (its pages touched) and writes a file of `size` bytes to `scratch`, then removes it:
// see "pre-fault" at the top. Returns the seconds the write took.
double PreFault(const fs::path& source, const fs::path& scratch, std::int64_t size) {
    constexpr std::size_t kBlock = 1 << 20;
    std::vector<char> block(kBlock);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot open " + source.string() + ": " + std::strerror(errno));
    while (::read(in, block.data(), kBlock) > 0) {
    }
    ::close(in);
    std::fill(block.begin(), block.end(), '\x5a');  // not zeros: every page is really written
    const auto start = Clock::now();
    const int out = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot create " + scratch.string() + ": " + std::strerror(errno));
    for (std::int64_t done = 0; done < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, size - done));
        if (::write(out, block.data(), n) != static_cast<ssize_t>(n)) {
            ::close(out);
            ::unlink(scratch.c_str());
            throw std::runtime_error("cannot write " + scratch.string());
        }
        done += static_cast<std::int64_t>(n);
    }
    ::close(out);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::unlink(scratch.c_str());
    return seconds;
}

// --------------------------------------------------------------------------------------- our sessions ---

// What one session cost.
struct SessionFigures {
    double wall = 0;       // seconds
    double cpu = 0;        // user + system seconds
    long switches = 0;     // context switches, voluntary + involuntary
    long minorFaults = 0;  // page faults of the client's process, served without I/O
    long majorFaults = 0;  // and with I/O
    double preFault = 0;   // seconds of the pre-fault write before the session (see PreFault)
};

std::unique_ptr<NMFtp::TNMFTP> MakeClient(const Settings& s) {
    auto ftp = std::make_unique<NMFtp::TNMFTP>(nullptr);
    ftp->SetHost("127.0.0.1");
    ftp->SetPort(s.port);
    ftp->SetTimeOut(kComponentTimeOutMs);
    ftp->SetUserID(s.user);
    ftp->SetPassword(s.pass);
    ftp->SetPassive(true);
    if (s.tls) {
        ftp->SetSecurity(NMFtp::secTLSRequired);
        ftp->SetCAFile(s.caFile);
    }
    return ftp;
}

void LogIn(NMFtp::TNMFTP& ftp, const Settings& s) {
    ftp.Connect();
    // A figure of files moved in clear would pass for one of TLS.
    if (s.tls && !ftp.DataEncrypted())
        throw std::runtime_error("logged in, but the data would not be encrypted");
    ftp.ChangeDir("memoire");
    ftp.ChangeDir("quil");
    ftp.Mode(2);
}

// One whole session through the component: log-in, the transfer, QUIT. `tls` gets TlsDescription().
SessionFigures OurSession(const Settings& s, bool upload, const fs::path& local, const std::string& remote,
                          std::string* tls = nullptr) {
    auto ftp = MakeClient(s);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    LogIn(*ftp, s);
    if (tls) *tls = ftp->TlsDescription();
    if (upload)
        ftp->Upload(local.string(), remote);
    else
        ftp->Download(remote, local.string());
    ftp->Disconnect();
    const auto stop = Clock::now();
    ::getrusage(RUSAGE_SELF, &after);
    SessionFigures x;
    x.wall = std::chrono::duration<double>(stop - start).count();
    x.cpu = CpuOf(after) - CpuOf(before);
    x.switches = SwitchesOf(after) - SwitchesOf(before);
    x.minorFaults = after.ru_minflt - before.ru_minflt;
    x.majorFaults = after.ru_majflt - before.ru_majflt;
    return x;
}

void DeleteRemote(const Settings& s, const std::string& remote) {
    auto ftp = MakeClient(s);
    LogIn(*ftp, s);
    ftp->Delete(remote);
    ftp->Disconnect();
}

// ------------------------------------------------------------------------------------ curl's sessions ---

std::string Url(const Settings& s, const std::string& remote) {
    return "ftp://127.0.0.1:" + std::to_string(s.port) + "/memoire/quil/" + remote;
}

// curl's command line for one session; `extra` goes before the transfer's own options.
std::vector<std::string> CurlArgs(const Settings& s, bool upload, const fs::path& local,
                                  const std::string& remote, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {s.curl,
                                     "-sS",
                                     "--disable-epsv",
                                     "--max-time",
                                     std::to_string(kCurlMaxTimeS),
                                     "-u",
                                     s.user + ":" + s.pass};
    if (s.tls) args.insert(args.end(), {"--ssl-reqd", "--cacert", s.caFile});
    args.insert(args.end(), extra.begin(), extra.end());
    if (upload) {
        args.insert(args.end(), {"-T", local.string(), Url(s, remote)});
    } else {
        args.insert(args.end(), {"-o", local.string(), Url(s, remote)});
    }
    return args;
}

SessionFigures CurlSession(const Settings& s, bool upload, const fs::path& local, const std::string& remote) {
    const ChildResult r = RunChild(CurlArgs(s, upload, local, remote), false, kChildLimit);
    if (!ExitedZero(r))
        throw std::runtime_error(std::string("curl ") + (upload ? "upload" : "download") +
                                 " failed (status " + std::to_string(r.status) + ")");
    SessionFigures x;
    x.wall = r.wall;
    x.cpu = CpuOf(r.usage);
    x.switches = SwitchesOf(r.usage);
    x.minorFaults = r.usage.ru_minflt;
    x.majorFaults = r.usage.ru_majflt;
    return x;
}

// --------------------------------------------------------------------------------------- peak memory ---

std::int64_t StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::strtoll(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// In a fresh process: log in, note the peak so far, move one file, note the peak again. Prints
// "<peak before transfer KiB> <peak after KiB>" on standard output.
int PeakChild(const Settings& s, const std::string& direction, const fs::path& local,
              const std::string& remote) {
    auto ftp = MakeClient(s);
    LogIn(*ftp, s);
    const std::int64_t before = StatusKiB("VmHWM");
    if (direction == "upload")
        ftp->Upload(local.string(), remote);
    else
        ftp->Download(remote, local.string());
    const std::int64_t after = StatusKiB("VmHWM");
    ftp->Disconnect();
    std::cout << before << " " << after << std::endl;
    return 0;
}

struct Peak {
    double beforeMiB = 0;  // after start-up and log-in
    double peakMiB = 0;    // after the transfer
};

// This program in a fresh process moving one file (--peak-child).
std::vector<std::string> PeakChildArgs(const Settings& s, const std::string& direction, const fs::path& local,
                                       const std::string& remote) {
    std::vector<std::string> args = {fs::read_symlink("/proc/self/exe").string(), "--peak-child"};
    if (s.tls) args.push_back("--tls");
    args.insert(args.end(), {direction, local.string(), remote});
    return args;
}

Peak MeasurePeak(const Settings& s, const std::string& direction, const fs::path& local,
                 const std::string& remote) {
    const std::vector<std::string> args = PeakChildArgs(s, direction, local, remote);
    const ChildResult r = RunChild(args, true, kChildLimit);
    long long before = -1, after = -1;
    if (!ExitedZero(r) || std::sscanf(r.out.c_str(), "%lld %lld", &before, &after) != 2 || before < 0 ||
        after < 0)
        throw std::runtime_error("the " + direction + " in a fresh process failed (status " +
                                 std::to_string(r.status) + ")");
    return {static_cast<double>(before) / 1024, static_cast<double>(after) / 1024};
}

// ---------------------------------------------------------------------------------------- loopback ---

// Keeps the calling thread to one processor (none: -1, left free).
void PinThisThread(int cpu) {
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
}

// One TCP stream over 127.0.0.1, a sender and a receiver thread, plain blocking sockets with 128 KiB
// writes and reads; each thread on the given processor (-1: any). Returns MB/s.
double LoopbackOnce(std::int64_t bytes, int senderCpu, int receiverCpu) {
    const int listener = ::socket(posix::kAfInet, posix::kSockStream | SOCK_CLOEXEC, 0);
    if (listener < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = posix::kAfInet;
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    const int out = ::socket(posix::kAfInet, posix::kSockStream | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};  // a stalled stream ends the measure instead of hanging it
    ::setsockopt(out, posix::kSolSocket, SO_SNDTIMEO, &limit, sizeof limit);
    if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(listener);
        if (out >= 0) ::close(out);
        throw std::runtime_error("cannot connect to 127.0.0.1");
    }
    const int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (in < 0) {
        ::close(out);
        throw std::runtime_error("accept failed");
    }
    ::setsockopt(in, posix::kSolSocket, SO_RCVTIMEO, &limit, sizeof limit);
    constexpr std::size_t kChunk = 128 * 1024;
    std::int64_t received = 0;
    const auto start = Clock::now();
    std::thread receiver([&] {
        PinThisThread(receiverCpu);
        std::vector<char> buffer(kChunk);
        while (received < bytes) {
            const ssize_t n = ::recv(in, buffer.data(), kChunk, 0);
            if (n <= 0) break;
            received += n;
        }
    });
    std::thread sender([&] {
        PinThisThread(senderCpu);
        std::vector<char> buffer(kChunk, 'x');
        std::int64_t sent = 0;
        while (sent < bytes) {
            const ssize_t n =
                ::send(out, buffer.data(),
                       static_cast<std::size_t>(std::min<std::int64_t>(kChunk, bytes - sent)), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += n;
        }
    });
    sender.join();
    receiver.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(out);
    ::close(in);
    if (received != bytes) throw std::runtime_error("the loopback stream stopped early");
    return static_cast<double>(bytes) / 1e6 / seconds;
}

// ------------------------------------------------------------------------------------------ settings ---

constexpr const char* kUsage =
    "usage: ftp_transfer_bench [--tls] [--curl PATH] [--runs N] [--up-runs N] [--size-mib N]\n"
    "                          [--small-mib N] [--local-dir DIR] [--budget-s N] [--allow-disk] [--pin]\n"
    "  --runs N     measured pairs of each direction (default: 5 downloads, 9 uploads)\n"
    "  --up-runs N  measured pairs of uploads (default: 9, or N of --runs when that is given)\n";

// Reads the options (from argv[first] on) and the environment; the remaining words go to `rest`.
Settings ReadSettings(int argc, char** argv, int first, std::vector<std::string>& rest) {
    Settings s;
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--curl") {
            s.curl = value();
        } else if (a == "--runs") {
            s.runs = PositiveArg(a, value(), kMaxRuns);
            if (!s.upRunsGiven) s.upRuns = s.runs;
        } else if (a == "--up-runs") {
            s.upRuns = PositiveArg(a, value(), kMaxRuns);
            s.upRunsGiven = true;
        } else if (a == "--size-mib") {
            s.size = PositiveArg(a, value(), kMaxSizeMiB) * kMiB;
        } else if (a == "--small-mib") {
            s.smallSize = PositiveArg(a, value(), kMaxSizeMiB) * kMiB;
        } else if (a == "--local-dir") {
            s.localDir = value();
        } else if (a == "--budget-s") {
            s.budget = std::chrono::seconds(PositiveArg(a, value(), 3600));
            s.budgetGiven = true;
        } else if (a == "--tls") {
            s.tls = true;
        } else if (a == "--pin") {
            s.pin = true;
        } else if (a == "--allow-disk") {
            s.allowDisk = true;
        } else if (a.rfind("--", 0) == 0) {
            Usage("unknown option " + a);
        } else {
            rest.push_back(a);
        }
    }
    const char* script = "bench/ftp-transfer-bench.sh";
    const FtpServer server =
        s.tls ? FtpServerFromEnvironment("FTP_PUREFTPD_TLS_PORT", "FTP_ROOT_PUREFTPD", script)
              : VsftpdFromEnvironment(script);
    if (s.tls) {
        s.caFile = TlsCaFromEnvironment(script);
        s.server = "pure-ftpd";
        s.serverPids = "pureftpdtls.pid";
        if (!s.budgetGiven) s.budget = kDefaultTlsBudget;
    }
    s.port = server.port;
    s.user = server.user;
    s.pass = server.pass;
    s.root = server.root;
    return s;
}

// ------------------------------------------------------------------------------------ what TLS chose ---

// What each client negotiated with the server: ours as TlsDescription() says and curl as its -v says, then
// both as read off the wire, from one small download each under strace.
void ShowNegotiated(const Settings& s, const fs::path& scratch, const std::string& ours) {
    std::cout << "  TLS, ours (TlsDescription of the control connection): " << ours << "\n";
    const fs::path tiny = scratch / "tiny.bin", back = scratch / "tiny-back.bin",
                   log = scratch / "curl-v.txt";
    WritePattern(tiny, kWireCheckBytes, 0x5EED0003);
    OurSession(s, true, tiny, "tiny.bin");
    const ChildResult r =
        RunChild(CurlArgs(s, false, back, "tiny.bin", {"-v", "--stderr", log.string()}), false, kChildLimit);
    if (!ExitedZero(r)) throw std::runtime_error("curl -v failed (status " + std::to_string(r.status) + ")");
    std::ifstream in(log);
    std::string line, said;
    for (int i = 0; i < 100000 && std::getline(in, line); ++i)
        if (const auto at = line.find("SSL connection using "); at != std::string::npos)
            said += (said.empty() ? "" : "; ") + line.substr(at + 21);
    std::cout << "  TLS, curl -v (\"SSL connection using\", control then data; it names no group): "
              << (said.empty() ? "nothing said" : said) << "\n";
    const std::string strace = FindProgram("strace");
    if (strace.empty()) {
        std::cout << "  (strace is not installed: the groups are not read off the wire)\n";
    } else {
        std::cout << "  on the wire, the server hellos of a " << kWireCheckBytes / 1024 << " KiB download:\n";
        const std::pair<const char*, std::vector<std::string>> clients[] = {
            {"ours", PeakChildArgs(s, "download", back, "tiny.bin")},
            {"curl", CurlArgs(s, false, back, "tiny.bin")}};
        for (const auto& [name, command] : clients) {
            std::string why;
            const auto hellos = ServerHellosOf(strace, command, scratch / "wire.trace", why);
            std::cout << "  " << name << ":\n    " << (hellos.empty() ? why : DescribeHellos(hellos, s.port))
                      << "\n";
            fs::remove(back);
            fs::remove(scratch / "wire.trace");
        }
    }
    DeleteRemote(s, "tiny.bin");
}

// ---------------------------------------------------------------------------------------------- main ---

struct Series {
    std::vector<double> mbps;
    std::vector<double> cpuPerGiB;
    std::vector<double> switchesPerGiB;
    std::vector<double> minorFaults;
    std::vector<double> majorFaults;
    std::vector<double> preFaultPerGiB;
    void Add(const SessionFigures& x, std::int64_t bytes) {
        const double gib = static_cast<double>(bytes) / static_cast<double>(kGiB);
        mbps.push_back(static_cast<double>(bytes) / 1e6 / x.wall);
        cpuPerGiB.push_back(x.cpu / gib);
        switchesPerGiB.push_back(static_cast<double>(x.switches) / gib);
        minorFaults.push_back(static_cast<double>(x.minorFaults));
        majorFaults.push_back(static_cast<double>(x.majorFaults));
        preFaultPerGiB.push_back(x.preFault / gib);
    }
};

// Lowest, median and highest of the ratios a[i] / b[i], taken within each pair.
std::string PairRatios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
    if (r.empty()) return "-";
    return Fixed(*std::min_element(r.begin(), r.end()), 2) + "/" + Fixed(Median(r), 2) + "/" +
           Fixed(*std::max_element(r.begin(), r.end()), 2);
}

std::string Verdict(bool met) { return met ? "met" : "MISSED"; }

int Bench(const Settings& s) {
    if (access(s.curl.c_str(), X_OK) != 0) Usage("curl not found at " + s.curl);
    const fs::path serverDir = s.root / "memoire" / "quil";
    if (!fs::is_directory(serverDir)) Usage(serverDir.string() + " is not a folder");
    const bool serverTmpfs = OnTmpfs(serverDir), localTmpfs = OnTmpfs(s.localDir);
    if (!s.allowDisk && (!serverTmpfs || !localTmpfs))
        Usage(std::string(!serverTmpfs ? "the FTP root " + s.root.string()
                                       : "the local folder " + s.localDir.string()) +
              " is not on a tmpfs (run with TMPDIR=/dev/shm, or give --allow-disk)");

    ScratchDir scratch;
    std::string pattern = (s.localDir / "ftp-transfer-bench.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) Usage("cannot make a folder in " + s.localDir.string());
    scratch.path = pattern;
    const RemoveOnSignal scratchOnSignal(scratch.path);
    const fs::path big = scratch.path / "big.bin", small = scratch.path / "small.bin";
    const fs::path back = scratch.path / "back.bin";
    const auto benchStart = Clock::now();
    const std::string loadStart = LoadAverage();
    WritePattern(big, s.size, 0x5EED0001);
    WritePattern(small, s.smallSize, 0x5EED0002);

    ServerPinning pinning;
    const std::string notPinned = s.pin ? pinning.Apply(s.serverPids, s.server) : "no --pin";
    std::cout << "ftp_transfer_bench: " << s.server << (s.tls ? " (TLS required)" : "")
              << " on 127.0.0.1:" << s.port << ", file " << s.size / kMiB << " MiB, FTP root "
              << (serverTmpfs ? "on tmpfs" : "NOT on tmpfs") << ", local files "
              << (localTmpfs ? "on tmpfs" : "NOT on tmpfs") << " (" << scratch.path.string() << ")\n"
              << "  " << (notPinned.empty() ? "pinned: " + pinning.Description() : "not pinned: " + notPinned)
              << "; load average " << LoadAverage() << " on " << std::thread::hardware_concurrency()
              << " CPUs\n";

    // The file every download fetches, placed by our client; its copy on the server is checked byte for byte.
    const std::string source = "source.bin";
    std::string negotiated;
    OurSession(s, true, big, source, &negotiated);
    CheckCopy(big, serverDir / source, true, "upload of the download source");
    if (s.tls) ShowNegotiated(s, scratch.path, negotiated);

    // The four sessions, each after the same pre-fault (its source read through, a GiB of recently touched
    // memory freed just before), each checking its copy and removing it again (on the server, or here).
    const fs::path preFaultFile = scratch.path / "pre-fault.bin";
    auto preFaulted = [&](const fs::path& from, const std::function<SessionFigures()>& session) {
        const double preFault = PreFault(from, preFaultFile, s.size);
        SessionFigures x = session();
        x.preFault = preFault;
        return x;
    };
    auto ourUpload = [&](bool fullCheck) {
        const SessionFigures x = preFaulted(big, [&] { return OurSession(s, true, big, "up-ours.bin"); });
        CheckCopy(big, serverDir / "up-ours.bin", fullCheck, "our upload");
        DeleteRemote(s, "up-ours.bin");
        return x;
    };
    auto curlUpload = [&] {
        const SessionFigures x = preFaulted(big, [&] { return CurlSession(s, true, big, "up-curl.bin"); });
        CheckCopy(big, serverDir / "up-curl.bin", false, "curl's upload");
        DeleteRemote(s, "up-curl.bin");
        return x;
    };
    auto ourDownload = [&](bool fullCheck) {
        const SessionFigures x =
            preFaulted(serverDir / source, [&] { return OurSession(s, false, back, source); });
        CheckCopy(big, back, fullCheck, "our download");
        fs::remove(back);
        return x;
    };
    auto curlDownload = [&] {
        const SessionFigures x =
            preFaulted(serverDir / source, [&] { return CurlSession(s, false, back, source); });
        CheckCopy(big, back, false, "curl's download");
        fs::remove(back);
        return x;
    };
    const double gib = static_cast<double>(s.size) / static_cast<double>(kGiB);
    auto mbps = [&](const SessionFigures& x) { return Fixed(static_cast<double>(s.size) / 1e6 / x.wall, 0); };
    auto show = [&](const std::string& name, const SessionFigures& ours, const SessionFigures& theirs) {
        std::cout << "  " << name << ": MB/s ours " << mbps(ours) << " curl " << mbps(theirs)
                  << "; CPU s ours " << Fixed(ours.cpu, 2) << " curl " << Fixed(theirs.cpu, 2)
                  << "; page faults minor/major ours " << ours.minorFaults << "/" << ours.majorFaults
                  << " curl " << theirs.minorFaults << "/" << theirs.majorFaults << "; pre-fault s/GiB ours "
                  << Fixed(ours.preFault / gib, 2) << " curl " << Fixed(theirs.preFault / gib, 2) << "\n";
    };

    // An upload right after downloads came out slower for whichever client went first, so all uploads
    // are taken in a row, then all downloads. Each direction starts with one pair that counts for nothing but
    // its byte-for-byte checks, and within a pair curl goes first every other time, so that an order effect
    // cancels out.
    Series oursUp, curlUp, oursDown, curlDown;
    const auto measureStart = Clock::now();
    auto pairs = [&](const char* what, int wanted, const std::function<SessionFigures(bool)>& ours,
                     const std::function<SessionFigures()>& theirs, Series& oursSeries, Series& theirsSeries,
                     Clock::duration budget) {
        int done = 0;
        const auto start = Clock::now();
        for (int run = -1; run < wanted; ++run) {
            const auto pairStart = Clock::now();
            SessionFigures o, t;
            if (run % 2 == 0) {
                o = ours(run < 0);
                t = theirs();
            } else {
                t = theirs();
                o = ours(run < 0);
            }
            show(std::string(what) + (run < 0 ? " warm-up" : " run " + std::to_string(run + 1)), o, t);
            if (run < 0) continue;
            oursSeries.Add(o, s.size);
            theirsSeries.Add(t, s.size);
            ++done;
            // Stop early rather than run past this direction's share of the budget.
            const auto pairTime = Clock::now() - pairStart;
            if (run + 1 < wanted && Clock::now() + 2 * pairTime - start > budget) {
                std::cout << "  (" << what << ": stopping after " << done
                          << " runs, the time budget is spent)\n";
                break;
            }
        }
        return done;
    };
    // Each direction's share of the budget follows its number of pairs.
    const auto left = s.budget - (measureStart - benchStart);
    const int upRuns = pairs("upload", s.upRuns, ourUpload, curlUpload, oursUp, curlUp,
                             left * s.upRuns / (s.upRuns + s.runs));
    const int downRuns = pairs("download", s.runs, ourDownload, curlDownload, oursDown, curlDown,
                               s.budget - (Clock::now() - benchStart));

    // Peak memory, each measure in a fresh process: the large and the small file, up and down (the small
    // download fetches the small upload's copy).
    const Peak upBig = MeasurePeak(s, "upload", big, "peak-big.bin");
    CheckCopy(big, serverDir / "peak-big.bin", false, "upload in a fresh process");
    DeleteRemote(s, "peak-big.bin");
    const Peak upSmall = MeasurePeak(s, "upload", small, "peak-small.bin");
    CheckCopy(small, serverDir / "peak-small.bin", false, "upload in a fresh process");
    const Peak downSmall = MeasurePeak(s, "download", back, "peak-small.bin");
    CheckCopy(small, back, false, "download in a fresh process");
    fs::remove(back);
    DeleteRemote(s, "peak-small.bin");
    const Peak downBig = MeasurePeak(s, "download", back, source);
    CheckCopy(big, back, false, "download in a fresh process");
    fs::remove(back);
    DeleteRemote(s, source);

    // The loopback stream's two threads sit where the client and the server sat (anywhere, unpinned).
    const int senderCpu = pinning.ClientCpu(), receiverCpu = pinning.ServerCpu();
    pinning.Release();
    std::vector<double> loopback;
    for (int i = 0; i < kLoopbackRuns; ++i) loopback.push_back(LoopbackOnce(s.size, senderCpu, receiverCpu));

    const double upRatio = Median(oursUp.mbps) / Median(curlUp.mbps);
    const double downRatio = Median(oursDown.mbps) / Median(curlDown.mbps);
    const double upCpuRatio = Median(oursUp.cpuPerGiB) / Median(curlUp.cpuPerGiB);
    const double downCpuRatio = Median(oursDown.cpuPerGiB) / Median(curlDown.cpuPerGiB);
    const double upSwitchRatio = Median(oursUp.switchesPerGiB) / Median(curlUp.switchesPerGiB);
    const double downSwitchRatio = Median(oursDown.switchesPerGiB) / Median(curlDown.switchesPerGiB);
    const double throughputGoal = s.tls ? kTlsThroughputGoal : kThroughputGoal;
    const double cpuGoal = s.tls ? kTlsCpuGoal : kCpuGoal;

    std::cout << "\nmedian of " << upRuns << " upload and " << downRuns
              << " download runs; one run = one whole session (log-in"
              << (s.tls ? " with AUTH TLS, PBSZ, PROT" : "") << ", CWD, TYPE I, PASV, transfer"
              << (s.tls ? " (TLS data connection; ours checks the SIZE after an upload)" : "")
              << ", QUIT); MB = 10^6 bytes\n\n";
    std::printf("%-10s %10s %10s %10s   %14s %14s %10s\n", "", "ours MB/s", "curl MB/s", "ours/curl",
                "ours CPU s/GiB", "curl CPU s/GiB", "ours/curl");
    auto row = [](const char* name, const Series& o, const Series& c, double ratio, double cpuRatio) {
        std::printf("%-10s %10.0f %10.0f %10.2f   %14.3f %14.3f %10.2f\n", name, Median(o.mbps),
                    Median(c.mbps), ratio, Median(o.cpuPerGiB), Median(c.cpuPerGiB), cpuRatio);
    };
    row("upload", oursUp, curlUp, upRatio, upCpuRatio);
    row("download", oursDown, curlDown, downRatio, downCpuRatio);
    // The fastest run is the one least disturbed by anything else on the machine.
    auto best = [](const Series& x) { return *std::max_element(x.mbps.begin(), x.mbps.end()); };
    std::printf("%-10s %10.0f %10.0f %10.2f   (fastest upload of each)\n", "best up", best(oursUp),
                best(curlUp), best(oursUp) / best(curlUp));
    std::printf("%-10s %10.0f %10.0f %10.2f   (fastest download of each)\n", "best down", best(oursDown),
                best(curlDown), best(oursDown) / best(curlDown));
    // The spread: each client's range, and the ratio within each pair (both taken moments apart, so that
    // a drift of the machine weighs on both): lowest, median, highest.
    std::printf("\nspread     %21s %21s   %26s %26s\n", "ours MB/s min-max", "curl MB/s min-max",
                "pair ratio MB/s lo/med/hi", "pair ratio CPU lo/med/hi");
    auto spread = [](const char* name, const Series& o, const Series& c) {
        auto range = [](const std::vector<double>& v) {
            return Fixed(*std::min_element(v.begin(), v.end()), 0) + "-" +
                   Fixed(*std::max_element(v.begin(), v.end()), 0);
        };
        std::printf("%-10s %21s %21s   %26s %26s\n", name, range(o.mbps).c_str(), range(c.mbps).c_str(),
                    PairRatios(o.mbps, c.mbps).c_str(), PairRatios(o.cpuPerGiB, c.cpuPerGiB).c_str());
    };
    spread("upload", oursUp, curlUp);
    spread("download", oursDown, curlDown);

    // Each wait that sleeps and each wake-up of a thread is a switch: the count shows how the transfer
    // waits (a piece per wake-up, or a wake-up per notification), apart from what it costs in CPU time.
    std::printf("\ncontext switches per GiB (voluntary + involuntary), median\n");
    std::printf("%-10s %12s %12s %10s   %26s\n", "", "ours", "curl", "ours/curl", "pair ratio lo/med/hi");
    auto switchRow = [](const char* name, const Series& o, const Series& c, double ratio) {
        std::printf("%-10s %12.0f %12.0f %10.2f   %26s\n", name, Median(o.switchesPerGiB),
                    Median(c.switchesPerGiB), ratio, PairRatios(o.switchesPerGiB, c.switchesPerGiB).c_str());
    };
    switchRow("upload", oursUp, curlUp, upSwitchRatio);
    switchRow("download", oursDown, curlDown, downSwitchRatio);

    // The client's page faults per session (a fault-free copy through the page cache still touches its
    // buffers once), and how long the pre-fault write took before each session: a slow one means the memory
    // had gone cold since the last session.
    std::printf(
        "\npage faults of the client per session, minor/major, median; pre-fault write s/GiB, median "
        "(min-max)\n");
    std::printf("%-10s %16s %16s   %22s %22s\n", "", "ours", "curl", "ours pre-fault", "curl pre-fault");
    auto faultRow = [](const char* name, const Series& o, const Series& c) {
        auto faults = [](const Series& x) {
            return Fixed(Median(x.minorFaults), 0) + "/" + Fixed(Median(x.majorFaults), 0);
        };
        auto preFault = [](const Series& x) {
            const auto& v = x.preFaultPerGiB;
            return Fixed(Median(v), 2) + " (" + Fixed(*std::min_element(v.begin(), v.end()), 2) + "-" +
                   Fixed(*std::max_element(v.begin(), v.end()), 2) + ")";
        };
        std::printf("%-10s %16s %16s   %22s %22s\n", name, faults(o).c_str(), faults(c).c_str(),
                    preFault(o).c_str(), preFault(c).c_str());
    };
    faultRow("upload", oursUp, curlUp);
    faultRow("download", oursDown, curlDown);

    std::printf("\npeak resident memory of a fresh process (VmHWM)   after log-in   after transfer\n");
    auto peakRow = [](const std::string& name, const Peak& p) {
        std::printf("  %-46s %9.1f MiB %12.1f MiB\n", name.c_str(), p.beforeMiB, p.peakMiB);
    };
    peakRow("upload " + std::to_string(s.size / kMiB) + " MiB", upBig);
    peakRow("upload " + std::to_string(s.smallSize / kMiB) + " MiB", upSmall);
    peakRow("download " + std::to_string(s.size / kMiB) + " MiB", downBig);
    peakRow("download " + std::to_string(s.smallSize / kMiB) + " MiB", downSmall);

    std::printf(
        "\nraw loopback TCP, one stream, two threads%s, 128 KiB reads and writes: %.0f MB/s (median of %d)\n",
        senderCpu >= 0 ? " on the client's and the server's CPU" : "", Median(loopback), kLoopbackRuns);

    auto growthOf = [](const Peak& large, const Peak& small) {
        const double growth = large.peakMiB - small.peakMiB;
        return std::abs(growth) < 0.05 ? 0.0 : growth;  // no "-0.0"
    };
    const double upGrowth = growthOf(upBig, upSmall), downGrowth = growthOf(downBig, downSmall);
    std::cout << "\ngoals\n"
              << "  throughput ours/curl >= " << Fixed(throughputGoal, 1) << ": upload " << Fixed(upRatio, 2)
              << " " << Verdict(upRatio >= throughputGoal) << ", download " << Fixed(downRatio, 2) << " "
              << Verdict(downRatio >= throughputGoal) << "\n"
              << "  CPU per GiB ours/curl <= " << Fixed(cpuGoal, 1) << ": upload " << Fixed(upCpuRatio, 2)
              << " " << Verdict(upCpuRatio <= cpuGoal) << ", download " << Fixed(downCpuRatio, 2) << " "
              << Verdict(downCpuRatio <= cpuGoal) << "\n"
              << "  context switches per GiB ours/curl <= " << Fixed(kSwitchesGoal, 1) << ": upload "
              << Fixed(upSwitchRatio, 2) << " " << Verdict(upSwitchRatio <= kSwitchesGoal) << ", download "
              << Fixed(downSwitchRatio, 2) << " " << Verdict(downSwitchRatio <= kSwitchesGoal) << "\n";
    const double peakGoalMiB = s.tls ? kTlsPeakGoalMiB : kPeakGoalMiB;
    auto peakGoal = [&](const char* direction, const Peak& large, double grown) {
        std::cout << "  " << direction << " peak < " << Fixed(peakGoalMiB, 0)
                  << " MiB: " << Fixed(large.peakMiB, 1) << " MiB " << Verdict(large.peakMiB < peakGoalMiB)
                  << "; growth from " << s.smallSize / kMiB << " to " << s.size / kMiB
                  << " MiB: " << Fixed(grown, 1) << " MiB " << Verdict(grown < kGrowthGoalMiB) << "\n";
    };
    peakGoal("upload", upBig, upGrowth);
    peakGoal("download", downBig, downGrowth);
    const std::string loadEnd = LoadAverage();
    std::cout << "  load average at the end " << loadEnd << "; total time "
              << Fixed(std::chrono::duration<double>(Clock::now() - benchStart).count(), 0) << " s\n";

    // The same figures for a script, one line each: every measured pair, every memory measure, the load.
    std::cout
        << "\nfigures (key=value; cpu in s per GiB, switches per GiB, page faults per session, pre-fault "
           "write in s per GiB, memory in MiB)\n";
    auto pairLines = [&](const char* direction, const Series& o, const Series& c) {
        for (std::size_t i = 0; i < o.mbps.size() && i < c.mbps.size(); ++i)
            std::cout << "figure pair direction=" << direction << " run=" << i + 1
                      << " ours_mbps=" << Fixed(o.mbps[i], 1) << " curl_mbps=" << Fixed(c.mbps[i], 1)
                      << " ours_cpu=" << Fixed(o.cpuPerGiB[i], 4) << " curl_cpu=" << Fixed(c.cpuPerGiB[i], 4)
                      << " ours_switches=" << Fixed(o.switchesPerGiB[i], 0)
                      << " curl_switches=" << Fixed(c.switchesPerGiB[i], 0)
                      << " ours_minflt=" << Fixed(o.minorFaults[i], 0)
                      << " curl_minflt=" << Fixed(c.minorFaults[i], 0)
                      << " ours_majflt=" << Fixed(o.majorFaults[i], 0)
                      << " curl_majflt=" << Fixed(c.majorFaults[i], 0)
                      << " ours_prefault=" << Fixed(o.preFaultPerGiB[i], 3)
                      << " curl_prefault=" << Fixed(c.preFaultPerGiB[i], 3) << "\n";
    };
    pairLines("upload", oursUp, curlUp);
    pairLines("download", oursDown, curlDown);
    auto peakLine = [](const char* direction, std::int64_t size, const Peak& p) {
        std::cout << "figure peak direction=" << direction << " size_mib=" << size / kMiB
                  << " login_mib=" << Fixed(p.beforeMiB, 1) << " peak_mib=" << Fixed(p.peakMiB, 1) << "\n";
    };
    peakLine("upload", s.size, upBig);
    peakLine("upload", s.smallSize, upSmall);
    peakLine("download", s.size, downBig);
    peakLine("download", s.smallSize, downSmall);
    std::cout << "figure load start=" << loadStart << " end=" << loadEnd << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vcl::Application->Initialize();
    int rc = 0;
    try {
        std::vector<std::string> rest;
        if (argc >= 2 && std::string(argv[1]) == "--peak-child") {
            const Settings s = ReadSettings(argc, argv, 2, rest);
            if (rest.size() != 3 || (rest[0] != "upload" && rest[0] != "download"))
                Usage("--peak-child takes upload|download LOCAL REMOTE");
            rc = PeakChild(s, rest[0], rest[1], rest[2]);
        } else {
            const Settings s = ReadSettings(argc, argv, 1, rest);
            if (!rest.empty()) Usage("unexpected argument " + rest.front());
            rc = Bench(s);
        }
    } catch (const EnvironmentError& e) {
        std::cerr << "ftp_transfer_bench: " << e.what() << "\n" << kUsage;
        rc = 2;
    } catch (const vcl::Exception& e) {
        std::cerr << "ftp_transfer_bench: " << e.Message() << "\n";
        rc = 1;
    } catch (const std::exception& e) {
        std::cerr << "ftp_transfer_bench: " << e.what() << "\n";
        rc = 1;
    }
    vcl::Application->Finalize();
    return rc;
}
