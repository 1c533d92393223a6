// The core's diagnostics, as the rest of the core uses them: start-up (the
// first work of DxeMain, before anything that can fault), the boot log and
// its formatter, and the processor primitives.
//
//   DiagnosticsStartup(HobList);          // DxeMain, STARTUP_STEP_DIAGNOSTICS
//   DiagPrint("loaded %s at 0x%016llx\n", Name, Base);
//
// Anything else in the core reaches the diagnostics through the debug
// services (include/DebugService.h), which also work from exception
// handlers and after ExitBootServices.
#pragma once
#include "DiagRecord.h"
#include "hw/FlashLayout.h"
#include "lib/hal/HalMachine.h"
#include "uefi/UefiBaseType.h"

// Clears and stamps the diagnostics record, builds and loads the interrupt
// descriptor table, adopts the earlier phase's record named by the
// DiagRecordHob, moves the early boot log into the PanicRegion, builds
// FirmwareIdText and the DebugRegionTable, arms the breakpoints (service
// 12) and, when asked to or when no record was handed over, breaks into
// the debugger.
void DiagnosticsStartup(void *HobStart);

// The diagnostics record (one static record in the core's data).
extern DIAG_RECORD *const gDiagRecord;

// ---- Boot log ----------------------------------------------------------------

// Appends one character to the live boot-log ring (the PanicRegion once
// start-up has switched to it, the record's early ring before); a full ring
// drops its oldest character. While a terminal is attached on COM1
// (SerialAttached) the character is echoed there, a line feed followed by a
// carriage return.
void BootLogPutChar(CHAR8 Character);

// The diagnostics formatter: lib/support's formatter in the boot log's
// dialect (PrintDialectBootLog, lib/support/Print.h: %u %x %c, %s a CHAR8
// string, a width of at most 31, "l" for 64 bits), writing into the boot
// log. Returns the number of characters written. ArgList is the address of
// the caller's VA_LIST; it is advanced past the arguments used. A NULL
// ArgList makes every conversion that needs an argument print nothing.
UINTN DiagFormat(const CHAR8 *Format, VA_LIST *ArgList);
UINTN EFIAPI DiagPrint(const CHAR8 *Format, ...);

// ---- ROM information ----------------------------------------------------------

// The flash address of the value that follows the next "UUID:" label at or
// after Text (blanks skipped), or 0. The text lives in flash and is read
// through lib/hal; searches stop at ROM_INFO_TEXT_END.
UINT64 FindRomUuid(UINT64 Text);

// ---- Processor primitives ---------------------------------------------------------

// Sets CR4.DE, so that debug registers can watch I/O ports.
void EnableDebugExtensions(void);
void LoadIdt(const IA32_DESCRIPTOR *Descriptor);
