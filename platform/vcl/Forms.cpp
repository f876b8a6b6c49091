#include "platform/vcl/Forms.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>
#include <exception>
#include <iostream>
#include <optional>

#include "platform/vcl/Session.h"
#include "platform/vcl/SysUtils.h"
#include "platform/vcl/Threads.h"
#include "platform/vcl/WindowSystem.h"
#include "platform/win32/Windows.h"

namespace vcl {
namespace {
TApplication gApplication;
int gArgc = 1;
char gArg0[] = "envoi-ftp";
char* gArgv[] = {gArg0, nullptr};
}  // namespace

TApplication* Application = &gApplication;

namespace detail {
const WindowSystem* gWindowSystem = nullptr;
}

namespace {
// The timer that bounds an idle wait, one per thread that waits: made at its first idle wait, freed with
// the event loop (Finalize) or at the thread's end. A plain pointer, so that Finalize may look at it at
// any point of the thread's end.
thread_local QTimer* tWake = nullptr;
struct WakeTimerOwner {
    ~WakeTimerOwner() {
        delete tWake;
        tWake = nullptr;
    }
};

// A program that returns from main without Finalize: the event loop must still go before Qt's own data
// of the thread does. Qt keeps that data with the thread's thread_local objects, which C++ destroys when
// main returns, before any static object (the application object included): a QCoreApplication left to
// the application object's destructor would be destroyed after it, and crash. This object, made on the
// thread that made the event loop, right after it, is destroyed among the thread's thread_local objects
// ahead of those that Qt made before it, and finalizes there.
struct FinalizeAtThreadEnd {
    ~FinalizeAtThreadEnd() { Application->Finalize(); }
};
}  // namespace

struct TApplication::Loop {
    // Made before the event loop and gone after it: Qt finds the runtime folder when it starts.
    std::unique_ptr<detail::TRuntimeFolder> runtimeFolder;
    std::unique_ptr<QCoreApplication> ownApp;
};

TApplication::TApplication() : TComponent(nullptr), FLoop(std::make_unique<Loop>()) {}
TApplication::~TApplication() = default;

void TApplication::Initialize() {
    FTerminated = false;
    if (QCoreApplication::instance()) return;
    if (detail::gWindowSystem) {
        detail::PreferFrenchWhenNoLanguage();
        FLoop->runtimeFolder = std::make_unique<detail::TRuntimeFolder>();
        FLoop->ownApp = detail::gWindowSystem->makeApplication(gArgc, gArgv);
    } else {
        FLoop->ownApp = std::make_unique<QCoreApplication>(gArgc, gArgv);
    }
    thread_local FinalizeAtThreadEnd finalizeAtEnd;
}

void TApplication::Finalize() {
    DestroyComponents();
    delete tWake;
    tWake = nullptr;
    FLoop->ownApp.reset();
    FLoop->runtimeFolder.reset();
}

void TApplication::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent == FMainForm) FMainForm = nullptr;
}

// A thread that serves a message queue of its own (a server's client thread) drains and sleeps on that
// queue; another worker thread has no messages. The user-interface thread goes through Qt's loop.
void TApplication::ProcessMessages() {
    if (win32::ServesMessageQueue()) {
        win32::ProcessQueuedMessages();
        return;
    }
    if (TThread::InWorkerThread()) return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::ProcessMessagesWaiting(unsigned maxWaitMs) {
    if (win32::ServesMessageQueue()) {
        if (win32::ProcessQueuedMessages() || maxWaitMs == 0) return;
        win32::WaitForQueuedMessage(maxWaitMs);
        win32::ProcessQueuedMessages();
        return;
    }
    if (TThread::InWorkerThread()) {
        if (maxWaitMs != win32::INFINITE) win32::Sleep(maxWaitMs);
        return;
    }
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher) {
        if (maxWaitMs != win32::INFINITE) win32::Sleep(maxWaitMs);
        return;
    }
    const auto before = win32::DeliveredMessageCount();
    const bool handled = dispatcher->processEvents(QEventLoop::AllEvents);
    if (handled || win32::DeliveredMessageCount() != before || maxWaitMs == 0) return;
    // A timer of this thread bounds the wait; a posted message or any due timer ends it sooner.
    if (!tWake) {
        thread_local WakeTimerOwner owner;
        tWake = new QTimer;
        tWake->setSingleShot(true);
        tWake->setTimerType(Qt::PreciseTimer);
    }
    if (maxWaitMs != win32::INFINITE) tWake->start(static_cast<int>(maxWaitMs));
    dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    tWake->stop();
    // Posted messages that woke the wait are delivered now (some dispatchers leave them for the next pass).
    dispatcher->processEvents(QEventLoop::AllEvents);
}

int TApplication::Run() {
    // A program whose main form closed before the loop started has nothing left to run.
    if (FTerminated) return 0;
    // In a program with a window, the session's end (logout, kill, Ctrl+C) closes the main form as the user
    // would, so that its OnClose runs and every destructor after it (a console program keeps the signals'
    // usual effect).
    std::optional<detail::TTerminationWatch> watch;
    if (FMainForm && detail::gWindowSystem)
        watch.emplace([this] {
            if (FMainForm)
                detail::gWindowSystem->closeForm(FMainForm);
            else
                Terminate();
        });
    return QCoreApplication::exec();
}

void TApplication::Terminate() {
    FTerminated = true;
    QCoreApplication::quit();
}

void TApplication::HandleException(TObject* Sender) {
    std::string message;
    try {
        throw;
    } catch (const Exception& e) {
        message = e.Message();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Exception inconnue";
    }
    if (OnException)
        OnException(Sender, message);
    else
        ShowException(message);
}

void TApplication::ShowException(const std::string& message) {
    if (OnShowException)
        OnShowException(message);
    else if (detail::gWindowSystem && FLoop->ownApp && !FTerminated)
        detail::gWindowSystem->showMessageBox(message);
    else
        std::cerr << message << std::endl;
}

}  // namespace vcl
