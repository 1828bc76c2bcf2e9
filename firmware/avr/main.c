// SPDX-License-Identifier: MIT
// The instrument: answers the host's commands and, while running, sends
// one record of the six analogue inputs every 10 ms. Between interrupts
// the CPU sleeps.
#include "firmware/avr/clock.h"
#include "firmware/avr/command.h"
#include "firmware/avr/config.h"
#include "firmware/avr/decimal.h"
#include "firmware/avr/record.h"
#include "firmware/avr/sampler.h"
#include "firmware/avr/uart.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <avr/wdt.h>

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

static void send_record(const record *made)
{
    // "S," seq "," ms, then ",x.xxxx" per input, CR LF.
    char text[2 + 20 + 1 + 20 + TARVIK_CHANNELS * 7 + 2];
    char *end = text;
    *end++ = 'S';
    *end++ = ',';
    end = decimal_u64(end, made->seq);
    *end++ = ',';
    end = decimal_u64(end, made->ms);
    for (uint8_t i = 0; i < TARVIK_CHANNELS; ++i) {
        *end++ = ',';
        end = decimal_volts(end, made->sums[i], made->average);
    }
    *end++ = '\r';
    *end++ = '\n';
    uart_write_bytes(text, (uint8_t)(end - text));
}

static void send_waiting_record(void)
{
    record made;
    if (record_take(&made))
        send_record(&made);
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
            // The record made with the old averaging goes before the OK:
            // every record sent after it has the new one.
            send_waiting_record();
            record_set_average(line->average);
            answer("OK", line, 0);
        }
        break;
    case COMMAND_RUN:
        record_run();
        answer("OK", line, 0);
        break;
    case COMMAND_STOP:
        // The records already made are on their way before the OK.
        send_waiting_record();
        record_stop();
        answer("OK", line, 0);
        break;
    case COMMAND_UNKNOWN:
        answer("ERR", line, "unknown command");
        break;
    }
}

int main(void)
{
    // A bootloader may have started the application with the watchdog on
    // (after a watchdog reset it stays on, at 16 ms, until WDRF is
    // cleared): left so, it would reset the board in a loop.
    MCUSR = 0;
    wdt_disable();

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
            // Between lines too: a flood of commands does not hold the
            // records back.
            send_waiting_record();
        }
        if (lost)
            command_mark_lost();
        send_waiting_record();

        cli();
        if (!uart_has_input() && !record_waiting()) {
            sleep_enable();
            sei();
            sleep_cpu();
            sleep_disable();
        }
        sei();
    }
}
