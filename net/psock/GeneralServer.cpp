// TNMGeneralServer and its client threads.
#include "net/psock/GeneralServer.h"

#include <chrono>
#include <mutex>

namespace Psock {

using winsock::WSAEMFILE;
using winsock::WSAENOBUFS;
using winsock::WSAEWOULDBLOCK;

vcl::TCriticalSection ServerLock;

TNMGeneralServer::TNMGeneralServer(TComponent* AOwner) : TPowersock(AOwner) {
    // Owned by a server: a client instance. Anything else (or nothing) owns a master server.
    if (!dynamic_cast<TNMGeneralServer*>(AOwner)) FClientList = std::make_shared<vcl::TThreadList>();
}

namespace {

// Pause before accepting again when the process is out of descriptors.
constexpr unsigned kAcceptRetryMs = 100;

// Accept failed for want of a descriptor or of memory: the connection is still queued.
bool OutOfDescriptors(int Error) { return Error == WSAEMFILE || Error == WSAENOBUFS; }

}  // namespace

TNMGeneralServer::~TNMGeneralServer() {
    FAcceptRetry.reset();
    if (!FClientList) return;
    try {
        Abort();
    } catch (...) {
    }
    // Each cancelled client ends its Serve; its thread then has this thread destroy it (a queued call).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FClientWaitLimit);
    while (OwnsClients() && std::chrono::steady_clock::now() < deadline) vcl::CheckSynchronize(5);
    // Clients that outlast the wait are let go: each frees itself when its Serve returns.
    for (int i = ComponentCount() - 1; i >= 0; --i) {
        if (auto* client = dynamic_cast<TNMGeneralServer*>(Components(i))) {
            client->FMasterServer = nullptr;
            RemoveComponent(client);
        }
    }
    FClientList.reset();
}

bool TNMGeneralServer::OwnsClients() const {
    for (int i = 0; i < ComponentCount(); ++i)
        if (dynamic_cast<TNMGeneralServer*>(Components(i))) return true;
    return false;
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

void TNMGeneralServer::ServerAccept(TObject*) { AcceptWaiting(false); }

void TNMGeneralServer::AcceptWaiting(bool Retry) {
    bool contact = true;
    {
        std::lock_guard lock(ServerLock);
        bool accepted = false;
        try {
            FAsyncDone = true;  // the connection is there: Accept need not wait
            FLastErrorNo = 0;
            const std::uint16_t handle = Accept();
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
    if (contact && OnClientContact) OnClientContact(this);
}

void TNMGeneralServer::ScheduleAcceptRetry() {
    if (!FAcceptRetry) {
        FAcceptRetry = std::make_unique<TThreadTimer>(nullptr);
        FAcceptRetry->SetEnabled(false);
        FAcceptRetry->SetInterval(kAcceptRetryMs);
        FAcceptRetry->SetOnTimer([this](TObject*) {
            FAcceptRetry->SetEnabled(false);
            AcceptWaiting(true);
        });
    }
    // An armed retry keeps its countdown: new arrivals meanwhile do not postpone it.
    FAcceptRetry->SetEnabled(true);
}

void TNMGeneralServer::Abort() {
    StatusMessage(8, "Abandonner");
    if (!FClientList) {
        // A client instance whose own time-out fired: its current wait ends, and with it the conversation
        // unless Serve carries on.
        if (AbortByTimeOut()) {
            Cancel();
            win32::WakeDeliveryWaiters();
        }
        return;
    }
    {
        std::vector<TObject*>& clients = FClientList->LockList();
        try {
            for (TObject* client : clients) static_cast<TNMGeneralServer*>(client)->Cancel();
        } catch (...) {
            FClientList->UnlockList();
            throw;
        }
        FClientList->UnlockList();
    }
    // The clients' waits idle until a message is handled; a cancel brings none, so wake them.
    win32::WakeDeliveryWaiters();
}

InstantiateServethread::InstantiateServethread(TNMGeneralServer* Server, std::uint16_t Socket)
    : vcl::TThread(true), FClientList(Server->FClientList) {
    TNMGeneralServer* client = nullptr;
    try {
        client = Server->NewInstance(Server);
        client->FConnected = true;
        client->SetTimeOut(Server->TimeOut());
        client->FServeThread = this;
        client->OnConnect = Server->OnConnect;
        client->OnDisconnect = Server->OnDisconnect;
        client->AdoptConnection(Socket, Server->RemoteAddress());
        FServedClient = client;
        FClientList->Add(client);
        client->FMasterServer = Server;
    } catch (...) {
        // Without a client the thread has nothing to serve; the connection is dropped.
        if (!FServedClient) Server->Close(Socket);
    }
    try {
        Start();
    } catch (...) {
        // No thread: undo the client here, on the thread that owns its window.
        if (FServedClient) {
            FClientList->Remove(FServedClient);
            delete FServedClient;
            FServedClient = nullptr;
        }
        throw;
    }
}

void InstantiateServethread::Execute() {
    FreeOnTerminate = true;
    if (!FServedClient) return;
    try {
        FServedClient->Serve();
    } catch (...) {
        // A failing conversation ends like any other.
    }
}

InstantiateServethread::~InstantiateServethread() {
    TNMGeneralServer* client = FServedClient;
    if (!client) return;
    {
        std::lock_guard lock(ServerLock);
        FClientList->Remove(client);
    }
    FServedClient = nullptr;
    // The client's hidden windows belong to the user-interface thread: it is destroyed there, without this
    // thread waiting for it (that thread may be waiting for ServerLock in an accept).
    try {
        vcl::TThread::Queue([client] { delete client; });
    } catch (...) {
    }
}

}  // namespace Psock
