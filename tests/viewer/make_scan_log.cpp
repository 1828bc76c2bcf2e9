// SPDX-License-Identifier: MIT
// Writes a scan log as the driver library does, through its own line
// formatting, of any size: a sine per channel with a little noise, records
// 1 ms apart, a gap note now and then, single-record spikes where asked,
// and a footer. For the viewer's tests and benchmark.
#include "protocol/syntax.h"
#include "tarvik_sp/scan_log_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>

// Values, times and header are fixed or computed, and the noise has a fixed seed, so the same
// arguments give the same log with a given standard library. Exit status 2 means bad arguments, 1
// a file that cannot be opened or closed.
int main(int argc, char *argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUT RECORDS CHANNELS [--spike RECORD]... [--no-footer] [--gap-every N]\n",
                     argv[0]);
        return 2;
    }
    const char *out = argv[1];
    const unsigned long long records = std::strtoull(argv[2], nullptr, 10);
    const int channels = std::atoi(argv[3]);
    std::set<unsigned long long> spikes;
    bool footer = true;
    unsigned long long gapEvery = 0;
    for (int i = 4; i < argc; ++i) {
        // An option that lacks its value fails the i + 1 test and falls through to the
        // "unexpected" message.
        if ((std::strcmp(argv[i], "--spike") == 0) && i + 1 < argc)
            spikes.insert(std::strtoull(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--no-footer") == 0)
            footer = false;
        else if ((std::strcmp(argv[i], "--gap-every") == 0) && i + 1 < argc)
            gapEvery = std::strtoull(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "%s: unexpected %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    std::FILE *file = std::fopen(out, "w");
    if (!file) {
        std::perror(out);
        return 1;
    }
    using namespace tarvik::sp;
    LogHeader header;
    header.started = "2025-03-01T14:05:09.042+01:00";
    header.port = "COM1";
    header.device = "/dev/ttyUSB0";
    header.instrument = "TARVIK,SP-4,00123,2.1";
    header.average = 16;
    std::string text = formatHeader(header) + formatColumnNames(channels);
    std::mt19937 random(1);
    std::uniform_real_distribution<double> noise(-0.01, 0.01);
    std::vector<double> values(static_cast<std::size_t>(channels));
    LogBatch batch;
    std::uint64_t gaps = 0;
    // Runs ahead of r, which counts records from 0: by one at the start and by one more after each
    // gap.
    std::uint64_t seq = 1;
    for (unsigned long long r = 0; r < records; ++r, ++seq) {
        // With --gap-every 100, r = 100 finds seq at 101: the gap is noted as 101 to 102 and the
        // record carries 102. Testing gapEvery first avoids a division by zero.
        if ((gapEvery != 0u) && r > 0 && r % gapEvery == 0) {
            batch.addGap(seq, seq + 1);
            ++seq;
            ++gaps;
        }
        // Each channel is shifted by one radian. A spike of 9.0, on channel 0 alone, stands clear
        // of the others, which stay within 1.01. It draws no noise, so the noise after it differs
        // from a log without that spike.
        for (int c = 0; c < channels; ++c)
            values[static_cast<std::size_t>(c)] =
                (spikes.count(r) != 0u) && c == 0 ? 9.0 : std::sin(static_cast<double>(r) / 5000.0 + c) + noise(random);
        // received: 1 ms apart, as the instrument's clock.
        const long long ms = 51 + static_cast<long long>(r);
        char received[40];
        // For r = 60000, ms is 60051 and the time reads 14:06:00.051. The remainder by 55 keeps
        // the minute between 05 and 59.
        std::snprintf(received, sizeof received, "2025-03-01T14:%02lld:%02lld.%03lld+01:00", 5 + ms / 60000 % 55,
                      ms / 1000 % 60, ms % 1000);
        // The record as the instrument sends it, without "S,".
        const std::string sent =
            tarvik::protocol::formatRecord(seq, 120000 + static_cast<std::uint64_t>(r), values.data(), channels);
        batch.addRecord(received, std::string_view(sent).substr(2));
        // Writing out at about 1 MiB keeps memory bounded for any record count. The header is
        // already in text and goes out with the first block.
        if (batch.text().size() > (1 << 20)) {
            text += batch.text();
            batch.clear();
            std::fwrite(text.data(), 1, text.size(), file);
            text.clear();
        }
    }
    text += batch.text();
    if (footer) {
        LogFooter end;
        end.ended = "2025-03-01T15:00:00.000+01:00";
        end.records = records;
        end.gaps = gaps;
        end.rejectedMalformed = 2;
        text += formatFooter(end);
    }
    std::fwrite(text.data(), 1, text.size(), file);
    // fclose() writes out what is still buffered, so a failure there must reach the exit status.
    return std::fclose(file) == 0 ? 0 : 1;
}
