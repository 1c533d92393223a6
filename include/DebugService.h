// The debug services of software interrupt 0x21: the call gate through
// which any code of the boot phase, in the core or in a driver image, prints
// into the boot log, dumps memory, records assertion and panic messages and
// controls breakpoints, without a protocol and without boot services.
//
// Registers are the interface: RCX holds the service code in bits 0-15
// (bits 16-63 are ignored), RDX, R8 and R9 the three arguments; the result
// comes back in RAX and every other register is left as it was.
// DebugServiceCall is the stub that does this with the UEFI calling
// convention (lib/debugsvc, linked into the core and into driver images).
//
// A service that takes a format and an argument list takes the address of
// the caller's VA_LIST (the UEFI x64 form, one 8-byte slot per argument);
// the formatter reads the arguments through it. Modules print through
// DebugPrint (lib/debugsvc/DebugPrint.h), which does this for service 3.
//
// Codes outside 1-19 do nothing and return 0.
#pragma once
#include "uefi/UefiBaseType.h"

// The vector of the debug-service gate.
#define DEBUG_SERVICE_VECTOR 0x21

typedef enum {
  DebugServiceAssert = 1,             // file (CHAR8 *), line, expression (CHAR8 *) -> 0
  DebugServicePrint = 2,              // format, &VA_LIST -> characters written
  DebugServicePrintFormatted = 3,     // level (not tested), format, &VA_LIST -> characters
  DebugServiceBacktrace = 7,          // -> 0
  DebugServiceHexDump = 8,            // address, length (low 32 bits) -> 0
  DebugServiceStall = 9,              // microseconds (low 32 bits) -> 0
  DebugServiceAttachDebugger = 10,    // UINT8 *result, flags (low 32 bits) -> 1 attached, 0 not
  DebugServiceDisarmBreakpoints = 11, // -> 1
  DebugServiceArmBreakpoints = 12,    // -> 1
  DebugServiceGetMemOptions = 13,     // UINT8 * or NULL, UINT8 * or NULL -> 0
  DebugServiceTestFeatureFlags = 14,  // mask (low 32 bits) -> 1 or 0
  DebugServiceGetDumpSuppress = 15,   // -> the DumpSuppress byte
  DebugServiceIsDebugPacket = 16,     // frame address, frame length -> 1 or 0
  DebugServiceGetPrintMask = 17,      // UINT64 * -> 0
  DebugServiceDebugPrint = 18,        // level, format, &VA_LIST -> characters, or 0 when filtered
  DebugServiceSetPanicMessage = 19,   // panic kind (low 32 bits), format, &VA_LIST -> 0
} DebugServiceCode;

// PanicKind values of the diagnostics record.
#define DEBUG_PANIC_KIND_EXCEPTION 0
#define DEBUG_PANIC_KIND_DRIVER 1
#define DEBUG_PANIC_KIND_ASSERT 2
#define DEBUG_PANIC_KIND_NO_HANDOVER 3

extern "C" {
// Executes software interrupt 0x21 with Code in RCX and the arguments in RDX,
// R8 and R9; returns RAX. Argument4 and Argument5 are passed as 0 and read by
// no service. The stub keeps a frame (RBP), so a backtrace taken by the
// service runs from the stub into its callers.
UINT64 EFIAPI DebugServiceCall(UINT64 Code, UINT64 Argument1, UINT64 Argument2, UINT64 Argument3,
                               UINT64 Argument4, UINT64 Argument5);
}
