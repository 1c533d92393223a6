// Inside lib/smc: the mailbox's and the legacy ports' registers, and the
// steps the three key functions are built from (open to the library's
// tests).
#pragma once
#include "lib/smc/Smc.h"

// The flash byte that places the mailbox, read on every call: 1 puts it at
// the alternate base.
#define SMC_MAILBOX_SELECTOR_ADDRESS 0xFFFFFF90ULL
#define SMC_MAILBOX_SELECT_ALTERNATE 1
#define SMC_MAILBOX_BASE_ALTERNATE 0xFE0B0000ULL
#define SMC_MAILBOX_BASE_DEFAULT 0xFEF00000ULL

// Mailbox registers, from its base.
#define SMC_MAILBOX_DATA 0x00
#define SMC_MAILBOX_KEY 0x78 // four bytes, the key's first character first
#define SMC_MAILBOX_LENGTH 0x7D
#define SMC_MAILBOX_RESERVED 0x7E // written 0 before a read or a write
#define SMC_MAILBOX_COMMAND 0x7F  // the command when written, the result code when read
#define SMC_MAILBOX_STATUS 0x4005

#define SMC_STATUS_ABSENT 0xFF   // nothing answers there
#define SMC_STATUS_IDLE_MAX 0x0F // at most this: idle
#define SMC_STATUS_DONE 0x20     // the command has completed
#define SMC_STATUS_STUCK 0x40    // this and above: hung, needs an abort

#define SMC_COMMAND_READ 0x10
#define SMC_COMMAND_WRITE 0x11
#define SMC_COMMAND_INFO 0x13
#define SMC_COMMAND_ABORT 0x77

// Info reply in the data bytes: the type (bytes 0-3, first character
// first), the value length and the attribute.
#define SMC_INFO_TYPE 0
#define SMC_INFO_LENGTH 5
#define SMC_INFO_ATTRIBUTE 6

// Each mailbox wait looks at the status this many times, one
// SmcStall100us apart.
#define SMC_MAILBOX_TRIES 1000

// Results of SmcMailboxReadKey: 0, a time-out, a length outside 1-120, or
// SMC_READ_REFUSED with the SMC's own result code in the low byte.
#define SMC_READ_TIMEOUT 0x80000000000000B7ULL
#define SMC_READ_BAD_LENGTH 0x80000000000000CEULL
#define SMC_READ_REFUSED 0x8000000000000000ULL

// Legacy interface: command (write) and status (read), and data.
#define SMC_PORT_COMMAND 0x304
#define SMC_PORT_DATA 0x300
#define SMC_PORT_DATA_READY 0x01
#define SMC_PORT_INPUT_FULL 0x02
#define SMC_PORT_BUSY 0x04
// Each legacy wait polls the status this many times, 100 microseconds
// (359 PM-timer ticks) apart.
#define SMC_PORT_POLLS 1000
#define SMC_PORT_POLL_US 100

UINT64 SmcMailboxBase(void);
EFI_STATUS SmcMailboxWaitIdle(UINT64 Base);
EFI_STATUS SmcMailboxWaitDone(UINT64 Base);
EFI_STATUS SmcMailboxPrepare(UINT64 Base);
// Length: in, the room in Buffer; out, the key's own length.
UINT64 SmcMailboxReadKey(UINT64 Base, SmcKey Key, UINT8 *Length, void *Buffer);
BOOLEAN SmcMailboxPresent(UINT64 Base);

BOOLEAN SmcPortWait(UINT8 Mask, UINT8 Value);
BOOLEAN SmcPortCommand(UINT8 Command);
BOOLEAN SmcPortWriteKey(SmcKey Key);
BOOLEAN SmcPortReadByte(UINT8 *Byte);
