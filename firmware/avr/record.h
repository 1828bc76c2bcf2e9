// SPDX-License-Identifier: MIT
// The record schedule: on every 10 ms tick of the clock the block of
// conversions begun on the tick before is taken as a record and the next
// block is begun, both inside the clock's interrupt, so sampling keeps the
// tick whatever the main loop is doing. The main loop formats and sends
// the records; one it has not taken by the next tick is dropped, and its
// sequence number with it, so the host sees the gap.
#ifndef TARVIK_AVR_RECORD_H
#define TARVIK_AVR_RECORD_H

#include "firmware/avr/config.h"

#include <stdbool.h>
#include <stdint.h>

typedef struct {
    uint64_t seq;
    uint64_t ms; // the tick that ended its block
    uint16_t average;
    uint32_t sums[TARVIK_CHANNELS];
} record;

// A fresh run: sequence numbers from 1, the first block begun on the next
// tick and sent on the one after.
void record_run(void);
// The averaging of the blocks begun from the next tick on. When it changes
// during a run the block under way is dropped, without using up a sequence
// number, so the next record comes a period late.
void record_set_average(uint16_t average);
void record_stop(void);
// Takes the record made on the latest tick; false when there is none.
bool record_take(record *out);
// Whether a record waits; call with interrupts off before sleeping.
bool record_waiting(void);
// From the clock's interrupt, at every tick, with the clock's new reading.
void record_tick(uint64_t ms);

#endif
