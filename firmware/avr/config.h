// SPDX-License-Identifier: MIT
// What this firmware makes of the board: its identity, how many inputs it
// reads, how often it sends a record and which averaging it accepts.
// docs/firmware.md explains the choices.
#ifndef TARVIK_AVR_CONFIG_H
#define TARVIK_AVR_CONFIG_H

#ifndef F_CPU
#define F_CPU 16000000UL
#endif

#define TARVIK_BAUD 115200UL

// The identity line's fields after "TARVIK"; the build passes the serial
// number and the firmware version.
#define TARVIK_MODEL "SP-328P"
#ifndef TARVIK_SERIAL
#define TARVIK_SERIAL "00001"
#endif
#ifndef TARVIK_FIRMWARE
#define TARVIK_FIRMWARE "1.0"
#endif

// The analogue inputs A0 to A5, one value each per record.
#define TARVIK_CHANNELS 6
// One record every this many milliseconds: 100 records per second.
#define TARVIK_RECORD_MS 10
// Every conversion of a record's averaging must fit in its 10 ms: six
// inputs times 10 conversions of about 0.11 ms each take 6.7 ms.
#define TARVIK_MIN_AVERAGE 1
#define TARVIK_MAX_AVERAGE 10

// The longest line the host may send, as the protocol has it, and the part
// of a line that is kept to be echoed in its answer.
#define TARVIK_MAX_LINE 1024
#define TARVIK_ECHO_MAX 64

#endif
