// SPDX-License-Identifier: MIT
// The instrument: answers the host's commands and, while running, sends
// one record of the six analogue inputs every 10 ms. Between interrupts
// the CPU sleeps.
#include "firmware/avr/clock.h"
#include "firmware/avr/command.h"
#include "firmware/avr/config.h"
#include "firmware/avr/decimal.h"
#include "firmware/avr/sampler.h"
#include "firmware/avr/uart.h"

#include <avr/interrupt.h>
#include <avr/sleep.h>

static bool running;
static uint64_t next_seq;
static uint16_t average = TARVIK_MIN_AVERAGE;

static void send_identity(void)
{
    uart_write_text("TARVIK," TARVIK_MODEL "," TARVIK_SERIAL "," TARVIK_FIRMWARE "\r\n");
}

// "OK <line>", "ERR <line> <reason>": the echo tells the host which of its
// commands this answers.
static void answer(const char *verdict, const command *line, const char *reason)
{
    uart_write_text(verdict);
    uart_write(' ');
    uart_write_bytes(line->echo, line->echo_length);
    if (reason) {
        uart_write(' ');
        uart_write_text(reason);
    }
    uart_write_text("\r\n");
}

static void handle(const command *line)
{
    switch (line->kind) {
    case COMMAND_BAD_LINE:
        // Nothing of it is echoed: it may hold anything.
        uart_write_text("ERR bad line\r\n");
        break;
    case COMMAND_IDENTIFY:
        send_identity();
        break;
    case COMMAND_AVERAGE:
        if (line->average_check == AVERAGE_SYNTAX) {
            answer("ERR", line, "syntax");
        } else if (line->average_check == AVERAGE_RANGE) {
            answer("ERR", line, "range");
        } else {
            average = line->average;
            // Every record sent after the OK has the new averaging.
            if (running)
                sampler_start(average);
            answer("OK", line, 0);
        }
        break;
    case COMMAND_RUN:
        running = true;
        next_seq = 1;
        sampler_start(average);
        answer("OK", line, 0);
        break;
    case COMMAND_STOP:
        running = false;
        sampler_stop();
        answer("OK", line, 0);
        break;
    case COMMAND_UNKNOWN:
        answer("ERR", line, "unknown command");
        break;
    }
}

static void send_record(void)
{
    uint32_t sums[TARVIK_CHANNELS];
    sampler_sums(sums);
    // "S," seq "," ms, then ",x.xxxx" per input, CR LF.
    char text[2 + 20 + 1 + 20 + TARVIK_CHANNELS * 7 + 2];
    char *end = text;
    *end++ = 'S';
    *end++ = ',';
    end = decimal_u64(end, next_seq++);
    *end++ = ',';
    end = decimal_u64(end, clock_ms());
    for (uint8_t i = 0; i < TARVIK_CHANNELS; ++i) {
        *end++ = ',';
        end = decimal_volts(end, sums[i], average);
    }
    *end++ = '\r';
    *end++ = '\n';
    uart_write_bytes(text, (uint8_t)(end - text));
}

static void on_record_tick(void)
{
    // A block still short of its conversions waits for the next tick; with
    // the accepted averaging that only happens right after a new block was
    // begun by RUN or AVG.
    if (!running || !sampler_done())
        return;
    send_record();
    sampler_start(average);
}

int main(void)
{
    clock_init();
    uart_init();
    sampler_init();
    set_sleep_mode(SLEEP_MODE_IDLE);
    sei();

    // Unasked, so that a host that opened the port (and so reset the
    // board) learns when the firmware is listening.
    send_identity();

    for (;;) {
        uint8_t byte;
        bool lost;
        command line;
        while (uart_read(&byte, &lost)) {
            if (lost)
                command_mark_lost();
            if (command_feed(byte, &line))
                handle(&line);
        }
        if (lost)
            command_mark_lost();
        if (clock_take_record_tick())
            on_record_tick();

        cli();
        if (!uart_has_input() && !clock_record_due()) {
            sleep_enable();
            sei();
            sleep_cpu();
            sleep_disable();
        }
        sei();
    }
}
