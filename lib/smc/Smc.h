// lib/smc: SMC key access and the busy waits it is timed with, for code
// that may use no boot services (the exception handler, the debug
// services, a driver before any protocol exists).
//
// The SMC is reached through its memory-mapped mailbox when that answers,
// else through the legacy command and data ports; the caller never sees
// which. Every call polls, with bounded waits, and returns TRUE on success.
//
//   UINT8 Console[2];
//   if (SmcReadKey(SMC_KEY_STDK, sizeof Console, Console) && Console[0] != 0) ...
//   UINT8 One = 1;
//   SmcWriteKey(SMC_KEY_LGPB, 1, &One);
//   PmTimerStall(100);   // 100 microseconds on the ACPI PM timer
//
// Each module that links the library supplies SmcStall100us, the
// 100-microsecond wait between mailbox polls (the core's is timed with the
// TSC, lib/smc/SmcStallTsc.cpp).
#pragma once
#include "SmcKey.h"
#include "uefi/UefiBaseType.h"

// Reads Key's value into Buffer, at most Size bytes (a longer value is cut
// to Size). FALSE when the SMC does not answer or refuses the key.
BOOLEAN SmcReadKey(SmcKey Key, UINT8 Size, void *Buffer);
// Writes Size bytes (1-120) of Data to Key.
BOOLEAN SmcWriteKey(SmcKey Key, UINT8 Size, const void *Data);
// The key's value length, type (four characters, the first in the most
// significant byte) and attribute byte.
BOOLEAN SmcGetKeyInfo(SmcKey Key, UINT8 *Length, UINT32 *Type, UINT8 *Attribute);

// Busy-waits Microseconds on the ACPI PM timer (n x 358 / 100 + 1 ticks),
// counting the timer's wraps through zero.
void PmTimerStall(UINT32 Microseconds);

// The 100-microsecond wait between mailbox polls; supplied by each build.
void SmcStall100us(void);
