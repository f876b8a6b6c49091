// What the FTP benches share: figures (wall and processor time, medians), the machine's load, tmpfs and
// scratch folders, a peer process run and timed with its rusage, and the command-line errors.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace benchsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// -------------------------------------------------------------------------------------------- figures ---

struct Sample {
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds
};

inline double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
inline double CpuOf(const rusage& r) { return Seconds(r.ru_utime) + Seconds(r.ru_stime); }
// Context switches, voluntary (the process waited) and involuntary (the scheduler took the processor away).
inline long SwitchesOf(const rusage& r) { return r.ru_nvcsw + r.ru_nivcsw; }

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline std::string Fixed(double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// The one-minute load average: other work on the machine takes processor time from both clients alike,
// but spreads the figures; it is shown with them.
inline std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    return in >> one ? one : "?";
}

// ------------------------------------------------------------------------------------------- folders ---

inline bool OnTmpfs(const fs::path& p) {
    struct statfs st {};
    return ::statfs(p.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

// Removes the folder and all it holds when the bench ends, however it ends.
struct ScratchDir {
    fs::path path;
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// A folder that a signal ending the program (SIGTERM, which with-servers.sh sends when a run is interrupted;
// SIGINT; SIGHUP) empties and removes before the program ends by that signal, as ScratchDir does on a
// normal end: a bench's large files sit on a tmpfs, that is in memory, and would stay there. For a flat
// folder (files only), one at a time; the handler makes only async-signal-safe calls (getdents64,
// unlinkat, rmdir, raise).
class RemoveOnSignal {
  public:
    explicit RemoveOnSignal(const fs::path& dir) {
        const std::string text = dir.string();
        if (text.size() >= kPathBytes) return;
        std::memcpy(Path(), text.c_str(), text.size() + 1);
        DirFd() = ::open(Path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct sigaction action {};
        action.sa_handler = Handle;
        sigemptyset(&action.sa_mask);
        for (const int sig : kSignals) ::sigaction(sig, &action, nullptr);
    }
    ~RemoveOnSignal() {
        for (const int sig : kSignals) ::signal(sig, SIG_DFL);
        if (DirFd() >= 0) ::close(DirFd());
        DirFd() = -1;
    }
    RemoveOnSignal(const RemoveOnSignal&) = delete;
    RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

  private:
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
    static constexpr std::size_t kPathBytes = 4096;
    static int& DirFd() {
        static int fd = -1;
        return fd;
    }
    static char* Path() {
        static char path[kPathBytes];
        return path;
    }
    static void Handle(int sig) {
        const int dir = DirFd();
        if (dir >= 0) {
            // Passes from the start of the folder until one finds nothing left to remove.
            alignas(8) char buffer[8192];
            for (int pass = 0; pass < 100; ++pass) {
                bool removed = false;
                ::lseek(dir, 0, SEEK_SET);
                for (int block = 0; block < 1000; ++block) {
                    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
                    if (n <= 0) break;
                    // struct linux_dirent64: ino (8 bytes), off (8), reclen (2), type (1), name.
                    for (long at = 0; at + 19 < n;) {
                        unsigned short length = 0;
                        std::memcpy(&length, buffer + at + 16, sizeof length);
                        if (length == 0) break;
                        const char* name = buffer + at + 19;
                        const bool dots =
                            name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
                        if (!dots && ::unlinkat(dir, name, 0) == 0) removed = true;
                        at += length;
                    }
                }
                if (!removed) break;
            }
            ::rmdir(Path());
        }
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
};

// ------------------------------------------------------------------------------------------ processes ---

struct ChildResult {
    int status = -1;  // as from wait4
    rusage usage{};
    double wall = 0;
    std::string out;  // what the child wrote to its standard output (a few lines at most)
};

// Runs args[0] (a path) with this environment; waits at most `limit`, then kills it.
inline ChildResult RunChild(const std::vector<std::string>& args, bool captureOut, Clock::duration limit) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (captureOut) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    ChildResult result;
    pid_t pid = 0;
    const auto start = Clock::now();
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (captureOut) ::close(pipeFds[1]);
    if (rc != 0) {
        if (captureOut) ::close(pipeFds[0]);
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    // Woken by the child's end through a process descriptor, so that its time is not rounded up to a
    // polling step; a child still running after `limit` is killed.
    bool killed = false, reaped = false;
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (int i = 0; i < 1000000; ++i) {  // each pass ends with the child or after a second at most
        const pid_t done = ::wait4(pid, &result.status, WNOHANG, &result.usage);
        if (done == pid) {
            reaped = true;
            break;
        }
        if (done < 0 && errno != EINTR) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - start));
        if (!killed && left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        if (pidFd >= 0) {
            pollfd ready{pidFd, POLLIN, 0};
            ::poll(&ready, 1, killed ? 1000 : static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (pidFd >= 0) ::close(pidFd);
    if (!reaped) throw std::runtime_error("cannot wait for " + args[0]);
    result.wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (captureOut) {
        char buffer[4096];
        for (int i = 0; i < 64; ++i) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            result.out.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipeFds[0]);
    }
    if (killed) throw std::runtime_error(args[0] + " ran too long and was killed");
    return result;
}

inline bool ExitedZero(const ChildResult& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

// ---------------------------------------------------------------------------------------- arguments ---

// A missing or unusable environment, or a wrong command line: exit status 2, not a failed measure.
class EnvironmentError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void Usage(const std::string& why) { throw EnvironmentError(why); }

inline int PositiveArg(const std::string& name, const char* value, int most) {
    char* end = nullptr;
    const long v = std::strtol(value, &end, 10);
    if (*end != '\0' || v < 1 || v > most) Usage(name + " takes a number from 1 to " + std::to_string(most));
    return static_cast<int>(v);
}

// A local server that scripts/servers/with-servers.sh starts: its port, the account and its root folder.
struct FtpServer {
    int port = 0;
    std::string user;
    std::string pass;
    std::string root;
};
using VsftpdServer = FtpServer;

// From the environment variables portVar and rootVar (rootVar may be null: no root wanted), FTP_USER and
// FTP_PASS; Usage() names the script that sets them up when a value is missing.
inline FtpServer FtpServerFromEnvironment(const char* portVar, const char* rootVar,
                                          const std::string& script) {
    const char* port = std::getenv(portVar);
    const char* user = std::getenv("FTP_USER");
    const char* pass = std::getenv("FTP_PASS");
    const char* root = rootVar ? std::getenv(rootVar) : "";
    if (!port || !user || !pass || !root || !*port || !*user || (rootVar && !*root))
        Usage(std::string(portVar) + ", FTP_USER, FTP_PASS" +
              (rootVar ? std::string(" and ") + rootVar : "") + " must be set: run it through " + script);
    const int number = std::atoi(port);
    if (number <= 0 || number > 65535) Usage(std::string(portVar) + " is no port: " + port);
    return {number, user, pass, root};
}

inline VsftpdServer VsftpdFromEnvironment(const std::string& script) {
    return FtpServerFromEnvironment("FTP_VSFTPD_PORT", "FTP_ROOT_VSFTPD", script);
}

// FTP_TLS_CA, the test authority's certificate that the servers' TLS instances chain to.
inline std::string TlsCaFromEnvironment(const std::string& script) {
    const char* ca = std::getenv("FTP_TLS_CA");
    if (!ca || !*ca) Usage("FTP_TLS_CA must be set: run it through " + script);
    if (::access(ca, R_OK) != 0) Usage(std::string("FTP_TLS_CA names no readable file: ") + ca);
    return ca;
}

}  // namespace benchsupport
