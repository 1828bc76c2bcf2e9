// SPDX-License-Identifier: MIT
// The serial line at 115200 baud, 8N1, driven by interrupts: bytes come in
// and go out through ring buffers, so the main loop can sleep meanwhile.
#ifndef TARVIK_AVR_UART_H
#define TARVIK_AVR_UART_H

#include <stdbool.h>
#include <stdint.h>

void uart_init(void);
// Takes the next received byte; false when none waits. *lost is set when
// bytes were lost right before it in the stream (or, when none waits,
// after the last one taken).
bool uart_read(uint8_t *byte, bool *lost);
// Whether a received byte waits; call with interrupts off before sleeping.
bool uart_has_input(void);
// Queues a byte for sending, sleeping while the buffer is full.
void uart_write(uint8_t byte);
void uart_write_text(const char *text);
void uart_write_bytes(const char *bytes, uint8_t count);

#endif
