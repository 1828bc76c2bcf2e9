// SPDX-License-Identifier: MIT
// Timer 0 in CTC mode interrupts once a millisecond. The count is 64 bits
// wide, as the protocol allows, so it never wraps in practice. Every
// TARVIK_RECORD_MS the record schedule gets its tick from here, so that a
// record's conversions begin on the tick however busy the main loop is.
#include "firmware/avr/clock.h"

#include "firmware/avr/config.h"
#include "firmware/avr/record.h"

#include <avr/interrupt.h>
#include <avr/io.h>

static uint64_t milliseconds;
static uint8_t until_record = TARVIK_RECORD_MS;

void clock_init(void)
{
    // 16 MHz / 64 / 250 = 1 kHz.
    TCCR0A = _BV(WGM01);
    TCCR0B = _BV(CS01) | _BV(CS00);
    // After the mode is complete: simavr takes a compare value written in
    // timer mode 0 for one it does not support.
    OCR0A = (uint8_t)(F_CPU / 64 / 1000 - 1);
    TIMSK0 = _BV(OCIE0A);
}

ISR(TIMER0_COMPA_vect)
{
    ++milliseconds;
    if (--until_record == 0) {
        until_record = TARVIK_RECORD_MS;
        record_tick(milliseconds);
    }
}
