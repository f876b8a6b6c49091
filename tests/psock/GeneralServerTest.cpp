// The server component: a client instance and a thread per connection, contact events, cancel, removal and
// destruction of finished clients, and hostile clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/psock/Psock.h"
#include "psock/PsockTestUtil.h"
// POSIX after Psock.h: the stand-in's headers take the clashing names out first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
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

// Reads one line and answers "echo " and the line without its end; a failed read is answered with its
// message, where the connection still takes one.
class TEchoServer : public Psock::TServerClass<TEchoServer> {
  public:
    using TServerClass::TServerClass;

    void Serve() override {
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

std::string Exchange(std::uint16_t port, const std::string& text, int waitSeconds = 10, bool overIPv6 = false) {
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

// Runs the work on a thread of its own while this (user-interface) thread processes messages; the client
// instances' notifications are handled here.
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
        gLog = nullptr;
    }

    // Until every client instance is gone from the server's list and destroyed.
    bool AllClientsGone(int ms = 10000) {
        return PumpUntil(
            [this] {
                return server->ClientCount() == 0 && server->ComponentCount() == ownComponents &&
                       vcl::TThread::RunningCount() == threadsBefore;
            },
            ms);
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
    EXPECT_EQ(server->ComponentCount(), ownComponents + 1);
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

}  // namespace
