// SPDX-License-Identifier: MIT
// The viewer's open of a finished scan log without its window: the loader's
// parallel parse into the store, as the window takes its updates, timed from
// start to the last bucket put. Prints records, buckets, the wall time and
// the CPU time of the whole process (all reading threads, which have ended
// by then), so that a figure that does not depend on the machine's load can
// stand beside the wall-clock one; under callgrind, its instructions.
// Usage: bench_scan_open FILE [THREADS]
#include "viewer/ScanLoader.h"
#include "viewer/ScanStore.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sys/resource.h>

namespace {

double nowMs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench_scan_open FILE [THREADS]\n");
        return 2;
    }
    using namespace tarvik::view;
    const double t0 = nowMs(CLOCK_MONOTONIC);
    const double c0 = cpuMs();
    std::mutex mutex;
    std::condition_variable ready;
    bool posted = false;
    ScanLoader loader([&] {
        std::lock_guard<std::mutex> lock(mutex);
        posted = true;
        ready.notify_one();
    });
    if (argc == 3)
        loader.setThreads(static_cast<unsigned>(std::atoi(argv[2])));
    loader.start(QString::fromLocal8Bit(argv[1]), false);
    ScanStore store;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] { return posted; });
            posted = false;
        }
        ScanUpdate update = loader.take();
        if (update.reset)
            store.reset(update.channels);
        store.putBuckets(std::move(update.buckets), update.extents, update.replaceLast);
        if (!update.error.isEmpty()) {
            std::fprintf(stderr, "%s\n", update.error.toLocal8Bit().constData());
            return 1;
        }
        if (update.progress >= 1 && store.channels() > 0)
            break;
    }
    const double wall = nowMs(CLOCK_MONOTONIC) - t0;
    loader.stop();
    std::printf("records=%llu buckets=%zu ms=%.3f cpu_ms=%.3f\n", static_cast<unsigned long long>(store.records()),
                store.buckets().size(), wall, cpuMs() - c0);
    return 0;
}
