// COM1, a 16550A UART at I/O port 0x3F8, and its registers (datasheet
// names) as the debug stub and the console drive them: eight byte-wide
// registers from the base, two of them the divisor latch while LCR.DLAB is
// set. The core's DebugLink transport, the console stand-in and the
// board's model of the UART (emu/devices/Uart16550.h) read them from here.
//
//   while ((IoRead8(COM1_BASE + UART_LSR) & UART_LSR_THRE) == 0) {
//   }
//   IoWrite8(COM1_BASE + UART_RBR_THR, Byte);
#pragma once

#define COM1_BASE 0x3F8

// ---- Registers (offsets from the base) -------------------------------------------------

#define UART_RBR_THR 0 // receive buffer when read, transmit holding when written
#define UART_IER 1
#define UART_IIR_FCR 2 // interrupt identification when read, FIFO control when written
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_MSR 6
#define UART_SCR 7 // scratch: keeps a byte and does nothing else
// While LCR.DLAB is set the first two offsets reach the baud-rate divisor
// instead (115200 / divisor baud).
#define UART_DLL 0
#define UART_DLM 1

// ---- Bits --------------------------------------------------------------------------------

#define UART_LCR_WORD_LENGTH_8 0x03 // 8 data bits (no parity and one stop bit with the rest 0)
#define UART_LCR_DLAB 0x80

// The reset bits empty a FIFO only while the FIFOs are enabled (bit 0 of
// the same write).
#define UART_FCR_FIFO_ENABLE 0x01
#define UART_FCR_RX_RESET 0x02
#define UART_FCR_TX_RESET 0x04

#define UART_MCR_DTR 0x01
#define UART_MCR_RTS 0x02
#define UART_MCR_OUT1 0x04
#define UART_MCR_OUT2 0x08
#define UART_MCR_LOOP 0x10 // the transmitter feeds the receiver; the line is left alone

#define UART_LSR_DR 0x01   // data ready: a received byte waits in RBR
#define UART_LSR_OE 0x02   // overrun: a byte arrived with no room; clears when LSR is read
#define UART_LSR_THRE 0x20 // transmit holding register empty: the next byte may be written
#define UART_LSR_TEMT 0x40 // transmitter empty: the last byte has left the line
