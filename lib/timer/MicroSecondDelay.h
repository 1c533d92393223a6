// The driver modules' busy-wait delay on the TSC, timed with the module's
// own cached rate (gTscFrequency, lib/timer/TscTimer.h). Each module that
// links it has its own copy of the rate: set at entry by
// SetUpTscFrequencyTable, or measured by the first delay when the entry has
// not set it.
//
//   MicroSecondDelay(10);            // one step of a status poll
//
// The wait neither raises the TPL nor touches interrupts, so it may be
// called at any TPL; it has no upper bound of its own.
#pragma once
#include "uefi/UefiBaseType.h"

// Waits at least MicroSeconds microseconds and returns MicroSeconds.
UINTN MicroSecondDelay(UINTN MicroSeconds);
