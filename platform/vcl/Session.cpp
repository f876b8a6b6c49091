/*
 * Sets up process-wide state around the Qt event loop: a default locale, a private runtime folder
 * and a watch on termination signals. Each object changes environment variables, signal handlers
 * or the global pipe descriptor in its constructor and puts them back in its destructor, so their
 * lifetimes must enclose the Qt objects that rely on them. A signal travels as one byte written by
 * the handler into a nonblocking pipe. A QSocketNotifier on the read end wakes the event loop,
 * which drains the pipe and calls the callback.
 */
#include "platform/vcl/Session.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace vcl::detail {
namespace {

// What Qt accepts as the runtime folder: a folder of this user that no one else may enter.
bool UsableRuntimeFolder(const char* path) {
    struct stat info {};
    if (!path || !*path || ::stat(path, &info) != 0) return false;
    // The 07777 mask keeps the setuid, setgid and sticky bits, so a folder with mode 1700 or 2700
    // is refused; only exactly 0700 passes.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

}  // namespace

void PreferFrenchWhenNoLanguage() {
    auto set = [](const char* name) {
        const char* value = ::getenv(name);
        return value && *value;
    };
    if (set("LC_ALL") || set("LC_MESSAGES")) return;
    const char* lang = ::getenv("LANG");
    const std::string language = lang ? lang : "";
    // rfind with position 0 tests for a prefix: "C.UTF-8" counts as no language, while
    // "en_US.UTF-8" returns here and keeps its value.
    if (!language.empty() && language != "C" && language != "POSIX" && language.rfind("C.", 0) != 0) return;
    ::setenv("LANG", "fr_FR.UTF-8", 1);
}

TRuntimeFolder::TRuntimeFolder() {
    const char* current = ::getenv("XDG_RUNTIME_DIR");
    // FMade stays empty here, and the destructor then touches nothing.
    if (UsableRuntimeFolder(current)) return;
    // A set but unusable value is remembered for the destructor to restore; an unset one leaves
    // FOld empty, and the destructor unsets the variable.
    if (current) FOld = current;
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/envoi-ftp-runtime-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes the folder with mode 0700; when it cannot, Qt falls back to a folder of its own.
    if (!::mkdtemp(name.data())) return;
    FMade = name.data();
    ::setenv("XDG_RUNTIME_DIR", FMade.c_str(), 1);
}

TRuntimeFolder::~TRuntimeFolder() {
    // Only a folder made here is removed and the variable reset.
    if (FMade.empty()) return;
    std::error_code ignored;
    // The error_code overload does not throw, so a failed removal cannot escape the destructor.
    std::filesystem::remove_all(FMade, ignored);
    if (FOld)
        ::setenv("XDG_RUNTIME_DIR", FOld->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

namespace {

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGHUP, SIGINT};
// The pipe's write end, for the handler; -1 while no watch lives.
volatile sig_atomic_t gSignalWrite = -1;

// The handler only calls write, and it restores errno so that the code it interrupted does not see
// a changed value.
void OnTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // The pipe is nonblocking: when it is full the write fails instead of blocking the handler,
    // and the bytes already queued still wake the notifier.
    if (gSignalWrite >= 0) (void)!::write(gSignalWrite, &byte, 1);
    errno = saved;
}

}  // namespace

struct TTerminationWatch::Impl {
    int pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier;
    std::array<struct sigaction, kSignals.size()> previous{};
};

TTerminationWatch::TTerminationWatch(std::function<void()> onSignal) : FImpl(std::make_unique<Impl>()) {
    if (::pipe2(FImpl->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        FImpl->pipe[0] = FImpl->pipe[1] = -1;
        return;  // without a pipe the signals keep their usual effect
    }
    FImpl->notifier = std::make_unique<QSocketNotifier>(FImpl->pipe[0], QSocketNotifier::Read);
    // With the notifier as context object, the connection goes away when the notifier is
    // destroyed.
    QObject::connect(FImpl->notifier.get(), &QSocketNotifier::activated, FImpl->notifier.get(),
                     [fd = FImpl->pipe[0], onSignal = std::move(onSignal)] {
                         char bytes[64];
                         bool signalled = false;
                         while (::read(fd, bytes, sizeof bytes) > 0) signalled = true;
                         if (signalled) onSignal();
                     });
    // The descriptor is published before the handlers are installed, so a handler that runs never
    // finds -1 while the watch is live.
    gSignalWrite = FImpl->pipe[1];
    struct sigaction action {};
    action.sa_handler = &OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, system calls interrupted by these signals resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &FImpl->previous[i]);
}

TTerminationWatch::~TTerminationWatch() {
    // pipe[1] is -1 only when pipe2 failed, and then no handler was installed.
    if (FImpl->pipe[1] < 0) return;
    // The old handlers go back and gSignalWrite is cleared before the pipe closes, so no handler
    // writes to a closed descriptor.
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &FImpl->previous[i], nullptr);
    gSignalWrite = -1;
    FImpl->notifier.reset();
    ::close(FImpl->pipe[0]);
    ::close(FImpl->pipe[1]);
}

}  // namespace vcl::detail
