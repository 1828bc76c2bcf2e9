// SPDX-License-Identifier: MIT
// Interrupt-driven serial line: the receive interrupt fills one ring, the
// data-register-empty interrupt drains the other. Received bytes that are
// lost (the ring full, a framing error, an overrun) are marked where they
// would have been in the stream, so that exactly the line they belonged
// to is found bad.
#include "firmware/avr/uart.h"

#include "firmware/avr/config.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <util/atomic.h>

// Both sizes are powers of two, so indices wrap with a mask. A record is
// about 70 bytes; the receive side only has to outlast one record's
// formatting.
#define RX_SIZE 128
#define TX_SIZE 256

static volatile uint8_t rx_buffer[RX_SIZE];
static volatile uint8_t rx_head; // written by the interrupt
static volatile uint8_t rx_tail;
// Bit i: bytes were lost just before the byte that is (or will be) at
// rx_buffer[i]; the one at rx_head marks a loss after the last byte kept.
static volatile uint8_t rx_lost[RX_SIZE / 8];

static volatile uint8_t tx_buffer[TX_SIZE];
static volatile uint8_t tx_head;
static volatile uint8_t tx_tail; // written by the interrupt

// At 16 MHz, U2X with UBRR 16 is 2.1 % off 115200 baud, the closest
// the divider gets.
#define UBRR_VALUE ((F_CPU + 4 * TARVIK_BAUD) / (8 * TARVIK_BAUD) - 1)

void uart_init(void)
{
    // U2X first: the divider's meaning depends on it.
    UCSR0A = _BV(U2X0);
    UBRR0H = (uint8_t)(UBRR_VALUE >> 8);
    UBRR0L = (uint8_t)UBRR_VALUE;
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0) | _BV(RXCIE0);
}

ISR(USART_RX_vect)
{
    const bool broken = (UCSR0A & (_BV(FE0) | _BV(DOR0))) != 0;
    const uint8_t byte = UDR0;
    const uint8_t next = (uint8_t)((rx_head + 1) & (RX_SIZE - 1));
    if (broken || next == rx_tail) {
        rx_lost[rx_head / 8] |= (uint8_t)(1u << (rx_head % 8));
        return;
    }
    rx_buffer[rx_head] = byte;
    rx_head = next;
}

ISR(USART_UDRE_vect)
{
    if (tx_tail == tx_head) {
        UCSR0B &= (uint8_t)~_BV(UDRIE0);
        return;
    }
    UDR0 = tx_buffer[tx_tail];
    tx_tail = (uint8_t)((tx_tail + 1) & (TX_SIZE - 1));
}

static bool lost_before(uint8_t index)
{
    return (rx_lost[index / 8] & (uint8_t)(1u << (index % 8))) != 0;
}

bool uart_has_input(void)
{
    return rx_head != rx_tail || lost_before(rx_tail);
}

bool uart_read(uint8_t *byte, bool *lost)
{
    bool got = false;
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE)
    {
        *lost = lost_before(rx_tail);
        rx_lost[rx_tail / 8] &= (uint8_t) ~(1u << (rx_tail % 8));
        if (rx_head != rx_tail) {
            *byte = rx_buffer[rx_tail];
            rx_tail = (uint8_t)((rx_tail + 1) & (RX_SIZE - 1));
            got = true;
        }
    }
    return got;
}

void uart_write(uint8_t byte)
{
    const uint8_t next = (uint8_t)((tx_head + 1) & (TX_SIZE - 1));
    for (;;) {
        cli();
        if (next != tx_tail)
            break;
        // Full: the next byte sent wakes us.
        sleep_enable();
        sei();
        sleep_cpu();
        sleep_disable();
    }
    tx_buffer[tx_head] = byte;
    tx_head = next;
    UCSR0B |= _BV(UDRIE0);
    sei();
}

void uart_write_text(const char *text)
{
    while (*text)
        uart_write((uint8_t)*text++);
}

void uart_write_bytes(const char *bytes, uint8_t count)
{
    while (count--)
        uart_write((uint8_t)*bytes++);
}
