// SPDX-License-Identifier: MIT
// tarvik-avr-board: the ATmega328P firmware on a simulated board. simavr
// runs the firmware at 16 MHz paced to wall time, its serial line is
// bridged to a pseudo-terminal and its analogue inputs are fed the test
// waveforms. Prints the device to open as its first line, then a line for
// each host that opens it ("host attached", with "reset" when that resets
// the board) or leaves ("host left"), and serves it until SIGINT or SIGTERM.
//
//   tarvik-avr-board [--reset-on-open] [--boot-ms MS] [--preset-counters SEQ,MS]
//                    [--watchdog-left-on] FIRMWARE.elf
//   tarvik-avr-board --bootloader BOOTLOADER.hex
//
// --reset-on-open does what the common boards' USB serial bridge does: the
// host opening the port resets the MCU, and a bootloader holds the line
// for --boot-ms (default 1000) before the firmware starts; what the host
// sends meanwhile is lost. The opening is seen as the master end's hang-up
// clearing; a port closed and opened again within about a millisecond
// (faster than one program can end and another start) can go unnoticed.
//
// --bootloader runs a real bootloader instead: the flash holds only its
// image, the MCU starts at the image's first address (the fuses that choose
// the boot section are not modelled) and every opening of the port resets
// it, so that avrdude can write the firmware through it and a host can then
// start that firmware. "application started: N ms after the opening" is
// printed each time the MCU leaves the bootloader, in simulated time since
// the latest opening's reset.
//
// --preset-counters makes a long run's counters without the wait: each
// time the firmware answers RUN, its run's sequence numbers continue from
// SEQ, and the first time its clock is moved on by MS.
//
// --watchdog-left-on starts the firmware, at power-up and at every reset,
// as a bootloader that leaves the watchdog on does: on, at 16 ms, with
// WDRF set.
#include "tests/avr/intel_hex.h"
#include "tests/avr/waveform.h"

#include <avr_adc.h>
#include <avr_uart.h>
#include <avr_watchdog.h>
#include <sim_avr.h>
#include <sim_elf.h>

#include <elf.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFrequency = 16000000;
constexpr avr_cycle_count_t kCyclesPerMs = kFrequency / 1000;
// One byte on the wire at 115200 baud, 8N1: ten bits; until the firmware
// has set its UART's rate.
constexpr avr_cycle_count_t kCyclesPerByte = kFrequency * 10 / 115200;
// Behind wall time by more than this (a loaded machine), the simulation
// picks up from now rather than racing to catch up.
constexpr auto kMaxLag = std::chrono::milliseconds(200);
// While no program has the device open, the master end reports a hang-up
// at once on every poll; look again this often instead.
constexpr int kDetachedPollMs = 20;
// Simulated before the device is announced.
constexpr avr_cycle_count_t kPowerUpMs = 50;

// The registers the harness reads and sets, by data address.
constexpr std::uint16_t kMcusr = 0x54;
constexpr std::uint16_t kWdtcsr = 0x60;
constexpr std::uint8_t kPorf = 1 << 0;
constexpr std::uint8_t kExtrf = 1 << 1;
constexpr std::uint8_t kWdrf = 1 << 3;
constexpr std::uint8_t kWde = 1 << 3;
constexpr std::uint8_t kWdce = 1 << 4;
constexpr std::uint8_t kWdpBits = 0x27; // WDP3 and WDP2 to WDP0
// AVR data addresses in an ELF file are offset by this.
constexpr std::uint32_t kElfDataBase = 0x800000;

// Where the firmware keeps its counters, for --preset-counters.
struct Counters {
    std::uint16_t sequence = 0; // the next record's sequence number
    std::uint16_t clock = 0;    // the millisecond count
};
struct Preset {
    std::uint64_t sequence = 1;
    std::uint64_t ms = 0;
};

int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(signalPipe[1], &byte, 1);
    errno = saved;
}

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): one per process, its fields grouped by job
struct Board {
    avr_t *avr = nullptr;
    avr_irq_t *uartInput = nullptr;
    avr_irq_t *adcInputs[avrtest::kInputs] = {};
    bool inputBlocked = false; // the UART's receive buffer is full
    bool inputTimerArmed = false;
    std::deque<std::uint8_t> toBoard;
    std::string fromBoard;
    bool attached = false;
    avr_cycle_count_t bootCycle = 0;
    std::uint64_t conversions[avrtest::kInputs] = {};

    // With --bootloader: whether the MCU runs it, and since when.
    bool bootloader = false;
    bool inBootloader = false;
    avr_cycle_count_t openCycle = 0;  // the reset of the latest opening
    std::uint8_t watchdogControl = 0; // WDTCSR as last seen
    bool watchdogLeftOn = false;

    // Set by every reset of simavr's, the watchdog's too.
    bool resetSeen = false;
    void (*coreReset)(avr_t *) = nullptr;
    bool announced = false; // the device's name is out: events may follow

    std::optional<Preset> preset;
    Counters counters;
    std::string lastOutput; // the firmware's last few bytes
    bool presetDue = false;
    bool clockPreset = false;
};

double boardMs(const Board &board)
{
    return static_cast<double>(board.avr->cycle - board.bootCycle) / static_cast<double>(kCyclesPerMs);
}

extern "C" void onUartOutput(avr_irq_t *, std::uint32_t value, void *param)
{
    auto *board = static_cast<Board *>(param);
    // With no host on the port the bytes go nowhere, as on the wire.
    if (board->attached)
        board->fromBoard.push_back(static_cast<char>(value));
    if (board->preset) {
        board->lastOutput.push_back(static_cast<char>(value));
        if (board->lastOutput.size() > 8)
            board->lastOutput.erase(0, board->lastOutput.size() - 8);
        if (board->lastOutput == "OK RUN\r\n")
            board->presetDue = true;
    }
}

extern "C" void onUartXon(avr_irq_t *, std::uint32_t, void *param)
{
    static_cast<Board *>(param)->inputBlocked = false;
}

extern "C" void onUartXoff(avr_irq_t *, std::uint32_t, void *param)
{
    static_cast<Board *>(param)->inputBlocked = true;
}

// Ten bits at the rate the MCU's UART is set to (a bootloader's may not be
// the firmware's).
avr_cycle_count_t cyclesPerByte(const avr_t *avr)
{
    constexpr std::uint16_t kUcsr0a = 0xc0;
    constexpr std::uint16_t kUbrr0l = 0xc4;
    constexpr std::uint16_t kUbrr0h = 0xc5;
    constexpr std::uint8_t kU2x0 = 1 << 1;
    const unsigned divider = (avr->data[kUbrr0h] & 0x0f) << 8 | avr->data[kUbrr0l];
    if (divider == 0)
        return kCyclesPerByte;
    return avr_cycle_count_t{10} * (divider + 1) * ((avr->data[kUcsr0a] & kU2x0) != 0 ? 8 : 16);
}

// The host's bytes reach the MCU at the line's pace, one per byte time.
extern "C" avr_cycle_count_t deliverByte(avr_t *, avr_cycle_count_t when, void *param)
{
    auto *board = static_cast<Board *>(param);
    if (board->toBoard.empty()) {
        board->inputTimerArmed = false;
        return 0;
    }
    if (!board->inputBlocked) {
        avr_raise_irq(board->uartInput, board->toBoard.front());
        board->toBoard.pop_front();
    }
    return when + cyclesPerByte(board->avr);
}

void queueForBoard(Board &board, const char *bytes, std::size_t size)
{
    board.toBoard.insert(board.toBoard.end(), bytes, bytes + size);
    if (!board.inputTimerArmed && !board.toBoard.empty()) {
        board.inputTimerArmed = true;
        avr_cycle_timer_register(board.avr, cyclesPerByte(board.avr), deliverByte, &board);
    }
}

// A conversion starts: put the input's voltage on its pin.
extern "C" void onAdcTrigger(avr_irq_t *, std::uint32_t value, void *param)
{
    auto *board = static_cast<Board *>(param);
    union {
        avr_adc_mux_t mux;
        std::uint32_t raw;
    } event{};
    event.raw = value;
    if (event.mux.kind != ADC_MUX_SINGLE || event.mux.src >= avrtest::kInputs)
        return;
    const auto input = static_cast<int>(event.mux.src);
    const int mv = avrtest::inputMillivolts(input, boardMs(*board), board->conversions[input]++);
    avr_raise_irq(board->adcInputs[input], static_cast<std::uint32_t>(mv));
}

// The one board of this process, for simavr's reset hook, which has no
// parameter of its own.
Board *theBoard = nullptr;

extern "C" void onReset(avr_t *avr)
{
    if (theBoard->coreReset)
        theBoard->coreReset(avr);
    theBoard->resetSeen = true;
}

// Pacing is done here against wall time; simavr's own sleeping is not wanted.
extern "C" void noSleep(avr_t *, avr_cycle_count_t) {}

// simavr's messages go to standard output by default, where only the
// device's name belongs; its warnings and errors go to standard error.
extern "C" void logToStderr(avr_t *, const int level, const char *format, va_list arguments)
{
    if (level <= LOG_WARNING)
        std::vfprintf(stderr, format, arguments);
}

bool makeBoard(Board &board)
{
    board.avr = avr_make_mcu_by_name("atmega328p");
    if (!board.avr) {
        std::fprintf(stderr, "tarvik-avr-board: simavr has no atmega328p\n");
        return false;
    }
    avr_init(board.avr);
    board.avr->log = LOG_ERROR;
    board.avr->frequency = kFrequency;
    board.avr->vcc = board.avr->avcc = board.avr->aref = 5000;
    board.avr->sleep = noSleep;
    // simavr leaves the registers and the RAM as malloc gave them, which
    // differs from one build of this program to another (a sanitizer's
    // fills them with a pattern); what runs before the firmware sets them,
    // a bootloader jumping into erased flash for one, must not depend on it.
    // The I/O registers between them are simavr's own, set by its reset.
    constexpr std::size_t kRegisters = 32;
    constexpr std::size_t kRamStart = 0x100;
    std::memset(board.avr->data, 0, kRegisters);
    std::memset(board.avr->data + kRamStart, 0, board.avr->ramend + 1 - kRamStart);
    theBoard = &board;
    board.coreReset = board.avr->reset;
    board.avr->reset = onReset;
    return true;
}

void connectBoard(Board &board)
{
    std::uint32_t flags = 0;
    avr_ioctl(board.avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    // Not simavr's line printing on our standard output; and none of its
    // sleeping while the firmware polls the line's status, as a bootloader
    // does: the pacing against wall time is done here.
    flags &= ~static_cast<std::uint32_t>(AVR_UART_FLAG_STDIO | AVR_UART_FLAG_POLL_SLEEP);
    avr_ioctl(board.avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);

    board.uartInput = avr_io_getirq(board.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    avr_irq_register_notify(avr_io_getirq(board.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), onUartOutput,
                            &board);
    avr_irq_register_notify(avr_io_getirq(board.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON), onUartXon, &board);
    avr_irq_register_notify(avr_io_getirq(board.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF), onUartXoff,
                            &board);
    for (int input = 0; input < avrtest::kInputs; ++input)
        board.adcInputs[input] = avr_io_getirq(board.avr, AVR_IOCTL_ADC_GETIRQ, ADC_IRQ_ADC0 + input);
    avr_irq_register_notify(avr_io_getirq(board.avr, AVR_IOCTL_ADC_GETIRQ, ADC_IRQ_OUT_TRIGGER), onAdcTrigger, &board);
    board.bootCycle = board.avr->cycle;
}

// A structure of the ELF file at offset, copied out: the file's offsets
// need not suit the structure's alignment.
template <typename T> std::optional<T> elfAt(const std::string &elf, std::uint64_t offset)
{
    if (offset + sizeof(T) > elf.size())
        return std::nullopt;
    T value;
    std::memcpy(&value, elf.data() + offset, sizeof(T));
    return value;
}

// The data address of a variable of the firmware's, from the ELF file's
// symbol table (simavr keeps symbols only when built to).
std::optional<std::uint16_t> findVariable(const std::string &elf, const char *name, std::uint32_t size)
{
    const auto header = elfAt<Elf32_Ehdr>(elf, 0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS32)
        return std::nullopt;
    for (int i = 0; i < header->e_shnum; ++i) {
        const auto table = elfAt<Elf32_Shdr>(elf, header->e_shoff + std::uint64_t{sizeof(Elf32_Shdr)} * i);
        if (!table)
            return std::nullopt;
        if (table->sh_type != SHT_SYMTAB)
            continue;
        const auto names = elfAt<Elf32_Shdr>(elf, header->e_shoff + std::uint64_t{sizeof(Elf32_Shdr)} * table->sh_link);
        if (!names || std::uint64_t{names->sh_offset} + names->sh_size > elf.size())
            return std::nullopt;
        const std::string_view strings(elf.data() + names->sh_offset, names->sh_size);
        for (std::uint32_t j = 0; j < table->sh_size / sizeof(Elf32_Sym); ++j) {
            const auto symbol = elfAt<Elf32_Sym>(elf, table->sh_offset + std::uint64_t{sizeof(Elf32_Sym)} * j);
            if (!symbol)
                return std::nullopt;
            if (ELF32_ST_TYPE(symbol->st_info) != STT_OBJECT || symbol->st_size != size ||
                symbol->st_value < kElfDataBase || symbol->st_name >= strings.size())
                continue;
            const std::string_view found = strings.substr(symbol->st_name);
            if (found.substr(0, found.find('\0')) == name)
                return static_cast<std::uint16_t>(symbol->st_value - kElfDataBase);
        }
    }
    return std::nullopt;
}

bool loadFirmware(const char *path, Board &board)
{
    avr_global_logger_set(logToStderr);
    elf_firmware_t firmware{};
    if (elf_read_firmware(path, &firmware) != 0) {
        std::fprintf(stderr, "tarvik-avr-board: cannot read the firmware %s\n", path);
        return false;
    }
    if (!makeBoard(board))
        return false;
    avr_load_firmware(board.avr, &firmware);
    board.avr->frequency = kFrequency;
    if (board.preset) {
        std::ifstream file(path, std::ios::binary);
        const std::string elf{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const auto sequence = findVariable(elf, "next_seq", 8);
        const auto clock = findVariable(elf, "milliseconds", 8);
        if (!sequence || !clock) {
            std::fprintf(stderr, "tarvik-avr-board: %s has no next_seq or milliseconds to preset\n", path);
            return false;
        }
        board.counters = {*sequence, *clock};
    }
    connectBoard(board);
    return true;
}

bool loadBootloader(const char *path, Board &board)
{
    avr_global_logger_set(logToStderr);
    avrtest::HexImage image;
    std::string why;
    if (!avrtest::readIntelHex(path, image, why)) {
        std::fprintf(stderr, "tarvik-avr-board: %s\n", why.c_str());
        return false;
    }
    if (!avrtest::bootloaderFits(image, why)) {
        std::fprintf(stderr, "tarvik-avr-board: the bootloader %s does not fit: %s\n", path, why.c_str());
        return false;
    }
    if (!makeBoard(board))
        return false;
    // Erased flash but for the bootloader, as a new board's.
    std::memset(board.avr->flash, 0xff, board.avr->flashend + 1);
    for (const auto &[address, byte] : image.bytes)
        board.avr->flash[address] = byte;
    board.avr->codeend = board.avr->flashend;
    board.avr->reset_pc = image.bytes.begin()->first;
    board.avr->pc = board.avr->reset_pc;
    board.avr->data[kMcusr] = kPorf;
    board.bootloader = true;
    board.inBootloader = true;
    connectBoard(board);
    return true;
}

void writeCounter(Board &board, std::uint16_t address, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        board.avr->data[address + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t readCounter(const Board &board, std::uint16_t address)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | board.avr->data[address + i];
    return value;
}

// Only while the firmware sleeps: no interrupt handler is then half way
// through a counter.
void applyPreset(Board &board)
{
    if (!board.presetDue || board.avr->state != cpu_Sleeping)
        return;
    board.presetDue = false;
    const std::uint64_t next = readCounter(board, board.counters.sequence);
    writeCounter(board, board.counters.sequence, next - 1 + board.preset->sequence);
    if (!board.clockPreset) {
        board.clockPreset = true;
        writeCounter(board, board.counters.clock, readCounter(board, board.counters.clock) + board.preset->ms);
    }
}

// A write to an I/O register as the CPU makes it, through the handler of
// the module that owns it.
void ioWrite(avr_t *avr, std::uint16_t address, std::uint8_t value)
{
    const auto &io = avr->io[AVR_DATA_TO_IO(address)];
    if (io.w.c)
        io.w.c(avr, address, value, io.w.param);
    else
        avr->data[address] = value;
}

// As a bootloader leaves it after a watchdog reset: the application finds
// the watchdog on at 16 ms.
void leaveWatchdogOn(Board &board)
{
    board.avr->data[kMcusr] = kWdrf;
    ioWrite(board.avr, kWdtcsr, kWdce | kWde);
    ioWrite(board.avr, kWdtcsr, kWde);
}

// After every instruction: what simavr 1.6 leaves out or gets wrong.
void afterInstruction(Board &board)
{
    avr_t *avr = board.avr;
    // A reset of any kind (the watchdog's too) drops every cycle timer:
    // the feed of the host's bytes is armed again.
    if (board.resetSeen) {
        board.resetSeen = false;
        board.inputBlocked = false;
        board.inputTimerArmed = false;
        if (!board.toBoard.empty()) {
            board.inputTimerArmed = true;
            avr_cycle_timer_register(avr, cyclesPerByte(avr), deliverByte, &board);
        }
        if (board.bootloader)
            board.inBootloader = true;
    }
    if (board.inBootloader && avr->pc < avr->reset_pc) {
        board.inBootloader = false;
        board.bootCycle = avr->cycle;
        if (board.announced) {
            std::printf("application started: %llu ms after the opening\n",
                        static_cast<unsigned long long>((avr->cycle - board.openCycle) / kCyclesPerMs));
            std::fflush(stdout);
        }
    }
    // A watchdog whose prescaler alone changes keeps its old timeout in
    // simavr until the next wdr; on the chip the new one counts at once.
    const std::uint8_t control = avr->data[kWdtcsr];
    if (control != board.watchdogControl) {
        if ((control & kWde) != 0 && (board.watchdogControl & kWde) != 0 &&
            ((control ^ board.watchdogControl) & kWdpBits) != 0)
            avr_ioctl(avr, AVR_IOCTL_WATCHDOG_RESET, nullptr);
        board.watchdogControl = control;
    }
    if (board.preset)
        applyPreset(board);
}

// Power-on again: what a reset pulse does to the MCU.
void resetBoard(Board &board)
{
    avr_reset(board.avr);
    // simavr's reset drops its cycle timers, ours included.
    board.inputTimerArmed = false;
    board.inputBlocked = false;
    board.toBoard.clear();
    board.bootCycle = board.openCycle = board.avr->cycle;
    board.resetSeen = false;
    board.inBootloader = board.bootloader;
    // simavr's reset clears MCUSR; the pin's reset sets EXTRF, without
    // which a bootloader starts the application at once.
    board.avr->data[kMcusr] = kExtrf;
    if (board.watchdogLeftOn)
        leaveWatchdogOn(board);
}

int openMaster(std::string &slaveName)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return -1;
    const char *name = nullptr;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || !(name = ptsname(master))) {
        close(master);
        return -1;
    }
    slaveName = name;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // Raw from the start, or the far end's line discipline would echo and
    // translate until the host configures the line.
    termios settings{};
    if (tcgetattr(master, &settings) == 0) {
        cfmakeraw(&settings);
        tcsetattr(master, TCSANOW, &settings);
    }
    // A far end never opened reports no hang-up; opened and closed once, it
    // reports one until a host opens it, which is how a host is noticed.
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0)
        close(slave);
    return master;
}

bool hostPresent(int master)
{
    pollfd probe{master, POLLIN, 0};
    return poll(&probe, 1, 0) >= 0 && (probe.revents & POLLHUP) == 0;
}

// Moves bytes both ways. Returns false once the host has closed its end.
bool exchange(int master, Board &board, bool discardInput)
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            if (!discardInput)
                queueForBoard(board, buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return false; // EIO: the last program holding the far end closed it
    }
    while (!board.fromBoard.empty()) {
        const ssize_t written = write(master, board.fromBoard.data(), board.fromBoard.size());
        if (written > 0) {
            board.fromBoard.erase(0, static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        // A host that does not read: the wire does not wait for it.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            board.fromBoard.clear();
            break;
        }
        return false;
    }
    return true;
}

// What happens on the port goes to standard output after the device's
// name, one line each, for tests that must know the board has seen it.
void event(const char *what)
{
    std::printf("%s\n", what);
    std::fflush(stdout);
}

void detach(Board &board)
{
    board.attached = false;
    board.fromBoard.clear();
    board.toBoard.clear();
    event("host left");
}

int serve(int master, Board &board, bool resetOnOpen, int bootMs)
{
    auto wallBase = Clock::now();
    avr_cycle_count_t cycleBase = board.avr->cycle;
    bool holding = false; // in the bootloader after a reset
    Clock::time_point holdUntil;

    for (;;) {
        const bool present = hostPresent(master);
        if (present && !board.attached) {
            board.attached = true;
            board.fromBoard.clear();
            event("host attached");
            if (board.bootloader) {
                // The bootloader itself holds the line, simulated.
                resetBoard(board);
                wallBase = Clock::now();
                cycleBase = board.avr->cycle;
                event("reset");
            } else if (resetOnOpen) {
                resetBoard(board);
                holding = true;
                holdUntil = Clock::now() + std::chrono::milliseconds(bootMs);
                event("reset");
            }
        } else if (!present && board.attached) {
            detach(board);
        }
        if (board.attached && !exchange(master, board, holding))
            detach(board);

        if (holding) {
            if (Clock::now() >= holdUntil) {
                holding = false;
                board.bootCycle = board.avr->cycle;
                if (board.watchdogLeftOn)
                    leaveWatchdogOn(board);
                wallBase = Clock::now();
                cycleBase = board.avr->cycle;
            }
        } else {
            const avr_cycle_count_t target = board.avr->cycle + kCyclesPerMs;
            while (board.avr->cycle < target) {
                const int state = avr_run(board.avr);
                if (state == cpu_Done || state == cpu_Crashed) {
                    std::fprintf(stderr, "tarvik-avr-board: the firmware stopped (%s) at pc 0x%x\n",
                                 state == cpu_Done ? "sleeping with interrupts off" : "crashed", board.avr->pc);
                    return 1;
                }
                afterInstruction(board);
            }
            if (board.attached && !exchange(master, board, false))
                detach(board);
        }

        // Ahead of wall time: wait, waking for the host's bytes or a signal.
        const auto simulated = std::chrono::nanoseconds((board.avr->cycle - cycleBase) * 1000 / (kFrequency / 1000000));
        auto now = Clock::now();
        if (now - wallBase - simulated > kMaxLag) {
            wallBase = now - simulated;
        }
        auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(wallBase + simulated - now);
        if (holding)
            ahead = std::chrono::milliseconds(1);
        if (!board.attached)
            ahead = std::min<std::chrono::nanoseconds>(ahead, std::chrono::milliseconds(kDetachedPollMs));
        if (ahead.count() > 0) {
            pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {master, POLLIN, 0}};
            const timespec timeout{static_cast<time_t>(ahead.count() / 1000000000),
                                   static_cast<long>(ahead.count() % 1000000000)};
            ppoll(fds, board.attached ? 2 : 1, &timeout, nullptr);
        }
        pollfd signal{signalPipe[0], POLLIN, 0};
        if (poll(&signal, 1, 0) > 0)
            return 0;
    }
}

} // namespace

namespace {

constexpr char kUsage[] = "usage: tarvik-avr-board [--reset-on-open] [--boot-ms MS] [--preset-counters SEQ,MS]\n"
                          "                        [--watchdog-left-on] FIRMWARE.elf\n"
                          "       tarvik-avr-board --bootloader BOOTLOADER.hex\n";

bool parseCount(const char *text, std::uint64_t &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && text[0] != '-';
}

} // namespace

int main(int argc, char **argv)
{
    bool resetOnOpen = false;
    int bootMs = 1000;
    const char *firmware = nullptr;
    const char *bootloader = nullptr;
    Board board;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--reset-on-open") {
            resetOnOpen = true;
        } else if (option == "--boot-ms" && i + 1 < argc) {
            char *end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 0 || value > 60000) {
                std::fprintf(stderr, "tarvik-avr-board: --boot-ms wants 0 to 60000, not \"%s\"\n", argv[i]);
                return 2;
            }
            bootMs = static_cast<int>(value);
        } else if (option == "--preset-counters" && i + 1 < argc) {
            const std::string value = argv[++i];
            const std::size_t comma = value.find(',');
            Preset preset;
            if (comma == std::string::npos || !parseCount(value.substr(0, comma).c_str(), preset.sequence) ||
                !parseCount(value.substr(comma + 1).c_str(), preset.ms) || preset.sequence == 0) {
                std::fprintf(stderr, "tarvik-avr-board: --preset-counters wants SEQ,MS (SEQ from 1), not \"%s\"\n",
                             value.c_str());
                return 2;
            }
            board.preset = preset;
        } else if (option == "--watchdog-left-on") {
            board.watchdogLeftOn = true;
        } else if (option == "--bootloader" && i + 1 < argc) {
            bootloader = argv[++i];
        } else if (!firmware && option[0] != '-') {
            firmware = argv[i];
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if ((firmware == nullptr) == (bootloader == nullptr) ||
        (bootloader && (resetOnOpen || board.preset || board.watchdogLeftOn))) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("tarvik-avr-board: pipe");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (bootloader ? !loadBootloader(bootloader, board) : !loadFirmware(firmware, board))
        return 1;
    if (board.watchdogLeftOn)
        leaveWatchdogOn(board);
    std::string slaveName;
    const int master = openMaster(slaveName);
    if (master < 0) {
        std::perror("tarvik-avr-board: cannot open a pseudo-terminal");
        return 1;
    }
    // Powered up before anyone can open the port: a host never races the
    // firmware's start (whose bytes before the UART is set up are lost,
    // as on the wire) unless the port's opening resets the board.
    const avr_cycle_count_t settled = board.avr->cycle + kPowerUpMs * kCyclesPerMs;
    while (board.avr->cycle < settled) {
        const int state = avr_run(board.avr);
        if (state == cpu_Done || state == cpu_Crashed) {
            std::fprintf(stderr, "tarvik-avr-board: the firmware stopped while starting\n");
            return 1;
        }
        afterInstruction(board);
    }
    std::printf("%s\n", slaveName.c_str());
    std::fflush(stdout);
    board.announced = true;
    const int status = serve(master, board, resetOnOpen, bootMs);
    close(master);
    avr_terminate(board.avr);
    return status;
}
