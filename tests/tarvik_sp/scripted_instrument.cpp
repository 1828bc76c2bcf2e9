// SPDX-License-Identifier: MIT
// tarvik-scripted-instrument: an instrument on a pseudo-terminal that answers
// by a script, for the driver tests' cases that the simulator has no fault
// for (a late answer, a refused STOP, a stall that ends). A process of its
// own, since the tests start processes and may not start threads after
// that under ThreadSanitizer.
//
//   tarvik-scripted-instrument --log FILE [COMMAND=DELAY_MS:ANSWER]...
//
// Prints its device as the first line. *IDN? gets an identity, every other
// command "OK <command>", unless a rule says otherwise (an empty ANSWER: no
// answer at all). Rules are served in order, so a delayed answer holds back
// the answers after it, as on a slow instrument. Between RUN's OK and
// STOP's it sends a record every 20 ms, "S,<seq>,<ms>,1.5,-2", except while
// paused: SIGUSR1 pauses the records, SIGUSR2 resumes them. Each command
// received is appended to the log as a line. SIGTERM ends it.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct Rule {
    std::string command;
    int delayMs = 0;
    std::string answer;
};

volatile std::sig_atomic_t paused = 0;
volatile std::sig_atomic_t quit = 0;

extern "C" void onSignal(int number)
{
    if (number == SIGUSR1)
        paused = 1;
    else if (number == SIGUSR2)
        paused = 0;
    else
        quit = 1;
}

void send(int master, const std::string &line)
{
    const std::string bytes = line + "\r\n";
    // A full line drops the rest, as a line with nobody on it would.
    [[maybe_unused]] const ssize_t ignored = write(master, bytes.data(), bytes.size());
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<Rule> rules;
    std::FILE *log = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--log" && i + 1 < argc) {
            log = std::fopen(argv[++i], "ae");
            continue;
        }
        const std::size_t equals = argument.find('=');
        const std::size_t colon = argument.find(':', equals);
        if (equals == std::string::npos || colon == std::string::npos) {
            std::fprintf(stderr, "tarvik-scripted-instrument: bad rule \"%s\"\n", argument.c_str());
            return 2;
        }
        rules.push_back({argument.substr(0, equals), std::atoi(argument.substr(equals + 1, colon).c_str()),
                         argument.substr(colon + 1)});
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT})
        sigaction(number, &action, nullptr);

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char *name = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    if (!name) {
        std::perror("tarvik-scripted-instrument: no pseudo-terminal");
        return 1;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    termios settings{};
    if (tcgetattr(master, &settings) == 0) {
        cfmakeraw(&settings);
        tcsetattr(master, TCSANOW, &settings);
    }
    std::printf("%s\n", name);
    std::fflush(stdout);

    std::string input;
    bool running = false;
    unsigned long long seq = 1;
    auto nextRecord = std::chrono::steady_clock::now();
    while (!quit) {
        pollfd pfd{master, POLLIN, 0};
        const int ready = poll(&pfd, 1, 5);
        if (ready > 0 && (pfd.revents & POLLIN) != 0) {
            char chunk[4096];
            const ssize_t got = read(master, chunk, sizeof chunk);
            if (got > 0)
                input.append(chunk, static_cast<std::size_t>(got));
        } else if (ready > 0) {
            // No host on the line yet, or none any more: no busy loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::size_t end;
        while ((end = input.find('\n')) != std::string::npos) {
            std::string command = input.substr(0, end);
            input.erase(0, end + 1);
            if (!command.empty() && command.back() == '\r')
                command.pop_back();
            if (command.empty())
                continue;
            if (log) {
                std::fprintf(log, "%s\n", command.c_str());
                std::fflush(log);
            }
            std::string answer = command == "*IDN?" ? "TARVIK,SCRIPT,1,1.0" : "OK " + command;
            for (const Rule &rule : rules) {
                if (rule.command == command) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(rule.delayMs));
                    answer = rule.answer;
                    break;
                }
            }
            if (answer.empty())
                continue;
            send(master, answer);
            if (answer == "OK RUN") {
                running = true;
                seq = 1;
            } else if (answer == "OK STOP") {
                running = false;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (running && now >= nextRecord) {
            nextRecord = now + std::chrono::milliseconds(20);
            if (!paused) {
                send(master, "S," + std::to_string(seq) + ',' + std::to_string(seq * 20) + ",1.5,-2");
                ++seq;
            }
        }
    }
    close(master);
    if (log)
        std::fclose(log);
    return 0;
}
