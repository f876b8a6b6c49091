// TNMGeneralServer: a socket component that listens on its Port and serves every incoming connection on a
// thread of its own, through a client instance of its own class whose Serve holds the conversation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/psock/Powersock.h"
#include "net/psock/ThreadTimer.h"
#include "platform/vcl/Threads.h"

namespace Psock {

class InstantiateServethread;

// Taken around the accept step (which lists the new client) by every server. It is never destroyed: a
// client thread still serving at exit may take it after static objects are gone.
extern vcl::TCriticalSection& ServerLock;

// Two roles of one class. A master server (owner not a server) has the client list, listens and accepts on
// the thread that made it (the user-interface thread), where OnClientContact is raised.
// A client instance (made with its master as owner, which lets go of it at once: the client list, not the
// ownership, keeps track of it) holds one accepted connection and lives on its own thread: its windows and
// timer belong to that thread's message queue, so its notifications, its time-out, and every handler it
// raises (OnStatus, OnError, OnDisconnect, OnPacketRecvd...) run on the client's thread and nowhere else.
// Serve runs there, and when it returns the client is destroyed there too.
class TNMGeneralServer : public TPowersock {
  public:
    explicit TNMGeneralServer(TComponent* AOwner);
    ~TNMGeneralServer() override;

    // A master server starts listening once its properties are loaded.
    void Loaded() override;
    // A server never connects.
    void Connect() override {}
    // Cancels every client (CancelFromAnotherThread); the server itself goes on listening. On a client
    // instance, called by its time-out on its own thread: cancels its wait.
    void Abort() override;
    // A client instance, from any thread: its current wait ends (EAbortError, as after Cancel) and its
    // thread wakes to see it (a message posted to its queue). No handler of the client is raised here.
    void CancelFromAnotherThread();
    // The conversation with one client, on the client's thread; the base class does nothing.
    virtual void Serve();

    // The accept hook: accepts the waiting connection and starts a client for it.
    void ServerAccept(TObject* Sender);

    // Raised on the master's thread after each incoming connection has been handled.
    vcl::TNotifyEvent OnClientContact;

    bool IsMasterServer() const { return FClientList != nullptr; }
    // In a client instance: the server that accepted it (nil once that server is gone).
    TNMGeneralServer* MasterServer() const { return FMasterServer; }
    InstantiateServethread* ServeThread() const { return FServeThread; }
    // Live client instances of a master server: listed from their start until their Serve returns.
    int ClientCount() const { return FClientList ? FClientList->Count() : 0; }
    // How long destroying a master server waits for its cancelled clients to end (ms). A client still
    // serving after that no longer belongs to the server and frees itself when its Serve returns. At the
    // process's exit, clients still serving are cancelled and waited for as long; a client serving after
    // that ends the process there (exit status kept, standard streams flushed, no static object freed
    // under it).
    unsigned ClientWaitLimit() const { return FClientWaitLimit; }
    void SetClientWaitLimit(unsigned Value) { FClientWaitLimit = Value; }

  protected:
    // A new object of this server's own class, owned by AOwner. A descendant replaces it, most simply by
    // deriving through TServerClass below.
    virtual TNMGeneralServer* NewInstance(TComponent* AOwner);

    // Shared with the client threads, so that a thread that outlives its master never touches a freed list.
    std::shared_ptr<vcl::TThreadList> FClientList;
    std::atomic<TNMGeneralServer*> FMasterServer = nullptr;
    InstantiateServethread* FServeThread = nullptr;

  private:
    friend class InstantiateServethread;
    // Accepts the waiting connection and starts its client. Finding none (it went away, or an earlier
    // notification or retry took it) is no contact.
    void AcceptWaiting();
    void ScheduleAcceptRetry();
    unsigned FClientWaitLimit = 5000;
    // Out of descriptors, the waiting connection is accepted again after a pause, not at once.
    std::unique_ptr<TThreadTimer> FAcceptRetry;
};

// The base of a descendant server whose client instances are of the descendant's own class:
//   class TEchoServer : public TServerClass<TEchoServer> { void Serve() override; ... };
template <class TDescendant, class TBase = TNMGeneralServer>
class TServerClass : public TBase {
  public:
    using TBase::TBase;

  protected:
    TNMGeneralServer* NewInstance(TComponent* AOwner) override { return new TDescendant(AOwner); }
};

// The thread of one client: builds the client instance for an accepted connection (on the master's thread,
// its windows in the queue that this thread serves), hands it the connection and runs its Serve; when
// Serve returns it takes the client off its master's list and destroys it, all on its own thread.
class InstantiateServethread : public vcl::TThread {
  public:
    InstantiateServethread(TNMGeneralServer* Server, std::uint16_t Socket);
    ~InstantiateServethread() override;

  protected:
    void Execute() override;

  private:
    TNMGeneralServer* FServedClient = nullptr;
    std::shared_ptr<vcl::TThreadList> FClientList;
    std::shared_ptr<win32::TMessageQueue> FQueue;
    std::uint16_t FSocket;
    TNetAddress FPeer;
};

}  // namespace Psock
