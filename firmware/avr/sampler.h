// SPDX-License-Identifier: MIT
// The analogue inputs: one block of conversions per record, each input
// converted "average" times in turn, summed by the ADC interrupt.
#ifndef TARVIK_AVR_SAMPLER_H
#define TARVIK_AVR_SAMPLER_H

#include "firmware/avr/config.h"

#include <stdbool.h>
#include <stdint.h>

void sampler_init(void);
// Begins a new block, dropping any block under way.
void sampler_start(uint16_t average);
// Whether the block begun last has all its conversions.
bool sampler_done(void);
// The sums of the finished block, one per input; each is the sum of
// "average" 10-bit readings.
void sampler_sums(uint32_t sums[TARVIK_CHANNELS]);
void sampler_stop(void);

#endif
