// The diagnostics record, the boot-log ring and the small formatter that
// writes into it (the boot log's dialect of lib/support's formatter). This is what exception-time
// code prints with: no boot services, no allocation, one character at a time.
#include "core/diag/DebugLinkTransport.h"
#include "core/diag/DebugStub.h"

#include "lib/support/Print.h"

namespace {

// The record itself; everything reaches it through gDiagRecord.
DIAG_RECORD mCoreDiagRecord;

} // namespace

DIAG_RECORD *const gDiagRecord = &mCoreDiagRecord;

// Zero at load. The ring and its indices are what the debug-region table
// names for host debuggers.
PANIC_REGION gPanicRegion;

void BootLogPutChar(CHAR8 Character) {
  DIAG_RECORD *Record = gDiagRecord;
  BOOLEAN Region = Record->PanicRegionPointer != 0;
  UINT8 *Ring = Region ? gPanicRegion.Ring : Record->EarlyRing;
  UINT32 Size = Region ? PANIC_REGION_RING_SIZE : DIAG_EARLY_RING_SIZE;

  // The indices may come from another phase's record: taken modulo the
  // ring's size, a damaged index can never place a character outside it.
  UINT32 Write = Record->BootLogWriteIndex % Size;
  UINT32 Read = Record->BootLogReadIndex % Size;
  Ring[Write] = (UINT8)Character;
  Write = (Write + 1) % Size;
  // One place stays empty: a full ring drops its oldest character.
  if (Write == Read)
    Read = (Read + 1) % Size;
  Record->BootLogWriteIndex = Write;
  Record->BootLogReadIndex = Read;
  if (Region) {
    gPanicRegion.WriteIndex = Write;
    gPanicRegion.ReadIndex = Read;
  }

  if (Record->SerialAttached == 1) {
    SerialPutByte((UINT8)Character);
    if (Character == '\n')
      SerialPutByte('\r');
  }
}

namespace {

BOOLEAN PutBootLog(void *Context, CHAR8 Character) {
  (void)Context;
  BootLogPutChar(Character);
  return TRUE;
}

} // namespace

UINTN DiagFormat(const CHAR8 *Format, VA_LIST *ArgList) {
  return FormatAsciiTo(PrintDialectBootLog, PutBootLog, nullptr, Format, ArgList);
}

void DiagPrintRule(void) {
  for (UINT32 I = 0; I < 70; ++I)
    BootLogPutChar('=');
  BootLogPutChar('\n');
}

UINTN EFIAPI DiagPrint(const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  UINTN Written = DiagFormat(Format, &Args);
  VA_END(Args);
  return Written;
}
