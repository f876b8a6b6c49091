// --pin of the transfer bench: this process (every thread, and the curl and fresh processes it starts)
// keeps to one processor and the server's listener (and so every session it forks) to another; both sides
// are put back as they were when this ends. It takes the scheduler's placement out of the figures, but it
// also confines our client's helper threads to the processor of its main thread, which curl (one thread)
// does not feel: a view of how the component fares with one processor of its own, not the default.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace benchsupport {

class ServerPinning {
  public:
    // Pins the process whose id the first word of $FTP_STATE_DIR/pids/<pidFile> gives (start.sh writes
    // "PID STARTTIME" there) and whose name is `process`. Empty when pinned; otherwise why not.
    std::string Apply(const std::string& pidFile, const std::string& process) {
        namespace fs = std::filesystem;
        if (::sched_getaffinity(0, sizeof FOwnMask, &FOwnMask) != 0) return "cannot read this process's CPUs";
        int cpus[2] = {-1, -1};
        for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
            if (CPU_ISSET(cpu, &FOwnMask)) cpus[found++] = cpu;
        if (cpus[1] < 0) return "only one processor";
        const char* state = std::getenv("FTP_STATE_DIR");
        if (!state) return "FTP_STATE_DIR is not set";
        std::ifstream pids(fs::path(state) / "pids" / pidFile);
        long pid = 0;
        if (!(pids >> pid) || pid <= 0) return "no " + process + " pid in " + std::string(state) + "/pids/" + pidFile;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (!(comm >> name) || name != process) return "process " + std::to_string(pid) + " is not " + process;
        if (::sched_getaffinity(static_cast<pid_t>(pid), sizeof FServerMask, &FServerMask) != 0)
            return "cannot read " + process + "'s CPUs";
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[1], &one);
        if (::sched_setaffinity(static_cast<pid_t>(pid), sizeof one, &one) != 0)
            return "cannot pin " + process + ": " + std::strerror(errno);
        FServer = static_cast<pid_t>(pid);
        CPU_ZERO(&one);
        CPU_SET(cpus[0], &one);
        if (!SetAllThreads(one)) {
            Release();
            return "cannot pin this process";
        }
        FPinned = true;
        FCpus[0] = cpus[0];
        FCpus[1] = cpus[1];
        FDescription =
            "client on CPU " + std::to_string(cpus[0]) + ", " + process + " on CPU " + std::to_string(cpus[1]);
        return "";
    }
    // Puts both sides back on the processors they had.
    void Release() {
        if (FServer > 0) ::sched_setaffinity(FServer, sizeof FServerMask, &FServerMask);
        FServer = 0;
        if (FPinned) SetAllThreads(FOwnMask);
        FPinned = false;
    }
    ~ServerPinning() { Release(); }
    const std::string& Description() const { return FDescription; }
    // The client's and the server's processor while pinned, -1 otherwise.
    int ClientCpu() const { return FCpus[0]; }
    int ServerCpu() const { return FCpus[1]; }

  private:
    // sched_setaffinity acts on one thread: every thread of this process is set, one by one.
    static bool SetAllThreads(const cpu_set_t& mask) {
        namespace fs = std::filesystem;
        std::error_code ec;
        int threads = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
            if (++threads > 1000) return false;
            const pid_t tid = static_cast<pid_t>(std::atol(task.path().filename().c_str()));
            if (tid > 0 && ::sched_setaffinity(tid, sizeof mask, &mask) != 0) return false;
        }
        return !ec && threads > 0;
    }

    cpu_set_t FOwnMask{};
    cpu_set_t FServerMask{};
    pid_t FServer = 0;
    bool FPinned = false;
    int FCpus[2] = {-1, -1};
    std::string FDescription;
};

}  // namespace benchsupport
