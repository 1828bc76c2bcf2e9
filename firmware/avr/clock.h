// SPDX-License-Identifier: MIT
// The instrument's millisecond clock, counted from power-up or reset by
// timer 0, and the tick that paces the records.
#ifndef TARVIK_AVR_CLOCK_H
#define TARVIK_AVR_CLOCK_H

#include <stdbool.h>
#include <stdint.h>

void clock_init(void);
uint64_t clock_ms(void);
// Whether a record period has passed since the last call that returned true.
// Call with interrupts off before sleeping to see whether one is due.
bool clock_record_due(void);
bool clock_take_record_tick(void);

#endif
