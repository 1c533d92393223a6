// lib/smc: SMC key access and the busy waits it is timed with, for code
// that may use no boot services (the exception handler, the debug services).
//
//   PmTimerStall(100);   // 100 microseconds on the ACPI PM timer
#pragma once
#include "PmTimer.h"
#include "uefi/UefiBaseType.h"

// Busy-waits Microseconds on the ACPI PM timer (n x 358 / 100 + 1 ticks),
// counting the timer's wraps through zero.
void PmTimerStall(UINT32 Microseconds);
