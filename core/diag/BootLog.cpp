// The diagnostics record, the boot-log ring and the small formatter that
// writes into it. This is what exception-time code prints with: no boot
// services, no allocation, one character at a time.
#include "core/diag/DebugStub.h"

#include "lib/hal/Hal.h"

namespace {

// The record itself; everything reaches it through gDiagRecord.
DIAG_RECORD mCoreDiagRecord;

// COM1 (16550): transmit holding register and line status register.
constexpr UINT16 kCom1Thr = 0x3F8;
constexpr UINT16 kCom1Lsr = 0x3FD;
constexpr UINT8 kLsrThre = 0x20;

// The formatter builds each number field in a buffer of this size, the
// terminating zero included.
constexpr UINT32 kFieldSize = 32;
constexpr UINT32 kMaxWidth = kFieldSize - 1;

void Com1Put(UINT8 Character) {
  while ((IoRead8(kCom1Lsr) & kLsrThre) == 0) {
  }
  IoWrite8(kCom1Thr, Character);
}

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
    Com1Put((UINT8)Character);
    if (Character == '\n')
      Com1Put('\r');
  }
}

UINTN DiagFormat(const CHAR8 *Format, VA_LIST *ArgList) {
  if (Format == nullptr)
    return 0;
  UINTN Written = 0;
  auto Put = [&Written](CHAR8 Character) {
    BootLogPutChar(Character);
    ++Written;
  };

  const CHAR8 *P = Format;
  while (*P != '\0') {
    if (*P != '%') {
      Put(*P++);
      continue;
    }
    ++P;
    CHAR8 Pad = ' ';
    if (*P == '0') {
      Pad = '0';
      ++P;
    }
    UINT32 Width = 0;
    while (*P >= '0' && *P <= '9') {
      // Capped as it is read: a long run of digits can neither overflow
      // nor ask for more than the field holds.
      Width = Width * 10 + (UINT32)(*P++ - '0');
      if (Width > kMaxWidth)
        Width = kMaxWidth;
    }
    BOOLEAN Long = FALSE;
    if (*P == 'l') {
      Long = TRUE;
      ++P;
      if (*P == 'l')
        ++P;
    }
    CHAR8 Conversion = *P;
    if (Conversion == '\0')
      break;
    ++P;

    switch (Conversion) {
    case 'u':
    case 'x': {
      if (ArgList == nullptr)
        break;
      UINT64 Value = VA_ARG(*ArgList, UINT64);
      if (!Long)
        Value &= 0xFFFFFFFFULL;
      UINT32 Base = Conversion == 'x' ? 16 : 10;
      CHAR8 Field[kFieldSize];
      UINT32 Start = kMaxWidth;
      Field[Start] = '\0';
      do {
        Field[--Start] = "0123456789abcdef"[Value % Base];
        Value /= Base;
      } while (Value != 0);
      // Right-aligned in the width; a longer number is printed in full.
      while (kMaxWidth - Start < Width)
        Field[--Start] = Pad;
      for (UINT32 I = Start; I < kMaxWidth; ++I)
        Put(Field[I]);
      break;
    }
    case 'c': {
      if (ArgList == nullptr)
        break;
      CHAR8 Character = (CHAR8)VA_ARG(*ArgList, UINT64);
      if (Character != '\0')
        Put(Character);
      break;
    }
    case 's': {
      if (ArgList == nullptr)
        break;
      const CHAR8 *Text = (const CHAR8 *)(UINTN)VA_ARG(*ArgList, UINT64);
      if (Text == nullptr)
        break;
      while (*Text != '\0')
        Put(*Text++);
      break;
    }
    case '%':
      Put('%');
      break;
    default:
      // Unknown: prints nothing and takes no argument.
      break;
    }
  }
  return Written;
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
