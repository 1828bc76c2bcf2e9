// SPDX-License-Identifier: MIT
// Single conversions chained by the ADC interrupt: each one's result is
// added to its input's sum and the next input's conversion is started, so
// the inputs are read interleaved, A0 A1 ... A5 A0 A1 ..., and each value's
// samples are spread over the block.
#include "firmware/avr/sampler.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <util/atomic.h>

// AVcc (the board's 5 V) as the reference.
#define ADMUX_BASE _BV(REFS0)

static volatile uint32_t sums[TARVIK_CHANNELS];
static volatile uint8_t channel;
static volatile uint16_t rounds_left;
static volatile bool done = true;
// A conversion of the dropped block is still under way: its result is not
// this block's.
static volatile bool skip_one;

void sampler_init(void)
{
    // No digital input buffers on the analogue pins.
    DIDR0 = (uint8_t)((1u << TARVIK_CHANNELS) - 1);
    ADMUX = ADMUX_BASE;
    // Prescaler 128: a 125 kHz conversion clock, within the 50 to 200 kHz
    // that gives the full 10 bits.
    ADCSRA = _BV(ADEN) | _BV(ADIE) | _BV(ADPS2) | _BV(ADPS1) | _BV(ADPS0);
}

void sampler_start(uint16_t average)
{
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE)
    {
        for (uint8_t i = 0; i < TARVIK_CHANNELS; ++i)
            sums[i] = 0;
        channel = 0;
        rounds_left = average;
        done = false;
        if ((ADCSRA & _BV(ADSC)) != 0) {
            skip_one = true;
        } else {
            skip_one = false;
            ADMUX = ADMUX_BASE;
            ADCSRA |= _BV(ADSC);
        }
    }
}

ISR(ADC_vect)
{
    if (done)
        return;
    if (skip_one) {
        skip_one = false;
        ADMUX = ADMUX_BASE;
        ADCSRA |= _BV(ADSC);
        return;
    }
    sums[channel] += ADC;
    if (++channel == TARVIK_CHANNELS) {
        channel = 0;
        if (--rounds_left == 0) {
            done = true;
            return;
        }
    }
    ADMUX = (uint8_t)(ADMUX_BASE | channel);
    ADCSRA |= _BV(ADSC);
}

bool sampler_done(void)
{
    return done;
}

void sampler_sums(uint32_t out[TARVIK_CHANNELS])
{
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE)
    {
        for (uint8_t i = 0; i < TARVIK_CHANNELS; ++i)
            out[i] = sums[i];
    }
}

void sampler_stop(void)
{
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE)
    {
        done = true;
    }
}
