// SPDX-License-Identifier: MIT
// Decimal text from integers. The 64-bit division is done a byte at a time
// by hand: the compiler's 64-bit division routine is large and slow.
#include "firmware/avr/decimal.h"

// value /= 10 on its bytes, most significant first; returns the remainder.
static uint8_t divide_by_ten(uint64_t *value)
{
    union {
        uint64_t whole;
        uint8_t bytes[8]; // little-endian
    } number = {.whole = *value};
    uint16_t remainder = 0;
    for (int8_t i = 7; i >= 0; --i) {
        const uint16_t part = (uint16_t)(remainder << 8) | number.bytes[i];
        number.bytes[i] = (uint8_t)(part / 10);
        remainder = part % 10;
    }
    *value = number.whole;
    return (uint8_t)remainder;
}

char *decimal_u64(char *out, uint64_t value)
{
    char digits[20];
    uint8_t count = 0;
    do
        digits[count++] = (char)('0' + divide_by_ten(&value));
    while (value != 0);
    while (count)
        *out++ = digits[--count];
    return out;
}

char *decimal_volts(char *out, uint32_t sum, uint16_t count)
{
    // volts = sum / count * 5 / 1024; in units of 0.1 mV that is
    // sum * 50000 / 1024 / count = sum * 3125 / (64 * count), rounded.
    // sum is at most 1023 * 10, far inside 32 bits even times 3125.
    const uint32_t divisor = (uint32_t)count * 64;
    uint32_t tenth_mv = (sum * 3125 + divisor / 2) / divisor;
    const uint8_t whole = (uint8_t)(tenth_mv / 10000);
    tenth_mv %= 10000;
    *out++ = (char)('0' + whole);
    *out++ = '.';
    for (uint16_t place = 1000; place != 0; place /= 10) {
        *out++ = (char)('0' + tenth_mv / place);
        tenth_mv %= place;
    }
    return out;
}
