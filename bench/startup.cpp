// SPDX-License-Identifier: MIT
// Times one start of a windowed program, from just before exec until the X
// server maps the program's window of a given title, and until the program
// first draws into that window (X Damage); then its peak resident memory up
// to a moment after that. Windows of other titles (the console's hidden
// diagnostics window among them) do not stop the clock. Prints one line:
//   map_ms=<ms> paint_ms=<ms> hwm_kib=<KiB> cpu_ms=<ms> mapped_before=<n>
// mapped_before counts the program's windows mapped before the one timed.
// Usage: bench_startup [--settle MS] --title TITLE -- PROGRAM [ARG...]
// (needs DISPLAY, and an X server with the Damage extension)
#include <xcb/damage.h>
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

// A window property's bytes, or "" when it has none.
std::string property(xcb_connection_t *c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 1024), nullptr);
    std::string value;
    if (reply)
        value.assign(static_cast<const char *>(xcb_get_property_value(reply)),
                     std::size_t(xcb_get_property_value_length(reply)));
    std::free(reply);
    return value;
}

// The window's _NET_WM_PID, or -1. The toolkit sets it when it creates the
// window, so it is there by the time the window is mapped.
long windowPid(xcb_connection_t *c, xcb_window_t window, xcb_atom_t pidAtom)
{
    const std::string value = property(c, window, pidAtom, XCB_ATOM_CARDINAL);
    if (value.size() != 4)
        return -1;
    uint32_t pid = 0;
    std::memcpy(&pid, value.data(), 4);
    return long(pid);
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

const char kUsage[] = "usage: bench_startup [--settle MS] --title TITLE -- PROGRAM [ARG...]";

} // namespace

int main(int argc, char *argv[])
{
    int settleMs = 500;
    const double timeoutMs = 30000;
    const char *title = nullptr;
    int first = 1;
    for (; first < argc; ++first) {
        if (!std::strcmp(argv[first], "--settle") && first + 1 < argc)
            settleMs = std::atoi(argv[++first]);
        else if (!std::strcmp(argv[first], "--title") && first + 1 < argc)
            title = argv[++first];
        else if (!std::strcmp(argv[first], "--"))
            break;
        else
            die(kUsage);
    }
    if (first + 1 >= argc || !title)
        die(kUsage);
    char **command = argv + first + 1;

    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        die("cannot connect to the X server");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_query_extension_reply_t *damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (!damage || !damage->present)
        die("the X server lacks the Damage extension");
    xcb_damage_query_version_reply_t *version = xcb_damage_query_version_reply(
        c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr);
    if (!version)
        die("cannot use the Damage extension");
    std::free(version);
    const uint8_t damageNotify = damage->first_event + XCB_DAMAGE_NOTIFY;
    const xcb_atom_t pidAtom = internAtom(c, "_NET_WM_PID");
    const xcb_atom_t nameAtom = internAtom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8Atom = internAtom(c, "UTF8_STRING");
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

    // Every top-level window gets a damage watch as soon as it is created:
    // by its mapping, the program may be drawing already. This X server is
    // the benchmark's own, so the windows created are the program's.
    double mappedAt = -1;
    double paintedAt = -1;
    xcb_window_t target = XCB_WINDOW_NONE;
    int mappedBefore = 0;
    pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
    while (paintedAt < 0) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            die("the program ended before its window was painted");
        if (nowMs() - start > timeoutMs) {
            kill(child, SIGKILL);
            die(mappedAt < 0 ? "no window of that title was mapped in time" : "the window was not painted in time");
        }
        poll(&pfd, 1, 100);
        while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
            const double at = nowMs();
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_CREATE_NOTIFY) {
                const auto *create = reinterpret_cast<xcb_create_notify_event_t *>(event);
                if (create->parent == root) {
                    const xcb_damage_damage_t id = xcb_generate_id(c);
                    xcb_damage_create(c, id, create->window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                    xcb_flush(c);
                }
            } else if (type == XCB_MAP_NOTIFY && mappedAt < 0) {
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
                if (!map->override_redirect && windowPid(c, map->window, pidAtom) == child) {
                    if (property(c, map->window, nameAtom, utf8Atom) == title) {
                        mappedAt = at;
                        target = map->window;
                    } else {
                        ++mappedBefore;
                    }
                }
            } else if (type == damageNotify) {
                const auto *notify = reinterpret_cast<xcb_damage_notify_event_t *>(event);
                // Only drawing after the mapping is seen: what is drawn into
                // an unmapped window never reaches the screen.
                if (target != XCB_WINDOW_NONE && notify->drawable == target && mappedAt >= 0)
                    paintedAt = at;
                // Keeps reports coming for the next drawing.
                xcb_damage_subtract(c, notify->damage, XCB_NONE, XCB_NONE);
                xcb_flush(c);
            }
            std::free(event);
            if (paintedAt >= 0)
                break;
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
    std::printf("map_ms=%.2f paint_ms=%.2f hwm_kib=%ld cpu_ms=%.0f mapped_before=%d\n", mappedAt - start,
                paintedAt - start, hwm, cpuMs, mappedBefore);
    xcb_disconnect(c);
    return 0;
}
