// SPDX-License-Identifier: MIT
// Timer 0 in CTC mode interrupts once a millisecond. The count is 64 bits
// wide, as the protocol allows, so it never wraps in practice.
#include "firmware/avr/clock.h"

#include "firmware/avr/config.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <util/atomic.h>

static volatile uint64_t milliseconds;
static volatile uint8_t until_record = TARVIK_RECORD_MS;
static volatile bool record_due;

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
        record_due = true;
    }
}

uint64_t clock_ms(void)
{
    uint64_t now;
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE)
    {
        now = milliseconds;
    }
    return now;
}

bool clock_record_due(void)
{
    return record_due;
}

bool clock_take_record_tick(void)
{
    bool due;
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE)
    {
        due = record_due;
        record_due = false;
    }
    return due;
}
