// SPDX-License-Identifier: MIT
// The host's lines, assembled a byte at a time, and what each one asks.
// Only a line's first TARVIK_ECHO_MAX bytes are kept, for the answer's
// echo; an AVG argument is read as it arrives, however long the line.
#ifndef TARVIK_AVR_COMMAND_H
#define TARVIK_AVR_COMMAND_H

#include "firmware/avr/config.h"

#include <stdbool.h>
#include <stdint.h>

typedef enum {
    COMMAND_BAD_LINE, // a non-printable byte, over-long, or bytes lost
    COMMAND_IDENTIFY,
    COMMAND_AVERAGE,
    COMMAND_RUN,
    COMMAND_STOP,
    COMMAND_UNKNOWN,
} command_kind;

typedef enum {
    AVERAGE_ACCEPTED,
    AVERAGE_SYNTAX, // not a decimal integer
    AVERAGE_RANGE,  // outside TARVIK_MIN_AVERAGE to TARVIK_MAX_AVERAGE
} average_verdict;

typedef struct {
    command_kind kind;
    average_verdict average_check;
    uint16_t average;
    // The line as received, cut to TARVIK_ECHO_MAX bytes; valid until the
    // next byte is fed.
    const char *echo;
    uint8_t echo_length;
} command;

// Feeds one received byte; true when it ended a line that is not empty,
// with that line's command in *out.
bool command_feed(uint8_t byte, command *out);
// Received bytes were lost: the line under way is bad.
void command_mark_lost(void);

#endif
