// ftp_listing_bench: a long directory listing through TNMFTP against the local vsftpd, compared with curl
// listing the same folder of the same server in the same run.
//
// The bench fills a folder of the FTP root with --files empty files (fichier-000000.txt...), then takes one
// warm-up pair and --runs measured pairs (median reported) of one session through TNMFTP and one curl
// process, in turn, curl first every other time, so that a drift of the machine or an order effect touches
// both alike. A session is the whole dialogue a user waits for: log-in, CWD into the folder, PASV, LIST
// and QUIT. Ours hands every line to an OnListItem handler that counts it and, unless --no-parse, parses
// it too (ParseList on: SYST, then the Unix parser fills its four lists); curl writes the listing to
// /dev/null. curl's figure also holds its process start, a few
// milliseconds. The warm-up pair checks that each client saw every file once, and each measured run of
// ours that it saw as many lines (and parsed entries) as there are files.
//
//   wall   milliseconds of the session
//   CPU    user + system milliseconds: getrusage(RUSAGE_SELF) around our session (every thread of this
//          process), the rusage of wait4 for curl's process
//   list   ours only: the heap that the LIST left held (glibc's mallinfo2, in use plus mapped, after the
//          LIST less before it), which is the parsed list while the parser lives; and the minor (and
//          major) page faults of the LIST. The first session of the process, before the warm-up, shows
//          them for a fresh process, as the window lists once per session; later sessions reuse the heap
//          that earlier ones gave back, and fault less.
//
// Other work on the machine spreads the figures (the load average is shown, and the fastest and slowest
// run of each client next to the medians).
//
// Reads FTP_VSFTPD_PORT, FTP_USER, FTP_PASS and FTP_ROOT_VSFTPD (scripts/servers/with-servers.sh exports
// them); every connection goes to 127.0.0.1. Exits 2 when the environment is missing, 1 when a listing
// fails or misses files, 0 otherwise.
#include "platform/winsock/PosixNames.h"
// (PosixNames.h first: the system's socket names go out of the way of the component's own.)
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "net/ftp/NMFtp.h"
#include "platform/vcl/Forms.h"

namespace fs = std::filesystem;

namespace {

using namespace benchsupport;

constexpr int kDefaultFiles = 100000;
constexpr int kMaxFiles = 500000;
constexpr int kDefaultRuns = 7;
constexpr int kMaxRuns = 50;
constexpr int kComponentTimeOutMs = 30000;  // any single wait of the component
constexpr int kCurlMaxTimeS = 60;           // curl's own hard limit per listing
constexpr auto kChildLimit = std::chrono::seconds(90);
constexpr auto kDefaultBudget = std::chrono::seconds(120);
constexpr const char* kFolder = "liste-bench";

struct Settings {
    int port = 0;
    std::string user;
    std::string pass;
    fs::path root;  // the server's FTP root, as seen from here
    std::string curl = "/usr/bin/curl";
    int files = kDefaultFiles;
    int runs = kDefaultRuns;
    bool parse = true;
    Clock::duration budget = kDefaultBudget;
};

std::string FileName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "fichier-%06d.txt", i);
    return name;
}

void MakeFiles(const fs::path& dir, int count) {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    for (int i = 0; i < count; ++i) {
        const fs::path p = dir / FileName(i);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + p.string() + ": " + std::strerror(errno));
        ::close(fd);
    }
}

// Throws unless the lines name every file of the folder once and nothing else.
void CheckNames(const std::vector<std::string>& lines, int files, const std::string& who) {
    std::vector<bool> seen(static_cast<std::size_t>(files), false);
    int named = 0;
    for (const auto& line : lines) {
        const auto at = line.rfind("fichier-");
        int i = -1;
        if (at != std::string::npos && std::sscanf(line.c_str() + at, "fichier-%6d.txt", &i) == 1 && i >= 0 &&
            i < files && line.compare(at, std::string::npos, FileName(i)) == 0 &&
            !seen[static_cast<std::size_t>(i)]) {
            seen[static_cast<std::size_t>(i)] = true;
            ++named;
        }
    }
    if (named != files || lines.size() != static_cast<std::size_t>(files))
        throw std::runtime_error(who + " listed " + std::to_string(lines.size()) + " lines naming " +
                                 std::to_string(named) + " of the " + std::to_string(files) + " files");
}

// ------------------------------------------------------------------------------------------- sessions ---

struct OurSample : Sample {
    double listMiB = 0;  // heap held after the LIST less before it
    long minorFaults = 0;
    long majorFaults = 0;
};

double HeapMiB() {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

// One whole session through the component: log-in, CWD, LIST, QUIT. `keep` (the warm-up) gets every line;
// otherwise the lines are only counted.
OurSample OurListing(const Settings& s, std::vector<std::string>* keep) {
    auto ftp = std::make_unique<NMFtp::TNMFTP>(nullptr);
    ftp->SetHost("127.0.0.1");
    ftp->SetPort(s.port);
    ftp->SetTimeOut(kComponentTimeOutMs);
    ftp->SetUserID(s.user);
    ftp->SetPassword(s.pass);
    ftp->SetPassive(true);
    ftp->SetParseList(s.parse);
    std::int64_t lines = 0;
    if (keep)
        ftp->OnListItem = [keep](const std::string& line) { keep->push_back(line); };
    else
        ftp->OnListItem = [&lines](const std::string&) { ++lines; };
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    ftp->Connect();
    ftp->ChangeDir(kFolder);
    rusage beforeList{}, afterList{};
    const double heapBefore = HeapMiB();
    ::getrusage(RUSAGE_SELF, &beforeList);
    ftp->List();
    ::getrusage(RUSAGE_SELF, &afterList);
    const double heapAfter = HeapMiB();
    // The parser goes with the session: its entries are counted (and, in the warm-up, kept) before the
    // log-out.
    const NMFtp::TFTPDirectoryList* parser = ftp->ListParser();
    const int entries = parser ? parser->NameList().Count() : -1;
    std::vector<std::string> names;
    if (keep && parser)
        for (int i = 0; i < entries; ++i) names.push_back(parser->NameList()[i]);
    ftp->Disconnect();
    const auto stop = Clock::now();
    ::getrusage(RUSAGE_SELF, &after);
    if (!keep && lines != s.files)
        throw std::runtime_error("our listing gave " + std::to_string(lines) + " lines for " +
                                 std::to_string(s.files) + " files");
    if (s.parse) {
        if (entries < 0) throw std::runtime_error("ParseList is on but the listing had no parser");
        if (entries != s.files)
            throw std::runtime_error("the parser took " + std::to_string(entries) + " entries for " +
                                     std::to_string(s.files) + " files");
        if (keep) CheckNames(names, s.files, "our parser");
    }
    OurSample r;
    r.wall = std::chrono::duration<double>(stop - start).count();
    r.cpu = CpuOf(after) - CpuOf(before);
    r.listMiB = heapAfter - heapBefore;
    r.minorFaults = afterList.ru_minflt - beforeList.ru_minflt;
    r.majorFaults = afterList.ru_majflt - beforeList.ru_majflt;
    return r;
}

// curl lists the folder (CWD, PASV, LIST) into `out`.
Sample CurlListing(const Settings& s, const std::string& out) {
    const ChildResult r = RunChild(
        {s.curl, "-sS", "--disable-epsv", "--max-time", std::to_string(kCurlMaxTimeS), "-u",
         s.user + ":" + s.pass, "-o", out, "ftp://127.0.0.1:" + std::to_string(s.port) + "/" + kFolder + "/"},
        false, kChildLimit);
    if (!ExitedZero(r))
        throw std::runtime_error("curl's listing failed (status " + std::to_string(r.status) + ")");
    return {r.wall, CpuOf(r.usage)};
}

std::vector<std::string> LinesOf(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// ------------------------------------------------------------------------------------------ settings ---

constexpr const char* kUsage =
    "usage: ftp_listing_bench [--curl PATH] [--files N] [--runs N] [--budget-s N] [--no-parse]\n";

Settings ReadSettings(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--curl")
            s.curl = value();
        else if (a == "--files")
            s.files = PositiveArg(a, value(), kMaxFiles);
        else if (a == "--runs")
            s.runs = PositiveArg(a, value(), kMaxRuns);
        else if (a == "--no-parse")
            s.parse = false;
        else if (a == "--budget-s")
            s.budget = std::chrono::seconds(PositiveArg(a, value(), 3600));
        else
            Usage("unknown argument " + a);
    }
    const VsftpdServer server = VsftpdFromEnvironment("bench/ftp-listing-bench.sh");
    s.port = server.port;
    s.user = server.user;
    s.pass = server.pass;
    s.root = server.root;
    return s;
}

// ---------------------------------------------------------------------------------------------- main ---

int Bench(const Settings& s) {
    if (access(s.curl.c_str(), X_OK) != 0) Usage("curl not found at " + s.curl);
    if (!fs::is_directory(s.root)) Usage(s.root.string() + " is not a folder");
    const auto benchStart = Clock::now();
    ScratchDir folder;
    if (fs::exists(s.root / kFolder)) Usage((s.root / kFolder).string() + " exists already");
    folder.path = s.root / kFolder;
    MakeFiles(folder.path, s.files);

    std::cout << "ftp_listing_bench: vsftpd on 127.0.0.1:" << s.port << ", " << s.files << " files in /"
              << kFolder << ", FTP root " << (OnTmpfs(s.root) ? "on tmpfs" : "NOT on tmpfs") << ", ParseList "
              << (s.parse ? "on" : "off") << "\n"
              << "  load average " << LoadAverage() << " on " << std::thread::hardware_concurrency()
              << " CPUs\n";

    auto listFigures = [](const OurSample& ours) {
        return "list MiB " + Fixed(ours.listMiB, 2) + " faults " + std::to_string(ours.minorFaults) +
               " major " + std::to_string(ours.majorFaults);
    };
    auto show = [&](const std::string& name, const OurSample& ours, const Sample& theirs) {
        std::cout << "  " << name << ": ms ours " << Fixed(ours.wall * 1e3, 1) << " curl "
                  << Fixed(theirs.wall * 1e3, 1) << "; CPU ms ours " << Fixed(ours.cpu * 1e3, 1) << " curl "
                  << Fixed(theirs.cpu * 1e3, 1) << "; " << listFigures(ours) << "\n";
    };

    // The process's first session, alone: what a fresh process's listing holds and faults.
    const OurSample fresh = OurListing(s, nullptr);
    std::cout << "  fresh process: ms ours " << Fixed(fresh.wall * 1e3, 1) << "; " << listFigures(fresh)
              << "\n";

    // The warm-up pair: both clients must see every file once.
    {
        std::vector<std::string> ours;
        const OurSample o = OurListing(s, &ours);
        CheckNames(ours, s.files, "our client");
        ScratchDir curlDir;
        std::string pattern = (fs::temp_directory_path() / "ftp-listing-bench.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) Usage("cannot make a temporary folder");
        curlDir.path = pattern;
        const Sample t = CurlListing(s, (curlDir.path / "liste.txt").string());
        CheckNames(LinesOf(curlDir.path / "liste.txt"), s.files, "curl");
        show("warm-up", o, t);
    }

    std::vector<double> oursWall, curlWall, oursCpu, curlCpu, oursFaults;
    const auto measureStart = Clock::now();
    for (int run = 0; run < s.runs; ++run) {
        const auto pairStart = Clock::now();
        OurSample o;
        Sample t;
        if (run % 2 == 0) {
            o = OurListing(s, nullptr);
            t = CurlListing(s, "/dev/null");
        } else {
            t = CurlListing(s, "/dev/null");
            o = OurListing(s, nullptr);
        }
        show("run " + std::to_string(run + 1), o, t);
        oursWall.push_back(o.wall * 1e3);
        curlWall.push_back(t.wall * 1e3);
        oursCpu.push_back(o.cpu * 1e3);
        curlCpu.push_back(t.cpu * 1e3);
        oursFaults.push_back(static_cast<double>(o.minorFaults));
        const auto pairTime = Clock::now() - pairStart;
        if (run + 1 < s.runs && Clock::now() + 2 * pairTime - measureStart > s.budget) {
            std::cout << "  (stopping after " << run + 1 << " runs, the time budget is spent)\n";
            break;
        }
    }

    auto lo = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    auto hi = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    std::cout << "\nmedian of " << oursWall.size()
              << " runs; one run = one whole session (log-in, CWD, PASV, "
              << "LIST of " << s.files << " lines, QUIT)\n\n";
    std::printf("%-8s %10s %10s %10s   %12s %12s %10s\n", "", "ours ms", "curl ms", "ours/curl",
                "ours CPU ms", "curl CPU ms", "ours/curl");
    std::printf("%-8s %10.1f %10.1f %10.2f   %12.1f %12.1f %10.2f\n", "median", Median(oursWall),
                Median(curlWall), Median(oursWall) / Median(curlWall), Median(oursCpu), Median(curlCpu),
                Median(oursCpu) / Median(curlCpu));
    std::printf("%-8s %10.1f %10.1f %10.2f   %12.1f %12.1f %10.2f\n", "fastest", lo(oursWall), lo(curlWall),
                lo(oursWall) / lo(curlWall), lo(oursCpu), lo(curlCpu), lo(oursCpu) / lo(curlCpu));
    std::printf("%-8s %10.1f %10.1f %10s   %12.1f %12.1f\n", "slowest", hi(oursWall), hi(curlWall), "",
                hi(oursCpu), hi(curlCpu));
    std::cout << "\n  ours per line: " << Fixed(Median(oursWall) * 1e3 / s.files, 2) << " us wall, "
              << Fixed(Median(oursCpu) * 1e3 / s.files, 2) << " us CPU\n"
              << "  our list: fresh process " << Fixed(fresh.listMiB, 2) << " MiB held, " << fresh.minorFaults
              << " minor faults during the LIST; later sessions' median " << Fixed(Median(oursFaults), 0)
              << " faults\n"
              << "  load average at the end " << LoadAverage() << "; total time "
              << Fixed(std::chrono::duration<double>(Clock::now() - benchStart).count(), 0) << " s\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vcl::Application->Initialize();
    int rc = 0;
    try {
        rc = Bench(ReadSettings(argc, argv));
    } catch (const EnvironmentError& e) {
        std::cerr << "ftp_listing_bench: " << e.what() << "\n" << kUsage;
        rc = 2;
    } catch (const vcl::Exception& e) {
        std::cerr << "ftp_listing_bench: " << e.Message() << "\n";
        rc = 1;
    } catch (const std::exception& e) {
        std::cerr << "ftp_listing_bench: " << e.what() << "\n";
        rc = 1;
    }
    vcl::Application->Finalize();
    return rc;
}
