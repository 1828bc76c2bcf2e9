// SPDX-License-Identifier: MIT
// The instrument's millisecond clock, counted from power-up or reset by
// timer 0, whose interrupt also keeps the record schedule.
#ifndef TARVIK_AVR_CLOCK_H
#define TARVIK_AVR_CLOCK_H

void clock_init(void);

#endif
