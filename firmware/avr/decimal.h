// SPDX-License-Identifier: MIT
// Numbers as decimal text, from integers only: no floating point, no printf.
#ifndef TARVIK_AVR_DECIMAL_H
#define TARVIK_AVR_DECIMAL_H

#include <stdint.h>

// Each writes at out and returns the end of what it wrote (no NUL).
char *decimal_u64(char *out, uint64_t value);
// The mean of count 10-bit readings of a 5 V reference, in volts with four
// decimals: "0.0000" to "4.9951".
char *decimal_volts(char *out, uint32_t sum, uint16_t count);

#endif
