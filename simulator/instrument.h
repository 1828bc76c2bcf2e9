// SPDX-License-Identifier: MIT
// The simulated instrument's behaviour, with no I/O of its own: its answers to
// the host's commands, its records, and the faults it can be told to show.
#ifndef TARVIK_SIM_INSTRUMENT_H
#define TARVIK_SIM_INSTRUMENT_H

#include "protocol/lines.h"
#include "protocol/syntax.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvik::sim {

// What the records carry: the default smooth signal with noise, or a
// noiseless known wave of the instrument's clock (docs in --help and
// tarvik-sim(1)), for tests that check where it is drawn.
enum class Wave { Default, Constant, Staircase, Sine, Spike };

// The value of a known wave on channel (from 0) at instrument time ms;
// spike: whether this record is the one that carries the period's spike.
double waveValue(Wave wave, int channel, std::uint64_t ms, bool spike);

struct Options {
    double rate = 10.0;   // records per second
    bool maxRate = false; // as fast as the line takes them
    int channels = 4;
    Wave wave = Wave::Default;
    std::uint64_t seed = 1;
    int maxAverage = protocol::kMaxAverage;
    bool silent = false;
    long long refuseStop = 0;   // STOP commands to ignore
    long long unplugAfter = -1; // records, then the line is closed
    long long stallAfter = -1;  // records per run, then quiet
    long long gapEvery = 0;     // skip a sequence number after this many
    bool garbage = false;
    // Opening the line restarts the instrument, which is silent for bootMs
    // and then sends its identity unasked, as a board reset by its port.
    bool resetOnOpen = false;
    int bootMs = 1000;
    std::string link;
    std::string log;
};

class Instrument {
public:
    Instrument(const Options &options, std::FILE *log);

    // Answers one line from the host, appending the answer (if any) to out.
    void receive(const protocol::Line &line, std::string &out);
    // Appends the next record, and with --garbage now and then a bad line.
    void emitRecord(std::uint64_t instrumentMs, std::string &out);

    // Back to the state of power-up: stopped, averaging 1.
    void restart();
    // Appends the identity line an instrument sends unasked when it starts
    // (none with --silent).
    void announce(std::string &out);

    // Whether records are due: running, and neither stalled nor unplugging.
    bool streaming() const;
    bool unplugDue() const;
    std::uint64_t recordsSent() const { return recordsSent_; }
    void note(const char *format, ...) const __attribute__((format(printf, 2, 3)));

private:
    void answer(const std::string &reply, std::string &out) const;
    void appendGarbage(std::string &out);
    double sample(int channel, std::uint64_t index);
    double noise();

    Options options_;
    std::FILE *log_;
    protocol::Identity identity_;
    bool running_ = false;
    int average_ = 1;
    long long stopsIgnored_ = 0;
    std::uint64_t nextSeq_ = 1;
    std::uint64_t recordsThisRun_ = 0;
    std::uint64_t garbageThisRun_ = 0;
    std::uint64_t recordsSent_ = 0; // over the simulator's life
    std::uint64_t sampleIndex_ = 0;
    std::uint64_t noiseState_;
    std::int64_t lastMs_ = -1; // the last record's instrument time, for the spike's period
    unsigned garbageKind_ = 0;
};

} // namespace tarvik::sim

#endif
