// SPDX-License-Identifier: MIT
// Fuzz target for what the driver library does with bytes from the serial
// port: line assembly, sorting lines into records, replies and rejects, and
// the parsers behind that. The input is cut into reads of varying size, as
// the port delivers them; the checks below hold whatever arrives.
#include "protocol/lines.h"
#include "protocol/record_checker.h"
#include "protocol/syntax.h"
#include "tests/tarvik_sp/record_checker_access.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace protocol = tarvik::protocol;

namespace {

// Named checks, so that a crash report says which one failed.
#define require(condition) check((condition), #condition)

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

bool printable(std::string_view text)
{
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    protocol::LineAssembler assembler;
    // The reader's one-pass assembler must cut and judge every line alike.
    protocol::LineScanner scanner;
    protocol::RecordChecker checker;
    // So must the reader's step, which reads record lines in one walk.
    protocol::LineScanner stepScanner;
    protocol::RecordChecker stepChecker;
    std::uint64_t accepted = 0;
    std::uint64_t lines = 0;
    std::uint64_t lastSeq = 0;

    std::size_t pos = 0;
    while (pos < size) {
        // The first byte of each read says how long the read is.
        const std::size_t chunk = 1 + data[pos] % 64;
        ++pos;
        const std::size_t length = chunk < size - pos ? chunk : size - pos;
        const char *read = reinterpret_cast<const char *>(data + pos);
        assembler.feed(read, length);
        pos += length;
        const char *scanned = read;
        const char *stepped = read;

        protocol::Line line;
        while (assembler.next(line)) {
            protocol::LineView view;
            require(scanner.next(scanned, read + length, view));
            require(view.kind == line.kind && view.text == line.text);
            ++lines;
            require(line.text.size() <= protocol::kMaxLineLength);
            if (line.kind == protocol::Line::Kind::Text)
                require(printable(line.text));

            const protocol::RecordChecker::Outcome outcome = checker.check(line);
            protocol::LineView stepView;
            protocol::RecordChecker::Outcome stepOutcome{};
            require(stepChecker.next(stepScanner, stepped, read + length, stepView, stepOutcome));
            require(stepView.kind == line.kind && stepView.text == line.text && stepOutcome == outcome);
            if (outcome == protocol::RecordChecker::Outcome::Record)
                require(stepChecker.record().fields == checker.record().fields &&
                        stepChecker.record().seq == checker.record().seq &&
                        stepChecker.gapBefore() == checker.gapBefore());
            if (outcome == protocol::RecordChecker::Outcome::Record) {
                require(line.kind == protocol::Line::Kind::Text);
                const protocol::Record &record = checker.record();
                require(record.channels >= 1 && record.channels <= protocol::kMaxChannels);
                // The fields logged are the received line after its "S,".
                require(line.text.size() >= 2 && std::string_view(line.text).substr(2) == record.fields);
                if (accepted > 0)
                    require(checker.gapBefore() == (record.seq != lastSeq + 1));
                lastSeq = record.seq;
                ++accepted;
            }
            if (line.kind != protocol::Line::Kind::Text)
                require(outcome == protocol::RecordChecker::Outcome::Rejected);

            // The instrument's side parses the same lines as commands.
            protocol::Command command = protocol::parseCommand(line.text);
            if (command.kind == protocol::Command::Kind::Average && command.validArgument)
                require(protocol::isValidAverage(command.average) ==
                        (command.average >= protocol::kMinAverage && command.average <= protocol::kMaxAverage));
            protocol::Identity identity;
            protocol::parseIdentity(line.text, identity);
            // An answer is the host's for the command it echoes, whatever
            // that command held, and for no other.
            protocol::Reply reply;
            protocol::parseReply(line.text, protocol::kStopCommand, reply);
            if (line.kind == protocol::Line::Kind::Text && !line.text.empty()) {
                const std::string ok = protocol::formatOk(line.text);
                require(protocol::parseReply(ok, line.text, reply) && reply.ok);
                require(checker.check(protocol::Line{protocol::Line::Kind::Text, ok}) ==
                        protocol::RecordChecker::Outcome::Reply);
                const std::string refused = protocol::formatError(line.text, "why");
                require(protocol::parseReply(refused, line.text, reply) && !reply.ok && reply.reason == "why");
                require(!protocol::parseReply(refused, std::string(line.text) + "X", reply) ||
                        line.text.size() >= protocol::kEchoLength);
            }
        }
        protocol::LineView view;
        require(!scanner.next(scanned, read + length, view));
        require(scanner.hasPartialLine() == assembler.hasPartialLine());
        protocol::RecordChecker::Outcome stepOutcome{};
        require(!stepChecker.next(stepScanner, stepped, read + length, view, stepOutcome));
        require(stepScanner.hasPartialLine() == assembler.hasPartialLine());
        require(scanner.bufferedBytes() <= 4 * protocol::kMaxLineLength);
        // Memory stays bounded: one kept line and the bytes of one read,
        // allowing for the strings' growth by doubling.
        require(assembler.bufferedBytes() <= 4 * (protocol::kMaxLineLength + 64));
    }
    require(checker.records() == accepted && stepChecker.records() == accepted);
    require(protocol::RecordCheckerTestAccess::rejected(stepChecker) ==
            protocol::RecordCheckerTestAccess::rejected(checker));
    require(checker.records() + protocol::RecordCheckerTestAccess::rejected(checker) <= lines);
    return 0;
}
