// The panic message of a firmware module: the text the exception handler
// shows (and keeps in the diagnostics record) for the breakpoint or fault
// that follows. A module that gives up sets it through the debug services'
// gate and then stops at a breakpoint:
//
//   SetPanicMessage(DEBUG_PANIC_KIND_DRIVER, "read timed out for %d", Request);
//   __asm__ volatile("int3" ::: "memory");
//
// The format is the firmware's print formatting (lib/support/Print.h); the
// kinds are the DEBUG_PANIC_KIND_* values of DebugService.h.
#pragma once
#include "DebugService.h"

// Formats the message of the next panic, of the given kind, through the
// set-panic-message service; returns what the service returns (0).
UINT64 EFIAPI SetPanicMessage(UINT32 Kind, const CHAR8 *Format, ...);
