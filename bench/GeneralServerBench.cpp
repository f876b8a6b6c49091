// general_server_bench: connections served per second by an echo server built on the server component,
// beside a plain thread-per-connection echo server written with POSIX calls, in one run on 127.0.0.1.
//
// Each connection is one line: the client connects, sends "ligne N\n", reads the answer "echo ligne N\r\n"
// and closes. Clients run on 1 and on 2 threads (the listen backlog is 1, as the component's is, so more
// clients at once would only measure the kernel dropping handshakes). Beside the rate it prints the mean
// time from connect to answer and the processor time of the whole process per connection (clients
// included). Runs alternate between the two servers and the medians are printed, with each run's ratio,
// the spread of the ratios, and the context switches of the whole process per connection (getrusage).
// Last, the cost of idle clients: 500 connections that say nothing, each with its client thread waiting
// in ReadLn, and the share of one core that the process takes over a few seconds meanwhile.
//
// Usage: general_server_bench [--connections N] [--repeats R] [--idle N] [--profile | --profile-plain]
//   --profile runs only the component server (--profile-plain only the plain one), on one client thread,
//   for a profiler or strace -c to look at. --idle N measures N idle clients only; --idle 0 leaves that
//   measure out of the full run.
#include "net/psock/Psock.h"
// POSIX after the component's headers: their macros would rewrite the socket constants of the same names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/vcl/Forms.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSocketWaitSec = 10;  // every receive of a client or of the plain server is bounded
constexpr int kMaxConnections = 1'000'000;
constexpr int kMaxRepeats = 20;
constexpr int kMaxIdle = 5000;

long ContextSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BoundReceives(int fd) {
    timeval tv{kSocketWaitSec, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string ReadLine(int fd) {
    std::string line;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return line;
        line.append(buffer, static_cast<std::size_t>(n));
        if (line.find('\n') != std::string::npos) return line;
    }
}

// ---- The echo server on the component ----

class TEchoServer : public Psock::TServerClass<TEchoServer> {
  public:
    using TServerClass::TServerClass;
    void Serve() override {
        std::string line = ReadLn();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        Writeln("echo " + line);
    }
};

// ---- The plain server: blocking accept, one thread per connection, POSIX calls only ----

class PlainServer {
  public:
    PlainServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~PlainServer() {
        stop_ = true;
        acceptor_.join();
        ::close(listener_);
        // Served connections end within their receive bound.
        for (int i = 0; i < 1000 && live_ > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::uint16_t Port() const { return port_; }

  private:
    void AcceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            ++live_;
            std::thread([this, fd] {
                BoundReceives(fd);
                std::string line = ReadLine(fd);
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
                const std::string answer = "echo " + line + "\r\n";
                ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(fd);
                --live_;
            }).detach();
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stop_{false};
    std::atomic<int> live_{0};
};

// ---- Clients ----

struct Result {
    int served = 0;
    double seconds = 0;
    double rate = 0;  // served connections per second
    double meanLatencyUs = 0;
    double cpuUsPerConnection = 0;
    double switchesPerConnection = 0;  // voluntary and involuntary, whole process (clients included)
};

// Runs `connections` exchanges on `threads` client threads; `pump` keeps the server side going meanwhile.
Result Drive(std::uint16_t port, int connections, int threads,
             const std::function<void(std::atomic<bool>&)>& pump) {
    std::atomic<int> next{0}, served{0};
    std::atomic<long long> latencyNs{0};
    std::atomic<bool> done{false};
    const double cpu0 = CpuSeconds();
    const long switches0 = ContextSwitches();
    const auto start = Clock::now();
    std::thread driver([&] {
        std::vector<std::thread> clients;
        for (int t = 0; t < threads; ++t) {
            clients.emplace_back([&] {
                for (int i = next++; i < connections; i = next++) {
                    const auto t0 = Clock::now();
                    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                    BoundReceives(fd);
                    sockaddr_in addr{};
                    addr.sin_family = AF_INET;
                    addr.sin_port = htons(port);
                    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                        const std::string line = "ligne " + std::to_string(i) + "\n";
                        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
                        if (ReadLine(fd) == "echo ligne " + std::to_string(i) + "\r\n") {
                            ++served;
                            latencyNs +=
                                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0)
                                    .count();
                        }
                    }
                    ::close(fd);
                }
            });
        }
        for (auto& c : clients) c.join();
        done = true;
    });
    pump(done);
    driver.join();
    Result r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.served = served;
    r.rate = served / r.seconds;
    r.meanLatencyUs = served ? static_cast<double>(latencyNs) / served / 1000.0 : 0;
    r.cpuUsPerConnection = (CpuSeconds() - cpu0) / connections * 1e6;
    r.switchesPerConnection = static_cast<double>(ContextSwitches() - switches0) / connections;
    return r;
}

// Runs the application's message loop (accepts, the master's work) until stop says so; it looks every
// pollMs.
void RunLoopUntil(const std::function<bool()>& stop, unsigned pollMs) {
    Psock::TThreadTimer watch(nullptr);
    watch.SetInterval(pollMs);
    watch.SetOnTimer([&](vcl::TObject*) {
        if (stop()) vcl::Application->Terminate();
    });
    watch.SetEnabled(true);
    vcl::Application->Initialize();  // clears the previous run's Terminate
    vcl::Application->Run();
}

Result RunComponent(int connections, int threads) {
    auto server = std::make_unique<TEchoServer>(nullptr);
    server->SetPort(0);
    server->BeginLoading();
    server->Loaded();
    const std::string p = server->GetPortString();  // ",high,low"
    const auto port = static_cast<std::uint16_t>(std::stoi(Psock::NthWord(p, ',', 2)) * 256 +
                                                 std::stoi(Psock::NthWord(p, ',', 3)));
    // The user-interface thread runs its message loop, as a program's does: it accepts, builds the clients,
    // handles their notifications and destroys the finished ones. A timer of its own ends the loop.
    Result r = Drive(port, connections, threads, [](std::atomic<bool>& done) {
        const auto deadline = Clock::now() + std::chrono::minutes(10);
        RunLoopUntil([&] { return done || Clock::now() > deadline; }, 5);
    });
    server.reset();
    return r;
}

Result RunPlain(int connections, int threads) {
    PlainServer server;
    return Drive(server.Port(), connections, threads, [](std::atomic<bool>& done) {
        const auto deadline = Clock::now() + std::chrono::minutes(10);
        while (!done && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
}

// The run of median rate, field by field (each field's own median).
Result Median(std::vector<Result> runs) {
    auto mid = [&runs](auto field) {
        std::vector<double> v;
        for (const Result& r : runs) v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    Result m;
    m.rate = mid(&Result::rate);
    m.meanLatencyUs = mid(&Result::meanLatencyUs);
    m.cpuUsPerConnection = mid(&Result::cpuUsPerConnection);
    m.switchesPerConnection = mid(&Result::switchesPerConnection);
    int served = runs.front().served;
    for (const Result& r : runs) served = std::min(served, r.served);
    m.served = served;
    return m;
}

std::string Ratios(const std::vector<Result>& plain, const std::vector<Result>& component) {
    std::string text;
    char one[16];
    for (std::size_t i = 0; i < plain.size(); ++i) {
        std::snprintf(one, sizeof one, "%s%.2f", i ? " " : "", component[i].rate / plain[i].rate);
        text += one;
    }
    return text;
}

// The lowest and highest of the runs' ratios.
std::string RatioSpread(const std::vector<Result>& plain, const std::vector<Result>& component) {
    double low = 1e9, high = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const double ratio = component[i].rate / plain[i].rate;
        low = std::min(low, ratio);
        high = std::max(high, ratio);
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.2f-%.2f", low, high);
    return text;
}

struct IdleResult {
    int clients = 0;     // client threads waiting in ReadLn
    double seconds = 0;  // the measured stretch
    double coreShare = 0;  // processor time of the whole process over that stretch, in % of one core
};

// `count` connections that send nothing: each client thread waits in ReadLn, and the process's processor
// time is measured over `seconds` while they wait (the user-interface thread looks at the clock twice a
// second meanwhile). Then the peers close and the server goes.
IdleResult RunIdle(int count, double seconds) {
    // Two descriptors per connection in this process (the peer's and the client instance's).
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < static_cast<rlim_t>(2 * count + 64) && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(2 * count + 64));
        setrlimit(RLIMIT_NOFILE, &files);
    }
    auto server = std::make_unique<TEchoServer>(nullptr);
    server->SetPort(0);
    server->BeginLoading();
    server->Loaded();
    const std::string p = server->GetPortString();
    const auto port = static_cast<std::uint16_t>(std::stoi(Psock::NthWord(p, ',', 2)) * 256 +
                                                 std::stoi(Psock::NthWord(p, ',', 3)));
    std::vector<int> peers;
    std::atomic<bool> dialed{false};
    std::atomic<int> contacts{0};
    server->OnClientContact = [&contacts](vcl::TObject*) { ++contacts; };
    std::thread dialer([&] {
        for (int i = 0; i < count; ++i) {
            // One at a time: the listen backlog is 1, and a dropped handshake would cost its retry.
            for (int w = 0; w < 10000 && contacts < i; ++w) std::this_thread::sleep_for(std::chrono::microseconds(100));
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                std::fprintf(stderr, "idle: connection %d of %d failed: %s\n", i + 1, count, std::strerror(errno));
                ::close(fd);
                break;
            }
            peers.push_back(fd);
        }
        dialed = true;
    });
    // Every connection accepted and its client waiting (a moment more for the last ones to reach ReadLn).
    const auto setUpLimit = Clock::now() + std::chrono::seconds(120);
    RunLoopUntil([&] { return (dialed && server->ClientCount() >= static_cast<int>(peers.size())) ||
                              Clock::now() > setUpLimit; },
                 5);
    dialer.join();
    const auto settle = Clock::now() + std::chrono::milliseconds(500);
    RunLoopUntil([&] { return Clock::now() > settle; }, 100);
    IdleResult r;
    r.clients = server->ClientCount();
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    RunLoopUntil([&] { return Clock::now() >= end; }, 500);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.coreShare = (CpuSeconds() - cpu0) / r.seconds * 100.0;
    for (int fd : peers) ::close(fd);
    // The clients read the end of their connections and finish; the server waits for them as it goes.
    const auto drain = Clock::now() + std::chrono::seconds(30);
    RunLoopUntil([&] { return server->ClientCount() == 0 || Clock::now() > drain; }, 5);
    server.reset();
    return r;
}

void Print(const char* name, int threads, int connections, const Result& r) {
    std::printf("%-22s clients %d  served %6d/%-6d  %8.0f conn/s  latency %7.1f us  cpu %7.1f us/conn\n",
                name, threads, r.served, connections, r.rate, r.meanLatencyUs, r.cpuUsPerConnection);
}

}  // namespace

int main(int argc, char** argv) {
    int connections = 3000;
    int repeats = 5;
    bool profile = false;
    bool profilePlain = false;
    int idle = 500;
    bool idleOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--connections") && i + 1 < argc)
            connections = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--repeats") && i + 1 < argc)
            repeats = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--idle") && i + 1 < argc) {
            idle = std::atoi(argv[++i]);
            idleOnly = idle > 0;
        } else if (!std::strcmp(argv[i], "--profile"))
            profile = true;
        else if (!std::strcmp(argv[i], "--profile-plain"))
            profilePlain = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--connections N] [--repeats R] [--idle N] [--profile | --profile-plain]\n",
                         argv[0]);
            return 2;
        }
    }
    if (connections < 1 || connections > kMaxConnections) connections = 3000;
    if (repeats < 1 || repeats > kMaxRepeats) repeats = 5;
    if (idle < 0 || idle > kMaxIdle) idle = 500;
    vcl::Application->Initialize();
    auto printIdle = [idle] {
        if (idle == 0) return;
        const IdleResult r = RunIdle(idle, 3.0);
        std::printf("%-22s clients %d  idle in ReadLn  cpu %5.2f %% of a core over %.1f s\n", "TNMGeneralServer idle",
                    r.clients, r.coreShare, r.seconds);
    };
    if (idleOnly) {
        printIdle();
    } else if (profile) {
        Print("component (profile)", 1, connections, RunComponent(connections, 1));
    } else if (profilePlain) {
        Print("plain (profile)", 1, connections, RunPlain(connections, 1));
    } else {
        std::printf(
            "echo servers on 127.0.0.1, one line per connection, %d connections per run, %d runs each "
            "(alternating), medians\n",
            connections, repeats);
        RunComponent(200, 1);  // warm-up
        for (int threads : {1, 2}) {
            std::vector<Result> plain, component;
            for (int r = 0; r < repeats; ++r) {
                plain.push_back(RunPlain(connections, threads));
                component.push_back(RunComponent(connections, threads));
            }
            const Result p = Median(plain), c = Median(component);
            Print("plain POSIX threads", threads, connections, p);
            Print("TNMGeneralServer", threads, connections, c);
            std::printf("%-22s clients %d  ratio %.2fx (runs: %s)\n", "", threads, c.rate / p.rate,
                        Ratios(plain, component).c_str());
            std::printf("%-22s clients %d  ratio spread %s  switches/conn plain %.1f component %.1f\n", "",
                        threads, RatioSpread(plain, component).c_str(), p.switchesPerConnection,
                        c.switchesPerConnection);
        }
        printIdle();
    }
    vcl::Application->Finalize();
    return 0;
}
