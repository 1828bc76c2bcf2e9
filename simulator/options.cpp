// SPDX-License-Identifier: MIT
// tarvik-sim's command line.
#include "simulator/options.h"

#include "protocol/syntax.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <getopt.h>

namespace tarvik::sim {

namespace {

namespace proto = tarvik::protocol;

// Turns the argument vector into an Options, or into an exit status when there is nothing to run.
// parseOptions loops over getopt_long, which finds each option in kOptions and returns its code.
// Help, version and getopt_long's error codes are dealt with in the loop, and the other codes go
// to take, which checks the value in the global optarg and stores it. Options is filled as the
// scan proceeds, so after an error it may already hold the values of earlier options. The limits
// and defaults in the help text are written by hand and have to be kept in step with the checks in
// take.
const char kUsage[] = "Usage: tarvik-sim [OPTION]...\n"
                      "Simulates the Tarvik instrument on a pseudo-terminal. The first line of\n"
                      "standard output is the path of its device, for the driver library\n"
                      "(TARVIK_SP_COM1=PATH).\n"
                      "Runs until SIGINT or SIGTERM. An option's value follows it, as in\n"
                      "--rate 5, or after an equals sign, as in --rate=5.\n"
                      "\n"
                      "  --rate HZ          records per second while running, more than 0 and at\n"
                      "                     most 1000000 (default 10)\n"
                      "  --max-rate         records as fast as the line takes them\n"
                      "  --channels N       values per record, 1 to 64 (default 4)\n"
                      "  --seed N           seed of the waveform's noise (default 1)\n"
                      "  --wave WAVE        a known noiseless wave of the instrument's clock\n"
                      "                     instead of the default smooth signal with noise:\n"
                      "                     constant   channel n at n V\n"
                      "                     staircase  0, 1, 2, 3, 4 V, one step a second,\n"
                      "                                period 5 s, on every channel\n"
                      "                     sine       1 V amplitude, period 2 s, channel n a\n"
                      "                                quarter period behind channel n - 1\n"
                      "                     spike      0 V, and 5 V in one record a period of\n"
                      "                                10 s, the first at or after 5 s, 15 s...\n"
                      "  --link PATH        also make PATH a symbolic link to the device; PATH must\n"
                      "                     be absent or a stale link an earlier run left\n"
                      "  --log FILE         append each command received and each answer to FILE\n"
                      "  --max-avg N        highest averaging accepted (default 1000)\n"
                      "  --reset-on-open    opening the line restarts the instrument: it is silent\n"
                      "                     for --boot-ms, then sends its identity unasked\n"
                      "  --boot-ms MS       the silence after a restart, 0 to 10000 (default 1000)\n"
                      "Faults:\n"
                      "  --silent           never answer anything\n"
                      "  --refuse-stop N    ignore the first N STOP commands\n"
                      "  --unplug-after N   close the line after N records and exit\n"
                      "  --stall-after N    send N records per run, then none (still answering)\n"
                      "  --gap-every N      skip a sequence number after every N records\n"
                      "  --garbage          mix malformed, over-long and binary lines into the\n"
                      "                     records (the records stay consecutive)\n"
                      "  -h, --help         show this help and exit\n"
                      "  --version          show the version and exit\n";

// getopt_long's codes for the options without a short form.
enum Code : int {
    // Starting at 256 keeps these codes clear of any character getopt_long can return, such as
    // 'h', ':' or '?'. parseOptions also relies on this when it compares optopt with kRate, so
    // kRate has to stay the lowest code.
    kRate = 256,
    kMaxRate,
    kChannels,
    kSeed,
    kWave,
    kLink,
    kLog,
    kMaxAvg,
    kResetOnOpen,
    kBootMs,
    kSilent,
    kRefuseStop,
    kUnplugAfter,
    kStallAfter,
    kGapEvery,
    kGarbage,
    kVersion,
};

// A null flag pointer makes getopt_long return the entry's last field as its code. The zeroed
// entry at the end stops getopt_long's search, and the loops over this table skip it by its null
// name.
const option kOptions[] = {
    {"rate", required_argument, nullptr, kRate},
    {"max-rate", no_argument, nullptr, kMaxRate},
    {"channels", required_argument, nullptr, kChannels},
    {"seed", required_argument, nullptr, kSeed},
    {"wave", required_argument, nullptr, kWave},
    {"link", required_argument, nullptr, kLink},
    {"log", required_argument, nullptr, kLog},
    {"max-avg", required_argument, nullptr, kMaxAvg},
    {"reset-on-open", no_argument, nullptr, kResetOnOpen},
    {"boot-ms", required_argument, nullptr, kBootMs},
    {"silent", no_argument, nullptr, kSilent},
    {"refuse-stop", required_argument, nullptr, kRefuseStop},
    {"unplug-after", required_argument, nullptr, kUnplugAfter},
    {"stall-after", required_argument, nullptr, kStallAfter},
    {"gap-every", required_argument, nullptr, kGapEvery},
    {"garbage", no_argument, nullptr, kGarbage},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Used by both the range check of --rate and its error message, so the two cannot disagree.
constexpr double kMaxRateHz = 1e6;

// The long options that "--text" (up to any '=') abbreviates: more than one
// and none exactly is what getopt_long reports as an unknown option.
bool isAmbiguous(const char *argument)
{
    // An unknown short option such as -x cannot be an abbreviation.
    if (std::strncmp(argument, "--", 2) != 0)
        return false;
    // Without an '=', find returns npos and substr keeps the whole name; "--max=5" is cut to
    // "max".
    const std::string name = std::string(argument + 2).substr(0, std::string(argument + 2).find('='));
    int matches = 0;
    for (const option &entry : kOptions) {
        if (!entry.name)
            continue;
        // An exact name wins over longer names that begin with it, as in getopt_long.
        if (name == entry.name)
            return false;
        // The empty name of "--=5" would be a prefix of every entry, hence the check. "--max"
        // matches max-rate and max-avg, so it counts 2 and is ambiguous, while "--zzz" counts 0
        // and is unknown.
        if (!name.empty() && std::strncmp(entry.name, name.c_str(), name.size()) == 0)
            ++matches;
    }
    return matches > 1;
}

// Finds the long name for an option code, for use in messages; 'h' gives "help", and a code not in
// the table gives "?".
const char *nameOf(int code)
{
    for (const option &entry : kOptions) {
        if (entry.name && entry.val == code)
            return entry.name;
    }
    return "?";
}

// Accepts text only if all of it is one decimal number within low to high, both included. On
// failure value is left untouched, which lets take pass a field of Options directly and keep its
// earlier value when the text is refused.
bool parseNumber(const char *text, long long low, long long high, long long &value)
{
    char *end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old error would otherwise reject a
    // good number.
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    // end == text means no digits were found, as in "" or "abc"; a character left at end rejects
    // "5x".
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

// The value of the option code, a whole number from low to high.
bool number(int code, long long low, long long high, long long &value)
{
    // optarg is set by getopt_long for the option just returned, so this may be called only for
    // codes whose entry has required_argument.
    if (parseNumber(optarg, low, high, value))
        return true;
    std::fprintf(stderr, "tarvik-sim: --%s wants a number from %lld to %lld, not \"%s\"\n", nameOf(code), low, high,
                 optarg);
    return false;
}

// Takes one option's value into options; false after an error message.
bool take(int code, Options &options)
{
    long long n = 0;
    switch (code) {
    case kRate: {
        char *end = nullptr;
        const double rate = std::strtod(optarg, &end);
        // Written as !(rate > 0.0) so that "nan", which strtod accepts, is refused too: every
        // comparison with it is false. "inf" and overflowing text such as "1e999" fail the upper
        // limit.
        if (end == optarg || *end != '\0' || !(rate > 0.0) || rate > kMaxRateHz) {
            std::fprintf(stderr,
                         "tarvik-sim: --rate wants records per second, more than 0 and at most %.0f, not \"%s\"\n",
                         kMaxRateHz, optarg);
            return false;
        }
        options.rate = rate;
        return true;
    }
    case kMaxRate:
        options.maxRate = true;
        return true;
    case kChannels:
        if (!number(code, 1, proto::kMaxChannels, n))
            return false;
        options.channels = static_cast<int>(n);
        return true;
    case kSeed:
        // The lower limit of 0 means the cast to unsigned below cannot change the value.
        if (!number(code, 0, 1LL << 62, n))
            return false;
        options.seed = static_cast<std::uint64_t>(n);
        return true;
    case kWave: {
        static const struct {
            const char *name;
            Wave wave;
        } kWaves[] = {
            {"constant", Wave::Constant}, {"staircase", Wave::Staircase}, {"sine", Wave::Sine}, {"spike", Wave::Spike}};
        // The wave's name must match in full, although getopt_long lets the option's own name be
        // abbreviated. A new wave also has to be added to the message below and to kUsage.
        for (const auto &known : kWaves) {
            if (std::strcmp(optarg, known.name) == 0) {
                options.wave = known.wave;
                return true;
            }
        }
        std::fprintf(stderr, "tarvik-sim: --wave wants constant, staircase, sine or spike, not \"%s\"\n", optarg);
        return false;
    }
    case kMaxAvg:
        if (!number(code, 1, proto::kMaxAverage, n))
            return false;
        options.maxAverage = static_cast<int>(n);
        return true;
    case kResetOnOpen:
        options.resetOnOpen = true;
        return true;
    case kBootMs:
        if (!number(code, 0, 10000, n))
            return false;
        options.bootMs = static_cast<int>(n);
        return true;
    case kSilent:
        options.silent = true;
        return true;
    case kRefuseStop:
        // The number goes straight into the field, which number writes only on success.
        return number(code, 0, 1LL << 40, options.refuseStop);
    case kUnplugAfter:
        return number(code, 0, 1LL << 40, options.unplugAfter);
    case kStallAfter:
        return number(code, 0, 1LL << 40, options.stallAfter);
    case kGapEvery:
        // The lowest value is 1, since a gap after every 0 records has no meaning.
        return number(code, 1, 1LL << 40, options.gapEvery);
    case kGarbage:
        options.garbage = true;
        return true;
    case kLink:
    case kLog:
        // An empty name would make no link, or a log nobody finds.
        if (*optarg == '\0') {
            // An empty value arrives through "--log=" or a quoted empty argument.
            std::fprintf(stderr, "tarvik-sim: --%s wants a path, not an empty one\n", nameOf(code));
            return false;
        }
        (code == kLink ? options.link : options.log) = optarg;
        return true;
    // A new option in kOptions needs its own case above; a code that ends here gives exit status 2
    // without a message.
    default:
        return false;
    }
}

} // namespace

std::optional<int> parseOptions(int argc, char **argv, Options &options)
{
    // Messages of our own, in the program's words: a leading ':' makes
    // getopt_long tell a missing value from an unknown option.
    opterr = 0;
    // getopt_long keeps its position in this global, and 1 starts the scan after the program's
    // name.
    optind = 1;
    for (;;) {
        // Kept to find the argument to quote in an error. Normally optind moves past it, so it is
        // at optind - 1; within grouped short options such as "-xh", optind stays put after the
        // unknown x, and the argument is still at previous.
        const int previous = optind;
        const int code = getopt_long(argc, argv, ":h", kOptions, nullptr);
        if (code == -1)
            break;
        // Acts as soon as it is reached: "--help --rate 0" prints the help, while "--rate 0
        // --help" fails on the rate first.
        if (code == 'h') {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (code == kVersion) {
            // The pieces are joined at compile time, so TARVIK_VERSION has to be a string literal.
            std::fputs("tarvik-sim " TARVIK_VERSION "\n", stdout);
            return 0;
        }
        // The argument getopt_long stopped at, for the messages.
        const char *argument = argv[optind > previous ? optind - 1 : previous];
        // Only an option at the very end of the line lacks its value; in "--rate --seed", the text
        // "--seed" is taken as the rate and refused by take.
        if (code == ':') {
            std::fprintf(stderr, "tarvik-sim: %s needs a value (see --help)\n", argument);
            return 2;
        }
        // A long option given a value it does not take is named in optopt.
        if (code == '?' && optopt >= kRate) {
            std::fprintf(stderr, "tarvik-sim: --%s takes no value (see --help)\n", nameOf(optopt));
            return 2;
        }
        // Has to come before the general case below, because getopt_long returns '?' for ambiguous
        // and unknown names alike.
        if (code == '?' && isAmbiguous(argument)) {
            std::fprintf(stderr, "tarvik-sim: option %s is ambiguous (see --help)\n", argument);
            return 2;
        }
        if (code == '?') {
            std::fprintf(stderr, "tarvik-sim: unknown option %s (see --help)\n", argument);
            return 2;
        }
        if (!take(code, options))
            return 2;
    }
    // Whatever remains after the options, or follows a bare "--", is an operand, and the program
    // takes none.
    if (optind < argc) {
        std::fprintf(stderr, "tarvik-sim: unexpected argument %s (see --help)\n", argv[optind]);
        return 2;
    }
    return std::nullopt;
}

} // namespace tarvik::sim
