// TNMGeneralServer and its client threads.
#include "net/psock/GeneralServer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "net/psock/PowersockLink.h"

namespace Psock {

using winsock::WSAEMFILE;
using winsock::WSAENOBUFS;
using winsock::WSAEWOULDBLOCK;

vcl::TCriticalSection& ServerLock = *new vcl::TCriticalSection;

namespace {

// Pause before accepting again when the process is out of descriptors.
constexpr unsigned kAcceptRetryMs = 100;

// Accept failed for want of a descriptor or of memory: the connection is still queued.
bool OutOfDescriptors(int Error) { return Error == WSAEMFILE || Error == WSAENOBUFS; }

// The client threads of the whole process, for its exit. Never destroyed: a client thread may outlive
// every static object.
struct LiveClients {
    std::mutex lock;
    std::condition_variable ended;
    std::vector<TNMGeneralServer*> serving;  // clients between their start and their destruction
    int threads = 0;                         // client threads that have not finished their teardown
    unsigned exitWaitMs = 0;                 // the longest ClientWaitLimit of their masters
};
LiveClients& Live() {
    static LiveClients* live = new LiveClients;
    return *live;
}
thread_local bool tClientThread = false;

// Runs first at exit (registered after every static object that existed then, so before their
// destruction): cancels the clients still serving and waits for their threads as long as their masters
// would. A thread still running after that would go on using what exit frees (the sockets' tables, their
// notification thread, the application object): the process ends here instead, with the status that exit
// was given and the standard streams flushed.
void AtExit(int status, void*) {
    LiveClients& live = Live();
    std::unique_lock lock(live.lock);
    const int self = tClientThread ? 1 : 0;
    if (live.threads <= self) return;
    for (TNMGeneralServer* client : live.serving) client->CancelFromAnotherThread();
    live.ended.wait_for(lock, std::chrono::milliseconds(live.exitWaitMs),
                        [&live, self] { return live.threads <= self; });
    if (live.threads <= self) return;
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

TNMGeneralServer::TNMGeneralServer(TComponent* AOwner) : TPowersock(AOwner) {
    // Owned by a server: a client instance. Anything else (or nothing) owns a master server.
    if (!dynamic_cast<TNMGeneralServer*>(AOwner)) FClientList = std::make_shared<vcl::TThreadList>();
}

TNMGeneralServer::~TNMGeneralServer() {
    FAcceptRetry.reset();
    if (!FClientList) return;
    try {
        Abort();
    } catch (...) {
    }
    // Each cancelled client ends its Serve and destroys itself on its own thread. Calls that a client
    // synchronizes with this thread meanwhile are run, so that none waits for this one in vain.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FClientWaitLimit);
    while (FClientList->Count() > 0 && std::chrono::steady_clock::now() < deadline) vcl::CheckSynchronize(1);
    // Clients that outlast the wait are let go: each frees itself when its Serve returns.
    std::lock_guard lock(ServerLock);
    std::vector<TObject*>& clients = FClientList->LockList();
    for (TObject* client : clients) static_cast<TNMGeneralServer*>(client)->FMasterServer = nullptr;
    FClientList->UnlockList();
    FClientList.reset();
}

TNMGeneralServer* TNMGeneralServer::NewInstance(TComponent* AOwner) { return new TNMGeneralServer(AOwner); }

void TNMGeneralServer::Loaded() {
    TPowersock::Loaded();
    if (ComponentState() & vcl::csDesigning) return;
    if (!FClientList) return;  // client instances are built in code, connected
    OnAcceptReady = [this](TObject* Sender) { ServerAccept(Sender); };
    Listen(false);
}

void TNMGeneralServer::Serve() {}

void TNMGeneralServer::ServerAccept(TObject*) { AcceptWaiting(); }

void TNMGeneralServer::AcceptWaiting() {
    bool contact = true;
    {
        std::lock_guard lock(ServerLock);
        bool accepted = false;
        try {
            FAsyncDone = true;  // the connection is there: Accept need not wait
            FLastErrorNo = 0;
            const std::uint16_t handle = AcceptForAdoption();
            accepted = true;
            if (FAcceptRetry) FAcceptRetry->SetEnabled(false);
            new InstantiateServethread(this, handle);
        } catch (...) {
            const int error = FLastErrorNo;
            if (!accepted && FClientList && OutOfDescriptors(error)) {
                // Accepting again at once would only fail again: retry shortly. The contact is reported
                // when the connection is taken.
                contact = false;
                ScheduleAcceptRetry();
            } else if (!accepted && error == WSAEWOULDBLOCK) {
                // No connection waited: the one a retry was for has gone, or a second notification came
                // for a connection that an earlier one already took. There was no contact.
                contact = false;
            }
            // Otherwise the connection is not served.
        }
    }
    if (contact) CallUser(OnClientContact, this);
}

void TNMGeneralServer::ScheduleAcceptRetry() {
    if (!FAcceptRetry) {
        FAcceptRetry = std::make_unique<TThreadTimer>(nullptr);
        FAcceptRetry->SetEnabled(false);
        FAcceptRetry->SetInterval(kAcceptRetryMs);
        FAcceptRetry->SetOnTimer([this](TObject*) {
            FAcceptRetry->SetEnabled(false);
            AcceptWaiting();
        });
    }
    // An armed retry keeps its countdown: new arrivals meanwhile do not postpone it.
    FAcceptRetry->SetEnabled(true);
}

void TNMGeneralServer::CancelFromAnotherThread() {
    // The client's wait sleeps on its thread's queue until a message comes: this wakes it to look.
    RequestCancel(true);
}

void TNMGeneralServer::Abort() {
    if (!FClientList) {
        // A client instance whose own time-out fired (on its own thread): its current wait ends, and with
        // it the conversation unless Serve carries on.
        StatusMessage(8, "Abandonner");
        if (AbortByTimeOut()) Cancel();
        return;
    }
    StatusMessage(8, "Abandonner");
    // Under the list's lock: a client leaves the list before it is destroyed.
    std::vector<TObject*>& clients = FClientList->LockList();
    for (TObject* client : clients) static_cast<TNMGeneralServer*>(client)->CancelFromAnotherThread();
    FClientList->UnlockList();
}

InstantiateServethread::InstantiateServethread(TNMGeneralServer* Server, std::uint16_t Socket)
    : vcl::TThread(true),
      FClientList(Server->FClientList),
      FQueue(win32::CreateMessageQueue()),
      FSocket(Socket),
      FPeer(Server->RemoteAddress()) {
    TNMGeneralServer* client = nullptr;
    try {
        {
            // Its windows (socket and timer) go into the queue that this thread will serve; it opens no
            // socket of its own, since it is handed the accepted one.
            win32::TWindowsJoin join(FQueue);
            TNoFirstSocket adopting;
            client = Server->NewInstance(Server);
        }
        // The client list keeps track of the client, not its master's ownership: the client is destroyed
        // on its own thread, which must not touch the master's list of components.
        Server->RemoveComponent(client);
        client->FConnected = true;
        client->SetTimeOut(Server->TimeOut());
        client->FServeThread = this;
        client->OnConnect = Server->OnConnect;
        client->OnDisconnect = Server->OnDisconnect;
        FServedClient = client;
        FClientList->Add(client);
        client->FMasterServer = Server;
    } catch (...) {
        // Without a client the thread has nothing to serve; the connection is dropped.
        if (!FServedClient) {
            delete client;
            Server->Close(Socket);
        }
    }
    {
        LiveClients& live = Live();
        std::lock_guard lock(live.lock);
        static const bool registered = on_exit(AtExit, nullptr) == 0;
        (void)registered;
        ++live.threads;
        if (FServedClient) live.serving.push_back(FServedClient);
        live.exitWaitMs = std::max(live.exitWaitMs, Server->ClientWaitLimit());
    }
    try {
        Start();
    } catch (...) {
        // No thread: undo the client here; nothing was delivered to its windows yet.
        {
            LiveClients& live = Live();
            std::lock_guard lock(live.lock);
            --live.threads;
            auto& s = live.serving;
            s.erase(std::remove(s.begin(), s.end(), FServedClient), s.end());
        }
        if (FServedClient) {
            FClientList->Remove(FServedClient);
            delete FServedClient;
            Server->Close(Socket);
            FServedClient = nullptr;
        }
        throw;
    }
}

void InstantiateServethread::Execute() {
    FreeOnTerminate = true;
    tClientThread = true;
    win32::ServeMessageQueue(FQueue);
    if (!FServedClient) return;
    try {
        // Registered here: the notifications of the connection come to this thread's queue.
        FServedClient->AdoptConnection(FSocket, FPeer);
        FServedClient->Serve();
    } catch (...) {
        // A failing conversation ends like any other.
    }
}

InstantiateServethread::~InstantiateServethread() {
    TNMGeneralServer* client = FServedClient;
    FServedClient = nullptr;
    if (client) {
        // The list's own lock suffices: ServerLock is held through a whole accept on the master's thread,
        // and a finished client waiting for it there would cost both threads a sleep and a wake-up.
        FClientList->Remove(client);
        {
            LiveClients& live = Live();
            std::lock_guard lock(live.lock);
            auto& s = live.serving;
            s.erase(std::remove(s.begin(), s.end(), client), s.end());
        }
        // The client's windows belong to this thread: it is destroyed here, with its connection.
        try {
            delete client;
        } catch (...) {
        }
    }
    win32::ServeMessageQueue(nullptr);
    FQueue.reset();
    LiveClients& live = Live();
    std::lock_guard lock(live.lock);
    if (--live.threads == 0) live.ended.notify_all();
}

}  // namespace Psock
