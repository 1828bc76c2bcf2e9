// SPDX-License-Identifier: MIT
// Line assembly as the protocol has it: LF ends a line, a CR right before
// it belongs to the line end, any other CR is a non-printable byte; empty
// lines are ignored.
#include "firmware/avr/command.h"

#include <string.h>

// Above the range any more digits cannot bring it back.
#define AVERAGE_SATURATED 10000u

static char echo[TARVIK_ECHO_MAX];
static uint16_t length; // bytes of the line so far, up to TARVIK_MAX_LINE + 1
static bool bad;
static bool pending_cr;

// The AVG argument, read byte by byte from the fifth byte on.
static bool argument_bad;
static bool negative;
static uint8_t digits;
static uint16_t value;

static void reset_line(void)
{
    length = 0;
    bad = false;
    argument_bad = false;
    negative = false;
    digits = 0;
    value = 0;
}

static bool is_average_line(void)
{
    return length >= 4 && memcmp(echo, "AVG ", 4) == 0;
}

static void take_argument_byte(uint8_t byte)
{
    if (length == 5 && (byte == '+' || byte == '-')) {
        negative = byte == '-';
        return;
    }
    if (byte < '0' || byte > '9') {
        argument_bad = true;
        return;
    }
    ++digits;
    // Saturated before the product could leave 16 bits.
    if (value > AVERAGE_SATURATED / 10)
        value = AVERAGE_SATURATED;
    else
        value = (uint16_t)(value * 10 + (byte - '0'));
}

static void take_byte(uint8_t byte)
{
    if (length <= TARVIK_MAX_LINE)
        ++length;
    if (length > TARVIK_MAX_LINE || byte < 0x20 || byte > 0x7e) {
        bad = true;
        return;
    }
    if (length <= TARVIK_ECHO_MAX)
        echo[length - 1] = (char)byte;
    if (length > 4 && is_average_line())
        take_argument_byte(byte);
}

static bool line_is(const char *text)
{
    const size_t size = strlen(text);
    return length == size && memcmp(echo, text, size) == 0;
}

static void finish_line(command *out)
{
    out->echo = echo;
    out->echo_length = (uint8_t)(length < TARVIK_ECHO_MAX ? length : TARVIK_ECHO_MAX);
    if (bad) {
        out->kind = COMMAND_BAD_LINE;
    } else if (line_is("*IDN?")) {
        out->kind = COMMAND_IDENTIFY;
    } else if (line_is("RUN")) {
        out->kind = COMMAND_RUN;
    } else if (line_is("STOP")) {
        out->kind = COMMAND_STOP;
    } else if (is_average_line()) {
        out->kind = COMMAND_AVERAGE;
        out->average = value;
        if (argument_bad || digits == 0)
            out->average_check = AVERAGE_SYNTAX;
        else if (negative || value < TARVIK_MIN_AVERAGE || value > TARVIK_MAX_AVERAGE)
            out->average_check = AVERAGE_RANGE;
        else
            out->average_check = AVERAGE_ACCEPTED;
    } else {
        out->kind = COMMAND_UNKNOWN;
    }
}

bool command_feed(uint8_t byte, command *out)
{
    if (pending_cr) {
        pending_cr = false;
        if (byte != '\n') {
            // A CR that does not end the line.
            take_byte('\r');
        }
    }
    if (byte == '\n') {
        const bool empty = length == 0 && !bad;
        if (!empty)
            finish_line(out);
        // The echo stays readable: only its length is reset.
        reset_line();
        return !empty;
    }
    if (byte == '\r') {
        pending_cr = true;
        return false;
    }
    take_byte(byte);
    return false;
}

void command_mark_lost(void)
{
    bad = true;
}
