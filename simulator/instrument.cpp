// SPDX-License-Identifier: MIT
// The simulated instrument: command handling, the waveform and the faults.
#include "simulator/instrument.h"

#include <cmath>
#include <cstdarg>
#include <vector>

namespace tarvik::sim {

namespace proto = tarvik::protocol;

namespace {

constexpr double kPi = 3.14159265358979323846;
// A bad line goes out after every this many records with --garbage.
constexpr std::uint64_t kGarbageEvery = 3;

// Every line the instrument sends goes out through here, with its line end.
void appendLine(std::string &out, std::string_view line)
{
    out += line;
    out += proto::kEndOfLine;
}

} // namespace

Instrument::Instrument(const Options &options, std::FILE *log)
    : options_(options), log_(log),
      // A zero state would stay zero for ever.
      noiseState_(options.seed != 0 ? options.seed : 0x9e3779b97f4a7c15ULL)
{
    identity_.model = "SP-SIM" + std::to_string(options_.channels);
    identity_.serial = "SIM" + std::to_string(10000 + options_.seed % 90000);
    identity_.firmware = "1.0";
}

void Instrument::note(const char *format, ...) const
{
    if (!log_)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(log_, format, args);
    va_end(args);
    std::fputc('\n', log_);
    // Tests read the log while the simulator runs.
    std::fflush(log_);
}

void Instrument::answer(const std::string &reply, std::string &out) const
{
    appendLine(out, reply);
    note("reply %s", reply.c_str());
}

void Instrument::restart()
{
    running_ = false;
    average_ = 1;
    stopsIgnored_ = 0;
    nextSeq_ = 1;
    recordsThisRun_ = 0;
    garbageThisRun_ = 0;
}

void Instrument::announce(std::string &out)
{
    if (!options_.silent)
        answer(proto::formatIdentity(identity_), out);
}

void Instrument::receive(const proto::Line &line, std::string &out)
{
    if (line.kind != proto::Line::Kind::Text) {
        note("recv (bad line)");
        if (!options_.silent)
            answer(proto::formatBadLineError(), out);
        return;
    }
    if (line.text.empty())
        return;
    note("recv %s", line.text.c_str());
    if (options_.silent)
        return;

    const proto::Command command = proto::parseCommand(line.text);
    switch (command.kind) {
    case proto::Command::Kind::Identify:
        answer(proto::formatIdentity(identity_), out);
        break;
    case proto::Command::Kind::Average:
        if (!command.validArgument)
            answer(proto::formatError(line.text, "syntax"), out);
        else if (command.average < proto::kMinAverage || command.average > options_.maxAverage)
            answer(proto::formatError(line.text, "range"), out);
        else {
            average_ = static_cast<int>(command.average);
            answer(proto::formatOk(line.text), out);
        }
        break;
    case proto::Command::Kind::Run:
        // RUN always begins a fresh run, even over one that is going on.
        running_ = true;
        nextSeq_ = 1;
        recordsThisRun_ = 0;
        garbageThisRun_ = 0;
        answer(proto::formatOk(line.text), out);
        break;
    case proto::Command::Kind::Stop:
        if (stopsIgnored_ < options_.refuseStop) {
            ++stopsIgnored_;
            note("ignored STOP");
            break;
        }
        if (running_)
            note("stopped after %llu records, %llu garbage lines", static_cast<unsigned long long>(recordsThisRun_),
                 static_cast<unsigned long long>(garbageThisRun_));
        running_ = false;
        answer(proto::formatOk(line.text), out);
        break;
    case proto::Command::Kind::Unknown:
        answer(proto::formatError(line.text, "unknown command"), out);
        break;
    }
}

bool Instrument::streaming() const
{
    if (!running_ || unplugDue())
        return false;
    return options_.stallAfter < 0 || recordsThisRun_ < static_cast<std::uint64_t>(options_.stallAfter);
}

bool Instrument::unplugDue() const
{
    return options_.unplugAfter >= 0 && recordsSent_ >= static_cast<std::uint64_t>(options_.unplugAfter);
}

double Instrument::noise()
{
    // xorshift64*: the same seed gives the same noise on every machine.
    noiseState_ ^= noiseState_ >> 12;
    noiseState_ ^= noiseState_ << 25;
    noiseState_ ^= noiseState_ >> 27;
    const std::uint64_t value = noiseState_ * 0x2545F4914F6CDD1DULL;
    return static_cast<double>(value >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0;
}

double Instrument::sample(int channel, std::uint64_t index)
{
    // Time from the sample count, not the clock, so a seed fixes the values.
    const double t = static_cast<double>(index) / (options_.rate > 0 ? options_.rate : 10.0);
    const double frequency = 0.2 + 0.05 * channel;
    const double smooth = std::sin(2.0 * kPi * frequency * t + 0.7 * channel) * (1.0 + 0.25 * channel) + 0.5 * channel;
    // More averaging, less noise, as on the real instrument.
    return smooth + 0.02 * noise() / std::sqrt(static_cast<double>(average_));
}

double waveValue(Wave wave, int channel, std::uint64_t ms, bool spike)
{
    switch (wave) {
    case Wave::Constant:
        return 1.0 + channel; // channel n at n V
    case Wave::Staircase:
        return std::floor(static_cast<double>(ms % 5000) / 1000.0); // 0, 1, 2, 3, 4 V, a step a second
    case Wave::Sine:
        // 1 V amplitude, period 2 s, channel n a quarter period behind n - 1.
        return std::sin(2.0 * kPi * (static_cast<double>(ms % 2000) / 2000.0 - 0.25 * channel));
    case Wave::Spike:
        return spike ? 5.0 : 0.0;
    case Wave::Default:
        break;
    }
    return 0.0;
}

void Instrument::emitRecord(std::uint64_t instrumentMs, std::string &out)
{
    std::vector<double> values(static_cast<std::size_t>(options_.channels));
    // The spike wave's one record a period: the first at or after 5 s, 15 s,
    // 25 s... of the instrument's clock, at any rate.
    const auto ms = static_cast<std::int64_t>(instrumentMs);
    const std::int64_t period = ms >= 5000 ? (ms - 5000) / 10000 : -1;
    const std::int64_t lastPeriod = lastMs_ >= 5000 && lastMs_ <= ms ? (lastMs_ - 5000) / 10000 : -1;
    const bool spike = period >= 0 && period != lastPeriod;
    lastMs_ = ms;
    for (int c = 0; c < options_.channels; ++c)
        values[static_cast<std::size_t>(c)] =
            options_.wave == Wave::Default ? sample(c, sampleIndex_) : waveValue(options_.wave, c, instrumentMs, spike);
    ++sampleIndex_;
    appendLine(out, proto::formatRecord(nextSeq_, instrumentMs, values.data(), options_.channels));
    ++nextSeq_;
    ++recordsThisRun_;
    ++recordsSent_;
    if (options_.gapEvery > 0 && recordsThisRun_ % static_cast<std::uint64_t>(options_.gapEvery) == 0)
        ++nextSeq_;
    if (options_.stallAfter >= 0 && recordsThisRun_ == static_cast<std::uint64_t>(options_.stallAfter))
        note("stalled after %llu records", static_cast<unsigned long long>(recordsThisRun_));
    if (options_.garbage && recordsThisRun_ % kGarbageEvery == 0)
        appendGarbage(out);
}

void Instrument::appendGarbage(std::string &out)
{
    // Each kind is wrong in one way a real line can be; none of them is an
    // OK or ERR, which would answer the host's command.
    std::string line;
    switch (garbageKind_++ % 8) {
    case 0:
        line = "S,12,abc,1.0";
        break;
    case 1:
        line = "S," + std::string(1500, '7');
        break;
    case 2:
        line = std::string("S,\x01\x02\xff\x1b[2J,\x00", 11) + "7";
        break;
    case 3:
        line = "S,5";
        break;
    case 4:
        line = "HELLO";
        break;
    case 5:
        line = "S,1,2,3.0,,4.0";
        break;
    case 6: {
        // Well formed but with one channel too many.
        std::vector<double> values(static_cast<std::size_t>(options_.channels) + 1, 1.0);
        line = proto::formatRecord(999999, 1, values.data(), options_.channels + 1);
        break;
    }
    default:
        line = "\x7f\x80\x90 noise\rmore";
        break;
    }
    appendLine(out, line);
    ++garbageThisRun_;
}

} // namespace tarvik::sim
