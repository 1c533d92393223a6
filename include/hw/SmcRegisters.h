// The system management controller's registers as the firmware reaches
// them: a memory-mapped mailbox, which a byte of the flash places at one of
// two bases, and the legacy command and data ports 0x304 and 0x300 for an
// SMC whose mailbox does not answer. lib/smc drives them; the board's SMC
// model (emu/devices/SmcDevice.h) and its flash (emu/devices/Flash.h)
// answer at the same addresses from this header.
//
//   UINT64 Base = MmioRead8(SMC_MAILBOX_SELECTOR_ADDRESS) == SMC_MAILBOX_SELECT_ALTERNATE
//                     ? SMC_MAILBOX_BASE_ALTERNATE
//                     : SMC_MAILBOX_BASE_DEFAULT;
//   MmioWrite8(Base + SMC_MAILBOX_COMMAND, SMC_COMMAND_READ);
//   if ((MmioRead8(Base + SMC_MAILBOX_STATUS) & SMC_STATUS_DONE) != 0) ...
//   if ((IoRead8(SMC_PORT_COMMAND) & SMC_PORT_BUSY) == 0) ...
#pragma once

// ---- The mailbox ---------------------------------------------------------------------

// The flash byte that places the mailbox. The SMC looks at it on every
// access, so the firmware reads it on every call instead of keeping a copy:
// 1 puts the mailbox at the alternate base, anything else at the default.
#define SMC_MAILBOX_SELECTOR_ADDRESS 0xFFFFFF90ULL
#define SMC_MAILBOX_SELECT_ALTERNATE 1
#define SMC_MAILBOX_BASE_ALTERNATE 0xFE0B0000ULL
#define SMC_MAILBOX_BASE_DEFAULT 0xFEF00000ULL

// Registers, from the mailbox's base. The data bytes hold a key's value
// (at most SMC_KEY_VALUE_MAX bytes) in both directions.
#define SMC_MAILBOX_DATA 0x00
#define SMC_MAILBOX_KEY 0x78 // four bytes, the key's first character first
#define SMC_MAILBOX_LENGTH 0x7D
#define SMC_MAILBOX_RESERVED 0x7E // written 0 before a read or a write
// The command when written; the result code when read, and reading it
// hands a finished mailbox back (its status returns to idle).
#define SMC_MAILBOX_COMMAND 0x7F
#define SMC_MAILBOX_STATUS 0x4005

// The status byte: idle, then busy while a command runs, then done until
// the result is read. A value of SMC_STATUS_STUCK or above is a hung
// mailbox that only an abort brings back; nothing at all answers where it
// reads SMC_STATUS_ABSENT.
#define SMC_STATUS_IDLE 0x00
#define SMC_STATUS_IDLE_MAX 0x0F // at most this: idle
#define SMC_STATUS_BUSY 0x10
#define SMC_STATUS_DONE 0x20
#define SMC_STATUS_STUCK 0x40
#define SMC_STATUS_ABSENT 0xFF

#define SMC_COMMAND_READ 0x10
#define SMC_COMMAND_WRITE 0x11
#define SMC_COMMAND_INFO 0x13
#define SMC_COMMAND_ABORT 0x77

// The info command's answer in the data bytes: the key's type (bytes 0-3,
// first character first), its value length and its attribute byte.
#define SMC_INFO_TYPE 0
#define SMC_INFO_LENGTH 5
#define SMC_INFO_ATTRIBUTE 6

// ---- The legacy ports ------------------------------------------------------------------

// A command byte goes to the command port, then the key's four bytes and
// a length to the data port; the answer comes back one byte at a time on
// the data port. The command port reads the status.
#define SMC_PORT_DATA 0x300
#define SMC_PORT_COMMAND 0x304
#define SMC_PORT_DATA_READY 0x01 // a byte of the answer waits on the data port
#define SMC_PORT_INPUT_FULL 0x02 // the SMC has not taken the last byte written yet
#define SMC_PORT_BUSY 0x04       // a command is under way
