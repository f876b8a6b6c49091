// Start-up time of the window: from launching envoi-ftp to its window being mapped on the X display,
// against a minimal Qt window measured the same way, interleaved, in the same run. Run it on a display of
// its own (bench/window-bench.sh BUILD_DIR start starts Xvfb).
//
//   window_start_bench ENVOI_FTP MINIMAL_WINDOW [--runs N]
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Launches the program and returns the milliseconds until a top-level window of it is mapped; -1 when
// none is within 20 s.
double TimeToMapped(xcb_connection_t* x, xcb_window_t root, const char* program) {
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);
    while (xcb_generic_event_t* stale = xcb_poll_for_event(x)) free(stale);

    const auto start = Clock::now();
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(program), nullptr};
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        std::perror(program);
        std::exit(2);
    }
    double ms = -1;
    xcb_window_t shown = XCB_NONE;
    const auto deadline = start + std::chrono::seconds(20);
    pollfd pfd{xcb_get_file_descriptor(x), POLLIN, 0};
    while (ms < 0 && Clock::now() < deadline) {
        ::poll(&pfd, 1, 100);
        while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
            if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY && ms < 0) {
                ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                shown = reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
            }
            free(event);
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The next launch waits until the display has destroyed this program's window (at most 2 s): else it
    // would be measured while the display server still tears the last one down.
    bool gone = shown == XCB_NONE;
    const auto teardown = Clock::now() + std::chrono::seconds(2);
    while (!gone && Clock::now() < teardown) {
        ::poll(&pfd, 1, 50);
        while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
            if ((event->response_type & 0x7F) == XCB_DESTROY_NOTIFY &&
                reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == shown)
                gone = true;
            free(event);
        }
    }
    return ms;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A series' median and spread: lowest, quartiles, highest.
void PrintSeries(const char* name, std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    std::printf("  %-17s %7.2f%s  (min %.2f, quartiles %.2f-%.2f, max %.2f)\n", name, Median(v), unit, v[0],
                v[n / 4], v[(3 * n) / 4], v[n - 1]);
}

// The system's load averages over 1, 5 and 15 minutes: the machine may be shared.
void PrintLoad(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("  load average %-6s %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ENVOI_FTP MINIMAL_WINDOW [--runs N]\n", argv[0]);
        return 2;
    }
    int runs = 15;
    for (int i = 3; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::min(200, std::atoi(argv[i + 1])));

    int screen = 0;
    xcb_connection_t* x = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "no X display (run it through bench/window-bench.sh BUILD_DIR start)\n");
        return 2;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;

    PrintLoad("before");
    // One warm-up each: the first start reads the libraries and fonts from disk.
    TimeToMapped(x, root, argv[1]);
    TimeToMapped(x, root, argv[2]);
    std::vector<double> ours, minimal, ratios;
    for (int i = 0; i < runs; ++i) {
        const double a = TimeToMapped(x, root, argv[1]);
        const double b = TimeToMapped(x, root, argv[2]);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "a window never showed\n");
            return 1;
        }
        ours.push_back(a);
        minimal.push_back(b);
        ratios.push_back(a / b);
    }
    std::printf("launch to window shown, median of %d interleaved pairs:\n", runs);
    PrintSeries("envoi-ftp", ours, " ms");
    PrintSeries("minimal Qt window", minimal, " ms");
    PrintSeries("ratio of a pair", ratios, "x");
    std::printf("  ratio of medians  %7.2fx (goal <= 1.5)\n", Median(ours) / Median(minimal));
    PrintLoad("after");
    xcb_disconnect(x);
    return 0;
}
