// SPDX-License-Identifier: MIT
// Prints the CPU time a running process has used, all its threads together
// and those that have ended too, in nanoseconds: what /proc's per-thread
// figures miss once a thread is gone.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/types.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_cpu_clock PID\n");
        return 2;
    }
    const auto pid = static_cast<pid_t>(std::atol(argv[1]));
    clockid_t clock = 0;
    timespec used{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) {
        std::fprintf(stderr, "bench_cpu_clock: no process %ld\n", static_cast<long>(pid));
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(used.tv_sec) * 1000000000LL + used.tv_nsec);
    return 0;
}
