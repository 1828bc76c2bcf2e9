// SPDX-License-Identifier: MIT
// tarvik-avr-board: the ATmega328P firmware on a simulated board. simavr
// runs the firmware at 16 MHz paced to wall time, its serial line is
// bridged to a pseudo-terminal and its analogue inputs are fed the test
// waveforms. Prints the device to open as its first line, then a line for
// each host that opens it ("host attached", with "reset" when that resets
// the board) or leaves ("host left"), and serves it until SIGINT or SIGTERM.
//
//   tarvik-avr-board [--reset-on-open] [--boot-ms MS] FIRMWARE.elf
//
// --reset-on-open does what the common boards' USB serial bridge does: the
// host opening the port resets the MCU, and a bootloader holds the line
// for --boot-ms (default 1000) before the firmware starts; what the host
// sends meanwhile is lost. The opening is seen as the master end's hang-up
// clearing; a port closed and opened again within about a millisecond
// (faster than one program can end and another start) can go unnoticed.
#include "tests/avr/waveform.h"

#include <avr_adc.h>
#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_elf.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFrequency = 16000000;
constexpr avr_cycle_count_t kCyclesPerMs = kFrequency / 1000;
// One byte on the wire at 115200 baud, 8N1: ten bits.
constexpr avr_cycle_count_t kCyclesPerByte = kFrequency * 10 / 115200;
// Behind wall time by more than this (a loaded machine), the simulation
// picks up from now rather than racing to catch up.
constexpr auto kMaxLag = std::chrono::milliseconds(200);
// While no program has the device open, the master end reports a hang-up
// at once on every poll; look again this often instead.
constexpr int kDetachedPollMs = 20;
// Simulated before the device is announced.
constexpr avr_cycle_count_t kPowerUpMs = 50;

int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(signalPipe[1], &byte, 1);
    errno = saved;
}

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
}

extern "C" void onUartXon(avr_irq_t *, std::uint32_t, void *param)
{
    static_cast<Board *>(param)->inputBlocked = false;
}

extern "C" void onUartXoff(avr_irq_t *, std::uint32_t, void *param)
{
    static_cast<Board *>(param)->inputBlocked = true;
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
    return when + kCyclesPerByte;
}

void queueForBoard(Board &board, const char *bytes, std::size_t size)
{
    board.toBoard.insert(board.toBoard.end(), bytes, bytes + size);
    if (!board.inputTimerArmed && !board.toBoard.empty()) {
        board.inputTimerArmed = true;
        avr_cycle_timer_register(board.avr, kCyclesPerByte, deliverByte, &board);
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
    const int input = event.mux.src;
    const int mv = avrtest::inputMillivolts(input, boardMs(*board), board->conversions[input]++);
    avr_raise_irq(board->adcInputs[input], static_cast<std::uint32_t>(mv));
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

bool loadBoard(const char *path, Board &board)
{
    avr_global_logger_set(logToStderr);
    elf_firmware_t firmware{};
    if (elf_read_firmware(path, &firmware) != 0) {
        std::fprintf(stderr, "tarvik-avr-board: cannot read the firmware %s\n", path);
        return false;
    }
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
    avr_load_firmware(board.avr, &firmware);
    board.avr->frequency = kFrequency;

    std::uint32_t flags = 0;
    avr_ioctl(board.avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    // Not simavr's line printing on our standard output.
    flags &= ~static_cast<std::uint32_t>(AVR_UART_FLAG_STDIO);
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
    return true;
}

// Power-on again: what a reset pulse does to the MCU.
void resetBoard(Board &board)
{
    avr_reset(board.avr);
    // simavr's reset drops its cycle timers, ours included.
    board.inputTimerArmed = false;
    board.inputBlocked = false;
    board.toBoard.clear();
    board.bootCycle = board.avr->cycle;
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
            if (resetOnOpen) {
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

int main(int argc, char **argv)
{
    bool resetOnOpen = false;
    int bootMs = 1000;
    const char *firmware = nullptr;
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
        } else if (!firmware && option[0] != '-') {
            firmware = argv[i];
        } else {
            std::fprintf(stderr, "usage: tarvik-avr-board [--reset-on-open] [--boot-ms MS] FIRMWARE.elf\n");
            return 2;
        }
    }
    if (!firmware) {
        std::fprintf(stderr, "usage: tarvik-avr-board [--reset-on-open] [--boot-ms MS] FIRMWARE.elf\n");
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

    Board board;
    if (!loadBoard(firmware, board))
        return 1;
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
    }
    std::printf("%s\n", slaveName.c_str());
    std::fflush(stdout);
    const int status = serve(master, board, resetOnOpen, bootMs);
    close(master);
    avr_terminate(board.avr);
    return status;
}
