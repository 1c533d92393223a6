// Inside lib/smc: how long the waits on the mailbox and the legacy ports
// last, the read's result encoding, and the steps the three key functions
// are built from (open to the library's tests). The registers themselves
// are in hw/SmcRegisters.h.
#pragma once
#include "hw/SmcRegisters.h"
#include "lib/smc/Smc.h"

// Each mailbox wait looks at the status this many times, one
// SmcStall100us apart.
#define SMC_MAILBOX_TRIES 1000

// Results of SmcMailboxReadKey: 0, a time-out, a length outside 1-120, or
// SMC_READ_REFUSED with the SMC's own result code in the low byte.
#define SMC_READ_TIMEOUT 0x80000000000000B7ULL
#define SMC_READ_BAD_LENGTH 0x80000000000000CEULL
#define SMC_READ_REFUSED 0x8000000000000000ULL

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
