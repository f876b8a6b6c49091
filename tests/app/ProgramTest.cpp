// The built program itself, as a desktop session runs it (on Qt's offscreen platform): ended by the
// session (SIGTERM), it closes its window and exits with status 0, having written nothing on standard
// error, even with no runtime folder given (XDG_RUNTIME_DIR unset), and leaves no folder behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whether the process has a handler of its own for the signal (its SigCgt mask in /proc).
bool CatchesSignal(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

std::vector<fs::path> RuntimeFolders(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("envoi-ftp-runtime-", 0) == 0)
            found.push_back(entry.path());
    return found;
}

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("envoi-program-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "config");
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Starts the program with no runtime folder, its temporary files and settings in the test's folder,
    // and its standard error into a file there.
    void Start() {
        const std::string errors = (dir / "stderr").string();
        const std::string tmp = dir.string();
        const std::string config = (dir / "config").string();
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::unsetenv("XDG_RUNTIME_DIR");
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            if (!::freopen(errors.c_str(), "w", stderr) || !::freopen("/dev/null", "w", stdout)) ::_exit(126);
            ::execl(ENVOI_FTP_BINARY, ENVOI_FTP_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    // Waits (10 s at most) until the program's message loop handles SIGTERM; false if it ended first.
    bool WaitUntilRunning() {
        for (int i = 0; i < 1000; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            if (CatchesSignal(pid, SIGTERM)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits for the program's end (5 s at most, a guard against a hang, not a measure); false if it is
    // still running.
    bool WaitForEnd() {
        for (int i = 0; i < 5000; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    std::string Errors() const {
        std::ifstream in(dir / "stderr");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir;
    pid_t pid = -1;
    int status = 0;
};

TEST_F(ProgramTest, TerminationSignalEndsItCleanlyAndQuietly) {
    Start();
    ASSERT_TRUE(WaitUntilRunning()) << "the program did not start its message loop; standard error:\n"
                                    << Errors();
    // Without a runtime folder from the session, the program made a private one.
    const auto folders = RuntimeFolders(dir);
    ASSERT_EQ(folders.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(folders[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(WaitForEnd()) << "the program was still running 5 s after SIGTERM";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
    RecordProperty("exit_ms", static_cast<int>(ms));

    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Errors(), "");
    EXPECT_TRUE(RuntimeFolders(dir).empty());
}

}  // namespace
