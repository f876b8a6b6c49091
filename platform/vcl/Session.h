// Inside the platform: what a desktop program owes the session it runs in. A runtime folder of its own
// when the session gives none, and a clean end when the session ends it (logout, kill, Ctrl+C).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vcl::detail {

// The user's runtime folder (XDG_RUNTIME_DIR) that Qt expects. When the variable is unset, or names
// something other than a folder of this user with mode 0700, a private folder (mode 0700, in TMPDIR or
// /tmp) is made and named in the variable while this object lives. At the end the folder and what was
// put in it are removed and the variable is as it was.
class TRuntimeFolder {
  public:
    TRuntimeFolder();
    ~TRuntimeFolder();
    TRuntimeFolder(const TRuntimeFolder&) = delete;
    TRuntimeFolder& operator=(const TRuntimeFolder&) = delete;

    // The folder made here; empty when the session's own serves.
    const std::string& Made() const { return FMade; }

  private:
    std::string FMade;
    std::optional<std::string> FOld;
};

// The program speaks French. When the session names no language (LANG unset, empty, "C" or "POSIX", and
// neither LC_ALL nor LC_MESSAGES set), LANG becomes fr_FR.UTF-8 for this process before Qt starts, so that
// what Qt writes itself (a file's size and date in the file dialog) is French too. A session that names a
// language keeps it.
void PreferFrenchWhenNoLanguage();

// While it lives, SIGTERM, SIGHUP and SIGINT no longer end the process at once: each one calls onSignal on
// the thread that made the watch, from that thread's event loop. The signal handler only writes a byte to
// a pipe that a socket notifier watches (nothing else is safe in a handler). The previous handlers come
// back at the end. One watch at a time.
class TTerminationWatch {
  public:
    explicit TTerminationWatch(std::function<void()> onSignal);
    ~TTerminationWatch();
    TTerminationWatch(const TTerminationWatch&) = delete;
    TTerminationWatch& operator=(const TTerminationWatch&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

}  // namespace vcl::detail
