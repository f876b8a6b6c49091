// The server component: a client instance and a thread per connection, contact events, cancel, removal and
// destruction of finished clients, hostile clients, every handler of a client on its own thread, and a
// process that exits while a client still serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/psock/Psock.h"
#include "platform/winsock/Winsock.h"
#include "psock/PsockTestUtil.h"
// POSIX after Psock.h: the stand-in's headers take the clashing names out first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

using Psock::TNMGeneralServer;
using testutil::PumpFor;
using testutil::PumpUntil;

namespace {

// What the echo server's conversations saw, shared by the client threads and the test.
struct ServeLog {
    std::mutex lock;
    std::vector<std::thread::id> threads;
    std::vector<std::string> remoteIPs;
    std::vector<std::int32_t> timeOuts;  // each client instance's TimeOut as its conversation began
    std::vector<std::string> errors;
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
};

ServeLog* gLog = nullptr;
// How a conversation goes after it has started; the default reads one line and answers it.
std::function<void(TNMGeneralServer&)> gConversation;
// Called with each client instance as it is made (on the master's thread), when set.
std::function<void(TNMGeneralServer&)> gClientMade;

// Which thread ran what for which client: the client's Serve, and each handler that it raised. Clients are
// numbered as they are made (a finished client's address may serve the next one).
struct HandlerLog {
    std::mutex lock;
    std::map<const void*, int> idOf;  // the live client at each address
    std::map<int, std::thread::id> serveThread;
    struct Call {
        int client;
        std::thread::id thread;
        std::string what;
    };
    std::vector<Call> calls;
    int made = 0;
    int NewClient(const void* client) {
        std::lock_guard guard(lock);
        idOf[client] = ++made;
        return made;
    }
    void ServeStarts(const void* client) {
        std::lock_guard guard(lock);
        serveThread[idOf.at(client)] = std::this_thread::get_id();
    }
    void Record(int client, std::string what) {
        std::lock_guard guard(lock);
        calls.push_back(Call{client, std::this_thread::get_id(), std::move(what)});
    }
    void Record(const void* client, std::string what) {
        std::lock_guard guard(lock);
        calls.push_back(Call{idOf.at(client), std::this_thread::get_id(), std::move(what)});
    }
    // Every recorded call that did not run on its client's Serve thread ("" when none).
    std::string CallsAwayFromTheirClient() {
        std::lock_guard guard(lock);
        std::string away;
        for (const Call& c : calls) {
            auto it = serveThread.find(c.client);
            if (it == serveThread.end() || it->second != c.thread) away += c.what + "; ";
        }
        return away;
    }
};
HandlerLog* gHandlers = nullptr;

// Reads one line and answers "echo " and the line without its end; a failed read is answered with its
// message, where the connection still takes one.
class TEchoServer : public Psock::TServerClass<TEchoServer> {
  public:
    explicit TEchoServer(vcl::TComponent* AOwner) : TServerClass(AOwner) {
        if (!IsMasterServer() && gClientMade) gClientMade(*this);
    }

    void Serve() override {
        if (gHandlers) gHandlers->ServeStarts(this);
        {
            std::lock_guard lock(gLog->lock);
            gLog->threads.push_back(std::this_thread::get_id());
            gLog->remoteIPs.push_back(GetRemoteIP());
            gLog->timeOuts.push_back(TimeOut());
        }
        ++gLog->started;
        struct Ended {
            ~Ended() { ++gLog->ended; }
        } ended;
        if (gConversation) return gConversation(*this);
        try {
            std::string line = ReadLn();
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            Writeln("echo " + line);
        } catch (const vcl::Exception& e) {
            {
                std::lock_guard lock(gLog->lock);
                gLog->errors.push_back(e.Message());
            }
            Writeln("error " + e.Message());
        }
    }
};

int ThreadCount() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}
int DescriptorCount() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// A blocking client on the loopback (127.0.0.1, or ::1) whose receives give up after waitSeconds.
int Dial(std::uint16_t port, int waitSeconds = 10, bool overIPv6 = false) {
    const int fd = ::socket(overIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval tv{waitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_port = htons(port);
    addr6.sin6_addr = in6addr_loopback;
    const int rc = overIPv6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6)
                            : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything up to and with the first line end, or what came before the peer closed ("" on nothing).
std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

bool SendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string Exchange(std::uint16_t port, const std::string& text, int waitSeconds = 10,
                     bool overIPv6 = false) {
    const int fd = Dial(port, waitSeconds, overIPv6);
    if (fd < 0) return "connect failed";
    std::string answer = SendAll(fd, text) ? ReadLine(fd) : "send failed";
    ::close(fd);
    return answer;
}

// Takes every descriptor that the process may still open (the limit lowered to the highest one in use and
// the gaps below it filled), and gives them back and restores the limit when it goes.
class NoDescriptorsLeft {
  public:
    NoDescriptorsLeft() {
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (spare_ < 0 || ::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highest) + 1;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
        lowered_ = true;
        for (int i = 0; i < 100000; ++i) {
            const int fd = ::fcntl(spare_, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                exhausted_ = errno == EMFILE;
                break;
            }
            held_.push_back(fd);
        }
    }
    ~NoDescriptorsLeft() {
        for (int fd : held_) ::close(fd);
        if (spare_ >= 0) ::close(spare_);
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

    bool Holds() const { return exhausted_; }

  private:
    rlimit saved_{};
    int spare_ = -1;
    bool lowered_ = false;
    bool exhausted_ = false;
    std::vector<int> held_;
};

// Runs the work on a thread of its own while this (user-interface) thread processes messages: the master's
// accept notifications are handled here.
bool RunWhilePumping(const std::function<void()>& work, int ms) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        work();
        done = true;
    });
    const bool finished = PumpUntil([&] { return done.load(); }, ms);
    t.join();
    return finished;
}

class GeneralServer : public ::testing::Test {
  protected:
    void SetUp() override {
        gLog = &log;
        gConversation = nullptr;
        threadsBefore = vcl::TThread::RunningCount();
        server = std::make_unique<TEchoServer>(nullptr);
        server->OnClientContact = [this](vcl::TObject* sender) {
            EXPECT_EQ(sender, server.get());
            ++contacts;
        };
        server->SetPort(0);
        server->BeginLoading();
        server->Loaded();
        // The port the system chose, as ",high,low".
        const std::string p = server->GetPortString();
        ASSERT_FALSE(p.empty());
        port = static_cast<std::uint16_t>(std::stoi(Psock::NthWord(p, ',', 2)) * 256 +
                                          std::stoi(Psock::NthWord(p, ',', 3)));
        ASSERT_NE(port, 0);
    }

    void TearDown() override {
        server.reset();
        // Client threads end and free themselves, and the client instances they leave are destroyed on
        // this thread: none may outlive its test (each one counts as a sockets user).
        EXPECT_TRUE(PumpUntil(
            [this] { return vcl::TThread::RunningCount() == threadsBefore && Psock::WinsockUsers() == 0; },
            10000));
        gConversation = nullptr;
        gClientMade = nullptr;
        gHandlers = nullptr;
        gLog = nullptr;
    }

    // Until every client instance is gone from the server's list and its thread has ended (having
    // destroyed it).
    bool AllClientsGone(int ms = 10000) {
        return PumpUntil(
            [this] { return server->ClientCount() == 0 && vcl::TThread::RunningCount() == threadsBefore; },
            ms);
    }

    // Every client made from now on reports at the most talkative level, and each call of its handlers
    // (OnStatus, the master's OnDisconnect) goes to `handlers` with the thread it ran on.
    void RecordHandlersOfEveryClient(HandlerLog& handlers) {
        gHandlers = &handlers;
        gClientMade = [](TNMGeneralServer& client) {
            client.SetReportLevel(8);
            const int id = gHandlers->NewClient(&client);
            client.OnStatus = [id](vcl::TComponent*, const std::string& status) {
                gHandlers->Record(id, "OnStatus " + status);
            };
        };
        server->OnDisconnect = [](vcl::TObject* sender) { gHandlers->Record(sender, "OnDisconnect"); };
    }

    ServeLog log;
    std::unique_ptr<TEchoServer> server;
    std::uint16_t port = 0;
    std::atomic<int> contacts{0};
    int threadsBefore = 0;
    const int ownComponents = 1;  // the time-out timer
};

TEST_F(GeneralServer, SeveralClientsAtOnceEachGetTheirAnswerOnTheirOwnThread) {
    constexpr int kClients = 6;
    // Each conversation waits until all have started: they run at the same time, on distinct threads.
    gConversation = [](TNMGeneralServer& client) {
        for (int i = 0; i < 1000 && gLog->started < kClients; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string line = client.ReadLn();
        line.resize(line.size() - 2);
        client.Writeln("echo " + line);
    };
    std::vector<std::string> answers(kClients);
    ASSERT_TRUE(RunWhilePumping(
        [&] {
            std::vector<std::thread> clients;
            for (int i = 0; i < kClients; ++i)
                clients.emplace_back([&, i] {
                    // Every other client comes over IPv6: one listener serves both families.
                    answers[i] = Exchange(port, "bonjour " + std::to_string(i) + "\r\n", 10, i % 2 == 1);
                });
            for (auto& c : clients) c.join();
        },
        20000));
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(answers[i], "echo bonjour " + std::to_string(i) + "\r\n");
    EXPECT_EQ(contacts, kClients);
    ASSERT_TRUE(AllClientsGone());
    std::lock_guard lock(log.lock);
    const std::set<std::thread::id> distinct(log.threads.begin(), log.threads.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kClients));
    EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
    std::multiset<std::string> remoteIPs(log.remoteIPs.begin(), log.remoteIPs.end());
    EXPECT_EQ(remoteIPs.count("127.0.0.1"), static_cast<std::size_t>(kClients / 2));
    EXPECT_EQ(remoteIPs.count("::1"), static_cast<std::size_t>(kClients / 2));
    EXPECT_EQ(contacts, kClients);  // once per connection, none after
}

TEST_F(GeneralServer, ClientInstanceIsOfTheServersClassOwnedByItAndCopiesItsConnectionEvents) {
    std::atomic<int> disconnects{0};
    server->OnDisconnect = [&](vcl::TObject*) { ++disconnects; };
    std::atomic<TNMGeneralServer*> seenMaster{nullptr};
    std::atomic<bool> isMaster{true}, sameClass{false}, hasEvent{false};
    gConversation = [&](TNMGeneralServer& client) {
        seenMaster = client.MasterServer();
        isMaster = client.IsMasterServer();
        sameClass = dynamic_cast<TEchoServer*>(&client) != nullptr;
        hasEvent = static_cast<bool>(client.OnDisconnect);
        client.Writeln("ok");
    };
    EXPECT_EQ(server->ClientCount(), 0);
    std::string answer;
    ASSERT_TRUE(RunWhilePumping([&] { answer = Exchange(port, ""); }, 10000));
    EXPECT_EQ(answer, "ok\r\n");
    EXPECT_EQ(seenMaster, server.get());
    EXPECT_FALSE(isMaster);
    EXPECT_TRUE(sameClass);
    EXPECT_TRUE(hasEvent);
    EXPECT_TRUE(server->IsMasterServer());
    ASSERT_TRUE(AllClientsGone());
}

TEST_F(GeneralServer, ClientStaysListedWhileServingAndIsRemovedWhenServeReturns) {
    std::atomic<bool> release{false};
    gConversation = [&](TNMGeneralServer& client) {
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        client.Writeln("fin");
    };
    std::string answer;
    std::thread peer([&] { answer = Exchange(port, ""); });
    EXPECT_TRUE(PumpUntil([&] { return log.started == 1; }, 10000));
    EXPECT_EQ(server->ClientCount(), 1);
    // The list keeps track of the client; the master does not own it (it is destroyed on its own thread).
    EXPECT_EQ(server->ComponentCount(), ownComponents);
    release = true;
    EXPECT_TRUE(AllClientsGone());
    peer.join();
    EXPECT_EQ(answer, "fin\r\n");
}

TEST_F(GeneralServer, AbortEndsTheWaitsOfAllLiveClientsAndTheServerListensOn) {
    constexpr int kSilent = 3;
    std::vector<int> silent;
    // Connecting waits for the accept, which needs messages processed.
    ASSERT_TRUE(RunWhilePumping(
        [&] {
            for (int i = 0; i < kSilent; ++i) silent.push_back(Dial(port));
        },
        10000));
    ASSERT_TRUE(PumpUntil([&] { return log.started == kSilent; }, 10000));
    PumpUntil([] { return false; }, 50);  // let every ReadLn reach its wait
    EXPECT_EQ(server->ClientCount(), kSilent);
    server->Abort();
    ASSERT_TRUE(AllClientsGone());
    {
        std::lock_guard lock(log.lock);
        EXPECT_EQ(log.errors, std::vector<std::string>(kSilent, "ReadLn de Socket abandonnée"));
    }
    for (int fd : silent) {
        EXPECT_EQ(ReadLine(fd), "error ReadLn de Socket abandonnée\r\n");
        ::close(fd);
    }
    std::string answer;
    ASSERT_TRUE(RunWhilePumping([&] { answer = Exchange(port, "encore\n"); }, 10000));
    EXPECT_EQ(answer, "echo encore\r\n");
}

TEST_F(GeneralServer, ServeThatThrowsIsRemovedLikeAnyOther) {
    gConversation = [](TNMGeneralServer& client) {
        client.ReadLn();
        throw std::runtime_error("panne");
    };
    std::string answer = "?";
    ASSERT_TRUE(RunWhilePumping([&] { answer = Exchange(port, "x\n"); }, 10000));
    EXPECT_EQ(answer, "");  // closed without an answer
    EXPECT_TRUE(AllClientsGone());
    gConversation = nullptr;
    ASSERT_TRUE(RunWhilePumping([&] { answer = Exchange(port, "y\n"); }, 10000));
    EXPECT_EQ(answer, "echo y\r\n");
}

TEST_F(GeneralServer, DestroyingTheServerWithClientsConnectedCancelsAndWaitsForThem) {
    std::vector<int> silent;
    ASSERT_TRUE(RunWhilePumping(
        [&] {
            for (int i = 0; i < 3; ++i) silent.push_back(Dial(port));
        },
        10000));
    ASSERT_TRUE(PumpUntil([&] { return log.started == 3; }, 10000));
    server.reset();
    // Every conversation has ended by the time the destructor returns.
    EXPECT_EQ(log.ended, 3);
    for (int fd : silent) {
        EXPECT_EQ(ReadLine(fd), "error ReadLn de Socket abandonnée\r\n");
        ::close(fd);
    }
}

TEST_F(GeneralServer, ClientThatIgnoresTheCancelOutlivesItsServerAndFreesItself) {
    std::atomic<bool> release{false}, cancelSeen{false};
    gConversation = [&](TNMGeneralServer& client) {
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The cancel of its master's destruction is still pending: the next operation ends with it.
        try {
            client.Writeln("pas encore");
        } catch (const Psock::EAbortError&) {
            cancelSeen = true;
        }
        // Its master is gone: the client no longer refers to it.
        client.Writeln(client.MasterServer() ? "maitre" : "orphelin");
    };
    const int fd = Dial(port);
    ASSERT_TRUE(PumpUntil([&] { return log.started == 1; }, 10000));
    server->SetClientWaitLimit(100);
    server.reset();
    EXPECT_EQ(log.ended, 0);
    release = true;
    EXPECT_EQ(ReadLine(fd), "orphelin\r\n");
    EXPECT_TRUE(cancelSeen);
    ::close(fd);
    EXPECT_TRUE(PumpUntil([this] { return vcl::TThread::RunningCount() == threadsBefore; }, 10000));
}

// Clients that misbehave end their own conversation only; the next client is served as usual.
TEST_F(GeneralServer, HostileClientsEndTheirOwnConversationOnly) {
    struct Case {
        const char* name;
        std::function<void(int fd)> act;
        std::string wantError;  // what the conversation's ReadLn raised, "*" for whatever it was
    } cases[] = {
        {"connects, sends nothing, closes", [](int fd) { ::close(fd); }, "*"},
        {"resets at once",
         [](int fd) {
             linger reset{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
             ::close(fd);
         },
         "*"},
        {"line of 70,000 bytes",
         [](int fd) {
             SendAll(fd, std::string(70000, 'a') + "\n");
             EXPECT_EQ(ReadLine(fd), "error Ligne trop longue : plus de 65536 octets sans fin de ligne\r\n");
             ::close(fd);
         },
         "Ligne trop longue : plus de 65536 octets sans fin de ligne"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(log.lock);
            log.errors.clear();
        }
        const int before = log.ended;
        int fd = -1;
        ASSERT_TRUE(RunWhilePumping([&] { fd = Dial(port); }, 10000));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(PumpUntil([&] { return log.started == before + 1; }, 10000));
        ASSERT_TRUE(RunWhilePumping([&] { c.act(fd); }, 10000));
        ASSERT_TRUE(AllClientsGone());
        EXPECT_EQ(log.ended, before + 1);
        {
            std::lock_guard lock(log.lock);
            if (c.wantError != "*") {
                EXPECT_EQ(log.errors, std::vector<std::string>{c.wantError});
            }
        }
        std::string answer;
        ASSERT_TRUE(RunWhilePumping([&] { answer = Exchange(port, "suivant\n"); }, 10000));
        EXPECT_EQ(answer, "echo suivant\r\n");
        ASSERT_TRUE(AllClientsGone());
    }
}

// The listen backlog is 1. In a burst the kernel's accept queue overflows: a connection whose completing
// handshake is dropped then looks established to its client but never reaches the server, and that client
// waits for its own time-out (on this system about a third of 200). Every connection that the server does
// accept is answered, no answer goes astray, and nothing is left behind.
TEST_F(GeneralServer, BurstOfTwoHundredClientsOverflowsTheBacklogHarmlessly) {
    constexpr int kClients = 200;
    const int fdsBefore = DescriptorCount();
    std::atomic<int> answered{0}, unanswered{0};
    std::vector<std::string> wrong;
    std::mutex wrongLock;
    ASSERT_TRUE(RunWhilePumping(
        [&] {
            std::vector<std::thread> clients;
            for (int i = 0; i < kClients; ++i) {
                clients.emplace_back([&, i] {
                    const std::string answer = Exchange(port, "rafale " + std::to_string(i) + "\n", 5);
                    if (answer == "echo rafale " + std::to_string(i) + "\r\n") {
                        ++answered;
                    } else if (answer.empty() || answer == "connect failed") {
                        ++unanswered;
                    } else {
                        std::lock_guard lock(wrongLock);
                        wrong.push_back(std::to_string(i) + ": " + answer);
                    }
                });
            }
            for (auto& c : clients) c.join();
        },
        120000));
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_EQ(answered + unanswered, kClients);
    EXPECT_GE(answered, 2);  // the queue holds at least the first two
    ASSERT_TRUE(AllClientsGone());
    EXPECT_GE(contacts, answered);  // an accepted client may have given up before its answer came
    EXPECT_EQ(DescriptorCount(), fdsBefore);
    std::string answer;
    ASSERT_TRUE(RunWhilePumping([&] { answer = Exchange(port, "apres\n"); }, 10000));
    EXPECT_EQ(answer, "echo apres\r\n");
    std::printf("[ burst    ] %d of %d answered, %d accepted\n", answered.load(), kClients, contacts.load());
}

TEST_F(GeneralServer, ThousandShortConnectionsLeaveNoThreadOrDescriptorBehind) {
    // One connection first, so that whatever is made once for the process exists before counting.
    std::string answer;
    ASSERT_TRUE(RunWhilePumping([&] { answer = Exchange(port, "premier\n"); }, 10000));
    ASSERT_EQ(answer, "echo premier\r\n");
    ASSERT_TRUE(AllClientsGone());
    const int threads = ThreadCount();
    const int fds = DescriptorCount();
    constexpr int kConnections = 1000;
    int good = 0;
    ASSERT_TRUE(RunWhilePumping(
        [&] {
            for (int i = 0; i < kConnections; ++i) good += Exchange(port, "court\n") == "echo court\r\n";
        },
        300000));
    EXPECT_EQ(good, kConnections);
    ASSERT_TRUE(AllClientsGone());
    // A thread that has let go of its object still takes a moment to leave the system's list; the first
    // connection's thread may even have been counted in the baseline while leaving. No more than before.
    EXPECT_TRUE(PumpUntil([&] { return ThreadCount() <= threads; }, 10000))
        << ThreadCount() << " vs " << threads;
    EXPECT_EQ(DescriptorCount(), fds);
}

// One connection waits while the process has no descriptor left: the server neither spins on it (each
// failed accept announcing the same connection again) nor reports a contact per failed attempt, and takes
// and serves the connection once descriptors come back.
TEST_F(GeneralServer, OutOfDescriptorsTheServerRetriesCalmlyAndServesWhenTheyComeBack) {
#ifdef ENVOI_UBSAN
    // The undefined-behaviour sanitizer opens a pipe each time it first checks an object's type: with no
    // descriptor left it reports every such check as an error. The plain and thread-sanitizer runs of
    // scripts/test run this test.
    GTEST_SKIP() << "needs descriptors that the undefined-behaviour sanitizer takes for itself";
#endif
    std::atomic<int> announced{0}, refused{0};
    server->OnAcceptReady = [this, &announced](vcl::TObject* sender) {
        ++announced;
        server->ServerAccept(sender);
    };
    server->OnError = [&refused](vcl::TComponent*, std::uint16_t number, const std::string&) {
        if (number == winsock::WSAEMFILE) ++refused;
    };
    // The system completes the connection on its own; the announcement waits for this thread.
    const int fd = Dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "affame\n"));
    {
        NoDescriptorsLeft famine;
        ASSERT_TRUE(famine.Holds());
        PumpFor(1000);
        EXPECT_GE(refused, 1) << "the waiting connection was never tried";
        EXPECT_LT(refused, 50);
        EXPECT_LT(announced, 50);
        EXPECT_EQ(contacts, 0);
        EXPECT_EQ(log.started, 0);
    }
    std::string answer;
    ASSERT_TRUE(RunWhilePumping([&] { answer = ReadLine(fd); }, 10000));
    ::close(fd);
    EXPECT_EQ(answer, "echo affame\r\n");
    EXPECT_EQ(contacts, 1);
    ASSERT_TRUE(AllClientsGone());
    std::printf("[ famine   ] %d announcements, %d failed accepts in 1 s\n", announced.load(),
                refused.load());
}

// A client instance starts with its master's TimeOut, and its time-out works on the client's own thread:
// it measures each wait (a talkative client is never dropped), ends a wait for a client that says nothing
// or reads nothing, and the thread is freed. TimeOut 0 drops no one.
TEST_F(GeneralServer, ClientTimeOutDropsSilentAndNonReadingClientsOnly) {
    // Answers every line until the peer closes; a failed wait is recorded and, where it can be, answered.
    auto echoUntilClosed = [](TNMGeneralServer& client) {
        for (int i = 0; i < 100; ++i) {
            std::string line;
            try {
                line = client.ReadLn();
            } catch (const vcl::Exception& e) {
                {
                    std::lock_guard lock(gLog->lock);
                    gLog->errors.push_back(e.Message());
                }
                client.Writeln("error " + e.Message());
                return;
            }
            if (line.empty()) return;
            line.resize(line.find_first_of("\r\n"));
            client.Writeln("echo " + line);
        }
    };
    // Sends far more than the system buffers for a peer that never reads.
    auto flood = [](TNMGeneralServer& client) {
        try {
            client.Writeln(std::string(64 << 20, 'x'));
        } catch (const vcl::Exception& e) {
            std::lock_guard lock(gLog->lock);
            gLog->errors.push_back(e.Message());
        }
    };
    struct Case {
        const char* name;
        std::int32_t timeOut;
        std::function<void(TNMGeneralServer&)> conversation;
        std::function<void(int fd)> peer;  // runs on a thread of its own while this thread pumps
        std::vector<std::string> wantErrors;
    } cases[] = {
        {"silent client",
         300,
         echoUntilClosed,
         [](int fd) { EXPECT_EQ(ReadLine(fd), "error ReadLn de Socket abandonnée\r\n"); },
         {"ReadLn de Socket abandonnée"}},
        {"client that never reads",
         300,
         flood,
         [](int) {
             for (int i = 0; i < 2000 && gLog->ended == 0; ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
         },
         {"Envoi de Socket abandonné"}},
        {"talkative client, pauses shorter than the time-out",
         1000,
         echoUntilClosed,
         [](int fd) {
             for (int i = 0; i < 4; ++i) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(400));
                 ASSERT_TRUE(SendAll(fd, "ligne " + std::to_string(i) + "\n"));
                 EXPECT_EQ(ReadLine(fd), "echo ligne " + std::to_string(i) + "\r\n");
             }
         },
         {}},
        {"time-out 0, silent for a while",
         0,
         echoUntilClosed,
         [](int fd) {
             std::this_thread::sleep_for(std::chrono::milliseconds(700));
             ASSERT_TRUE(SendAll(fd, "enfin\n"));
             EXPECT_EQ(ReadLine(fd), "echo enfin\r\n");
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(log.lock);
            log.errors.clear();
            log.timeOuts.clear();
        }
        log.started = log.ended = 0;
        server->SetTimeOut(c.timeOut);
        gConversation = c.conversation;
        int fd = -1;
        ASSERT_TRUE(RunWhilePumping([&] { fd = Dial(port); }, 10000));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(PumpUntil([&] { return log.started == 1; }, 10000));
        // Ends within 20 s: no wait outlives its time-out by much.
        ASSERT_TRUE(RunWhilePumping([&] { c.peer(fd); }, 20000));
        ::close(fd);
        ASSERT_TRUE(AllClientsGone());
        std::lock_guard lock(log.lock);
        EXPECT_EQ(log.timeOuts, std::vector<std::int32_t>{c.timeOut});
        EXPECT_EQ(log.errors, c.wantErrors);
    }
}

// Every handler of a client runs on the client's own thread, at the most talkative report level: its status
// texts while it reads, writes and waits, the time-out's, those of a cancel by its master from this thread,
// and those of its peer's close, with OnDisconnect when the close notification comes before the end.
TEST_F(GeneralServer, EveryHandlerOfAClientRunsOnTheClientsOwnThread) {
    HandlerLog handlers;
    RecordHandlersOfEveryClient(handlers);
    // Echoes lines until the peer closes or a wait fails.
    gConversation = [](TNMGeneralServer& client) {
        for (int i = 0; i < 100; ++i) {
            std::string line;
            try {
                line = client.ReadLn();
            } catch (const vcl::Exception& e) {
                std::lock_guard lock(gLog->lock);
                gLog->errors.push_back(e.Message());
                return;
            }
            if (line.empty()) return;
            client.Writeln("echo " + line.substr(0, line.find_first_of("\r\n")));
        }
    };
    server->SetTimeOut(300);
    // Two talk and then close; one says nothing until its time-out; two say nothing until the master
    // cancels them.
    std::vector<int> silent;
    ASSERT_TRUE(RunWhilePumping(
        [&] {
            std::vector<std::thread> peers;
            for (int i = 0; i < 2; ++i)
                peers.emplace_back([&, i] {
                    const int fd = Dial(port);
                    for (int n = 0; n < 3; ++n) {
                        const std::string line = "ligne " + std::to_string(i) + "." + std::to_string(n);
                        ASSERT_TRUE(SendAll(fd, line + "\n"));
                        EXPECT_EQ(ReadLine(fd), "echo " + line + "\r\n");
                    }
                    ::close(fd);
                });
            for (auto& p : peers) p.join();
            silent.push_back(Dial(port));
        },
        20000));
    ASSERT_TRUE(PumpUntil([&] { return log.ended == 3; }, 10000));  // the time-out ended the silent one
    server->SetTimeOut(0);
    ASSERT_TRUE(RunWhilePumping(
        [&] {
            for (int i = 0; i < 2; ++i) silent.push_back(Dial(port));
        },
        10000));
    ASSERT_TRUE(PumpUntil([&] { return log.started == 5; }, 10000));
    PumpFor(50);  // let both reach their wait
    server->Abort();
    ASSERT_TRUE(AllClientsGone());
    for (int fd : silent) ::close(fd);
    {
        std::lock_guard lock(log.lock);
        EXPECT_EQ(log.errors, std::vector<std::string>(3, "ReadLn de Socket abandonnée"));
    }
    EXPECT_EQ(handlers.CallsAwayFromTheirClient(), "");
    std::lock_guard lock(handlers.lock);
    EXPECT_EQ(handlers.serveThread.size(), 5u);
    std::set<int> reporting;
    for (const auto& c : handlers.calls) reporting.insert(c.client);
    EXPECT_EQ(reporting.size(), 5u);  // every client reported its steps
}

// A peer that closes or resets while its client reads or writes: the close is handled on the client's
// thread, between two of its own socket calls, never under them. The conversation ends, alone; the
// status texts of the client (every level) are written on that thread only.
TEST_F(GeneralServer, PeerThatClosesWhileTheClientReadsOrWritesEndsThatConversationOnly) {
    HandlerLog handlers;
    RecordHandlersOfEveryClient(handlers);
    // Sends pieces of 64 KiB while the peer reads a little and closes; records how it ended.
    auto writer = [](TNMGeneralServer& client) {
        try {
            for (int i = 0; i < 4000; ++i) client.Write(std::string(65536, 'w'));
            std::lock_guard lock(gLog->lock);
            gLog->errors.push_back("all sent");
        } catch (const vcl::Exception& e) {
            std::lock_guard lock(gLog->lock);
            gLog->errors.push_back("failed");
        }
    };
    // Echoes lines until a read ends or fails; a write to the closed peer may fail too.
    auto reader = [](TNMGeneralServer& client) {
        try {
            for (int i = 0; i < 10000; ++i) {
                const std::string line = client.ReadLn();
                if (line.empty()) break;
                client.Write(line);
            }
        } catch (const vcl::Exception&) {
        }
        std::lock_guard lock(gLog->lock);
        gLog->errors.push_back("ended");
    };
    auto reset = [](int fd) {
        linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(fd);
    };
    struct Case {
        const char* name;
        std::function<void(TNMGeneralServer&)> conversation;
        std::function<void(int fd)> peer;
        std::string outcome;
    } cases[] = {
        {"reads 1 MB of a flood, then closes", writer,
         [](int fd) {
             std::vector<char> buffer(65536);
             for (std::size_t got = 0; got < (1u << 20);) {
                 const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                 if (n <= 0) break;
                 got += static_cast<std::size_t>(n);
             }
             ::close(fd);
         },
         "failed"},
        {"reads 1 MB of a flood, then resets", writer,
         [reset](int fd) {
             std::vector<char> buffer(65536);
             for (std::size_t got = 0; got < (1u << 20);) {
                 const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                 if (n <= 0) break;
                 got += static_cast<std::size_t>(n);
             }
             reset(fd);
         },
         "failed"},
        {"sends lines without reading the answers, then closes", reader,
         [](int fd) {
             for (int i = 0; i < 200; ++i) SendAll(fd, "ligne " + std::to_string(i) + "\n");
             ::close(fd);
         },
         "ended"},
        {"sends lines without reading the answers, then resets", reader,
         [reset](int fd) {
             for (int i = 0; i < 200; ++i) SendAll(fd, "ligne " + std::to_string(i) + "\n");
             reset(fd);
         },
         "ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(log.lock);
            log.errors.clear();
        }
        const int before = log.ended;
        gConversation = c.conversation;
        int fd = -1;
        ASSERT_TRUE(RunWhilePumping([&] { fd = Dial(port); }, 10000));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(PumpUntil([&] { return log.started == before + 1; }, 10000));
        ASSERT_TRUE(RunWhilePumping([&] { c.peer(fd); }, 20000));
        ASSERT_TRUE(AllClientsGone());
        EXPECT_EQ(log.ended, before + 1);
        {
            std::lock_guard lock(log.lock);
            EXPECT_EQ(log.errors, std::vector<std::string>{c.outcome});
        }
        gConversation = nullptr;
        std::string answer;
        ASSERT_TRUE(RunWhilePumping([&] { answer = Exchange(port, "suivant\n"); }, 10000));
        EXPECT_EQ(answer, "echo suivant\r\n");
        ASSERT_TRUE(AllClientsGone());
    }
    EXPECT_EQ(handlers.CallsAwayFromTheirClient(), "");
    std::lock_guard lock(handlers.lock);
    EXPECT_FALSE(handlers.calls.empty());
}

// Run only as the child process of the next test: a client that ignores the cancel is still serving when
// its master is gone and the program leaves main.
TEST(GeneralServerExitChild, DISABLED_LeavesMainWhileAClientIgnoresTheCancel) {
    gLog = new ServeLog;  // the client outlives this test, and may touch it until the process ends
    gConversation = [](TNMGeneralServer& client) {
        for (int i = 0; i < 3000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        client.Writeln("trop tard");
    };
    auto* server = new TEchoServer(nullptr);
    server->SetPort(0);
    server->SetClientWaitLimit(100);
    server->BeginLoading();
    server->Loaded();
    const std::string p = server->GetPortString();
    ASSERT_FALSE(p.empty());
    const auto port = static_cast<std::uint16_t>(std::stoi(Psock::NthWord(p, ',', 2)) * 256 +
                                                 std::stoi(Psock::NthWord(p, ',', 3)));
    const int fd = Dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(PumpUntil([] { return gLog->started == 1; }, 10000));
    delete server;
    ASSERT_EQ(gLog->ended, 0);
    std::printf("client still serving at exit\n");
    std::fflush(stdout);
}

// The process leaves main while a client thread still serves: the exit waits for it a bounded time, then
// ends the process with the status that main returned, never freeing what the client still uses (it
// aborted there). Runs the test binary itself as the child.
TEST(GeneralServerExit, ExitWithAClientStillServingEndsTheProcessCleanly) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string filter =
        "--gtest_filter=GeneralServerExitChild.DISABLED_LeavesMainWhileAClientIgnoresTheCancel";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self, filter.data(), disabled.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, self, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The child's output, within 60 s; then its status.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not end within 60 s:\n" << output;
    }
    EXPECT_NE(output.find("client still serving at exit"), std::string::npos) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                   << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

}  // namespace
