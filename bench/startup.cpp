// Times one start of a windowed program: from just before exec until the X
// server maps the program's first top-level window, then its peak resident
// memory up to a moment after that. Prints one line:
//   map_ms=<ms> hwm_kib=<KiB> cpu_ms=<ms>
// Usage: bench_startup [--settle MS] -- PROGRAM [ARG...]   (needs DISPLAY)
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

double nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

xcb_atom_t internAtom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// The window's _NET_WM_PID, or -1. The toolkit sets it when it creates the
// window, so it is there by the time the window is mapped.
long windowPid(xcb_connection_t *c, xcb_window_t window, xcb_atom_t pidAtom)
{
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    long pid = -1;
    if (reply && xcb_get_property_value_length(reply) == 4)
        pid = long(*static_cast<uint32_t *>(xcb_get_property_value(reply)));
    std::free(reply);
    return pid;
}

// The high-water mark of the process's resident memory. Read from the
// process itself rather than taken from wait4: the kernel carries the
// forking parent's peak over into the child's across exec.
long peakRssKib(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "bench_startup: %s\n", what);
    std::exit(2);
}

} // namespace

int main(int argc, char *argv[])
{
    int settleMs = 500;
    double timeoutMs = 30000;
    int first = 1;
    for (; first < argc; ++first) {
        if (!std::strcmp(argv[first], "--settle") && first + 1 < argc)
            settleMs = std::atoi(argv[++first]);
        else if (!std::strcmp(argv[first], "--"))
            break;
        else
            die("usage: bench_startup [--settle MS] -- PROGRAM [ARG...]");
    }
    if (first + 1 >= argc)
        die("usage: bench_startup [--settle MS] -- PROGRAM [ARG...]");
    char **command = argv + first + 1;

    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        die("cannot connect to the X server");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t pidAtom = internAtom(c, "_NET_WM_PID");
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Checked, so that the selection is in force before the program starts.
    if (xcb_generic_error_t *error =
            xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask))) {
        std::free(error);
        die("cannot watch the root window");
    }

    const double start = nowMs();
    pid_t child = 0;
    if (posix_spawnp(&child, command[0], nullptr, nullptr, command, environ) != 0)
        die("cannot start the program");

    double mappedAt = -1;
    pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
    while (mappedAt < 0) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            die("the program ended before its window was mapped");
        if (nowMs() - start > timeoutMs) {
            kill(child, SIGKILL);
            die("no window was mapped in time");
        }
        poll(&pfd, 1, 100);
        while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
            const double at = nowMs();
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
                if (!map->override_redirect && mappedAt < 0 && windowPid(c, map->window, pidAtom) == child)
                    mappedAt = at;
            }
            std::free(event);
        }
        if (xcb_connection_has_error(c))
            die("lost the X server");
    }

    usleep(useconds_t(settleMs) * 1000);
    const long hwm = peakRssKib(child);
    kill(child, SIGTERM);
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child)
        die("cannot reap the program");
    const double cpuMs = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    std::printf("map_ms=%.1f hwm_kib=%ld cpu_ms=%.0f\n", mappedAt - start, hwm, cpuMs);
    xcb_disconnect(c);
    return 0;
}
