// SPDX-License-Identifier: MIT
// Times the search for the next scan log's number: one pass over a folder
// that holds FILES scan logs ScanLog_1.txt to ScanLog_<FILES>.txt, made here
// (empty) in FOLDER, which must not exist yet. Prints
//   files=<n> highest=<n> median_ms=<ms> min_ms=<ms> max_ms=<ms>
// over RUNS passes, the folder's entries in the cache after the first.
// Usage: bench_log_number FOLDER FILES RUNS
#include "tarvik_sp/scan_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_log_number FOLDER FILES RUNS\n");
        return 2;
    }
    const std::string folder = argv[1];
    const unsigned long files = std::strtoul(argv[2], nullptr, 10);
    const int runs = std::atoi(argv[3]);
    if (mkdir(folder.c_str(), 0755) != 0) {
        std::fprintf(stderr, "bench_log_number: cannot make %s: %s\n", folder.c_str(), std::strerror(errno));
        return 1;
    }
    for (unsigned long n = 1; n <= files; ++n) {
        const std::string path = folder + "/ScanLog_" + std::to_string(n) + ".txt";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "bench_log_number: cannot make %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        close(fd);
    }
    std::vector<double> times;
    std::string highest;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const tarvik::sp::Status status = tarvik::sp::highestScanLogNumber(folder, highest);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!status.ok()) {
            std::fprintf(stderr, "bench_log_number: %s\n", status.text().c_str());
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("files=%lu highest=%s median_ms=%.3f min_ms=%.3f max_ms=%.3f\n", files, highest.c_str(),
                times[times.size() / 2], times.front(), times.back());
    return highest == std::to_string(files) ? 0 : 1;
}
