// SPDX-License-Identifier: MIT
// The schedule's state is shared by the clock's interrupt, which makes the
// records, and the main loop, which takes them.
#include "firmware/avr/record.h"

#include "firmware/avr/sampler.h"

#include <util/atomic.h>

static volatile bool running;
static volatile uint64_t next_seq;
static volatile uint16_t average = TARVIK_MIN_AVERAGE;
// Whether the block under way was begun on a tick with the current
// averaging, and so is a record's on the next tick.
static volatile bool block_begun;
static volatile bool ready;
static record made;

void record_run(void)
{
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE)
    {
        sampler_stop();
        running = true;
        next_seq = 1;
        block_begun = false;
        ready = false;
    }
}

void record_set_average(uint16_t new_average)
{
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE)
    {
        // The same again changes nothing: a host that repeats it does
        // not hold the records back.
        if (running && new_average != average) {
            sampler_stop();
            block_begun = false;
        }
        average = new_average;
    }
}

void record_stop(void)
{
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE)
    {
        sampler_stop();
        running = false;
        block_begun = false;
        ready = false;
    }
}

bool record_take(record *out)
{
    bool got = false;
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE)
    {
        if (ready) {
            *out = made;
            ready = false;
            got = true;
        }
    }
    return got;
}

bool record_waiting(void)
{
    return ready;
}

void record_tick(uint64_t ms)
{
    if (!running)
        return;
    if (block_begun) {
        // A period whose record cannot be made, because its block is
        // short of conversions, is lost like a dropped one.
        const uint64_t seq = next_seq;
        next_seq = seq + 1;
        if (sampler_done()) {
            made.seq = seq;
            made.ms = ms;
            made.average = average;
            sampler_sums(made.sums);
            ready = true;
        }
    }
    sampler_start(average);
    block_begun = true;
}
