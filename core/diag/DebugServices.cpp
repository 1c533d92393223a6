// The debug services of software interrupt 0x21, run by DispatchException
// with the caller's saved context current.
#include "core/diag/Breakpoints.h"
#include "core/diag/DebugStub.h"
#include "lib/hal/Hal.h"
#include "lib/smc/Smc.h"
#include "lib/support/Memory.h"
#include "lib/support/Print.h"
#include "lib/support/String.h"

namespace {

// The framework formatter's buffer of services 1, 3 and 18.
constexpr UINTN kFormatBufferSize = 300;
constexpr UINTN kPanicMessageSize = sizeof(((DIAG_RECORD *)nullptr)->PanicMessage);
// An assertion text longer than the message keeps its tail: "ASSERT " and
// the last 92 characters, the terminating zero filling the 100th byte.
constexpr CHAR8 kAssertPrefix[] = "ASSERT ";
constexpr UINTN kAssertTail = kPanicMessageSize - 1 - (sizeof(kAssertPrefix) - 1);
static_assert(kAssertTail == 92);

// A DebugLink frame: a 42-byte link header and an 8-byte request header;
// the request code is byte 42, and bits 5 and 6 set mark other traffic.
constexpr UINT64 kDebugPacketMinimum = 50;
constexpr UINTN kDebugPacketCodeOffset = 42;
constexpr UINT8 kDebugPacketOtherTraffic = 0x60;

// The assertion's text is formatted once, and the same text goes into the
// boot log and into the panic message.
UINT64 ServiceAssert(const CHAR8 *File, UINTN Line, const CHAR8 *Expression) {
  DIAG_RECORD *Record = gDiagRecord;
  CHAR8 Text[kFormatBufferSize];
  UINTN Length = AsciiSPrint(Text, sizeof Text, "ASSERT %a:%d : %a", File, Line, Expression);
  BootLogPutChar('\n');
  for (UINTN I = 0; I < Length; ++I)
    BootLogPutChar(Text[I]);
  BootLogPutChar('\n');
  Record->PanicKind = DEBUG_PANIC_KIND_ASSERT;
  if (Length < kPanicMessageSize) {
    CopyMem(Record->PanicMessage, Text, Length + 1);
  } else {
    CopyMem(Record->PanicMessage, kAssertPrefix, sizeof(kAssertPrefix) - 1);
    CopyMem(Record->PanicMessage + sizeof(kAssertPrefix) - 1, Text + Length - kAssertTail,
            kAssertTail);
  }
  Record->PanicMessage[kPanicMessageSize - 1] = '\0';
  return 0;
}

// Services 3 and 18: the firmware dialect (%a, %d, %g, ...) into a
// buffer, then the buffer into the boot log.
UINT64 PrintFormatted(const CHAR8 *Format, VA_LIST *ArgList) {
  CHAR8 Text[kFormatBufferSize];
  UINTN Length = FormatAscii(PrintDialectFirmware, Text, sizeof Text, Format, ArgList);
  for (UINTN I = 0; I < Length; ++I)
    BootLogPutChar(Text[I]);
  return Length;
}

void PrintAsciiColumn(const UINT8 *Row, UINT32 Count) {
  BootLogPutChar('|');
  for (UINT32 I = 0; I < 16; ++I) {
    if (I >= Count)
      BootLogPutChar(' ');
    else
      BootLogPutChar(Row[I] >= 0x20 && Row[I] <= 0x7E ? (CHAR8)Row[I] : '.');
  }
  BootLogPutChar('|');
}

UINT64 ServiceHexDump(UINT64 Address, UINT32 Length) {
  const volatile UINT8 *Bytes = (const volatile UINT8 *)(UINTN)Address;
  for (UINT32 I = 0; I < Length; ++I) {
    if (I % 16 == 0) {
      if (I != 0)
        BootLogPutChar('\n');
      DiagPrint("0x%08lx: ", Address + I);
    }
    DiagPrint("%02x ", (UINT32)Bytes[I]);
    if (I % 16 == 15)
      PrintAsciiColumn((const UINT8 *)(UINTN)(Address + I - 15), 16);
  }
  UINT32 Rest = Length % 16;
  if (Rest != 0) {
    for (UINT32 I = Rest; I < 16; ++I)
      DiagPrint("   ");
    PrintAsciiColumn((const UINT8 *)(UINTN)(Address + Length - Rest), Rest);
  }
  BootLogPutChar('\n');
  return 0;
}

UINT64 ServiceDisarmBreakpoints(void) {
  DIAG_RECORD *Record = gDiagRecord;
  DEBUG_STUB_STATE *State = &gDebugStubState;
  DIAG_BREAKPOINT_SLOT *Slots = Record->HardwareBreakpointSlots;
  HARDWARE_BREAKPOINT_SLOT &PostCode = Slots[DEBUG_STUB_POST_CODE_SLOT].Slot;

  Record->StubFlags &= ~(UINT32)DIAG_STUB_POST_CODE_TRACE;
  if (PostCode.Armed && State->CurrentContext != nullptr)
    State->CurrentContext->Dr7 &= ~Dr7EnableBits(DEBUG_STUB_POST_CODE_SLOT);
  PostCode.Address = 0;
  PostCode.Armed = 0;
  PostCode.Used = 0;
  PostCode.Type = DIAG_BREAKPOINT_TYPE_FREE;
  for (UINT32 Slot = 0; Slot < DEBUG_STUB_FIRST_SOFTWARE_SLOT; ++Slot) {
    if (Slots[Slot].Slot.Used) {
      Slots[Slot].Slot.Armed = 0;
      DisarmBreakpoint(State, Slot);
    }
  }
  for (UINT32 Slot = DEBUG_STUB_FIRST_SOFTWARE_SLOT; Slot < DEBUG_STUB_SLOT_COUNT; ++Slot)
    DisarmBreakpoint(State, Slot);
  return 1;
}

UINT64 ServiceArmBreakpoints(void) {
  DIAG_RECORD *Record = gDiagRecord;
  DEBUG_STUB_STATE *State = &gDebugStubState;
  DIAG_BREAKPOINT_SLOT *Slots = Record->HardwareBreakpointSlots;
  HARDWARE_BREAKPOINT_SLOT &PostCode = Slots[DEBUG_STUB_POST_CODE_SLOT].Slot;

  Record->StubFlags |= DIAG_STUB_POST_CODE_TRACE;
  PostCode.Address = DEBUG_STUB_POST_CODE_PORT;
  PostCode.Armed = 1;
  PostCode.Used = 1;
  PostCode.Type = DIAG_BREAKPOINT_TYPE_IO;
  PostCode.LengthCode = DIAG_BREAKPOINT_LENGTH_1;
  EFI_SYSTEM_CONTEXT_X64 *Context = State->CurrentContext;
  if (Context != nullptr) {
    Context->Dr3 = DEBUG_STUB_POST_CODE_PORT;
    Context->Dr7 =
        Dr7WithSlotField(Context->Dr7, DEBUG_STUB_POST_CODE_SLOT, DR7_TYPE_IO, DR7_LENGTH_1) |
        Dr7EnableBits(DEBUG_STUB_POST_CODE_SLOT);
  }
  // Slots brought along by the earlier phase's record are programmed again
  // here. One the debug registers cannot hold (a type or length they have
  // no code for, an address above 32 bits that a debug register would take
  // cut) is refused as a request would refuse it: disabled in DR7 and
  // freed, so that the debugger can remove it and use the slot again.
  for (UINT32 Slot = 0; Slot < DEBUG_STUB_FIRST_SOFTWARE_SLOT; ++Slot) {
    HARDWARE_BREAKPOINT_SLOT &S = Slots[Slot].Slot;
    if (!S.Used)
      continue;
    if (S.Address > DEBUG_BREAKPOINT_ADDRESS_MAX ||
        !ProgramBreakpoint(State, Slot, (UINT32)S.Address, S.Type, S.LengthCode)) {
      DisarmBreakpoint(State, Slot);
      S.Address = 0;
      S.Armed = 0;
      S.Used = 0;
      S.Type = DIAG_BREAKPOINT_TYPE_FREE;
      continue;
    }
    S.Armed = 1;
    ArmBreakpoint(State, Slot);
  }
  return 1;
}

UINT64 ServiceTestFeatureFlags(UINT32 Mask) {
  // The flash is read on every call: the record's DevelopmentRom byte may
  // have come from another phase.
  if (MmioRead64(DEVELOPMENT_ROM_MARKER_ADDRESS) != DEVELOPMENT_ROM_MARKER)
    return 0;
  return (gDiagRecord->DebugFeatureFlags & Mask) == Mask ? 1 : 0;
}

UINT64 ServiceIsDebugPacket(UINT64 Frame, UINT64 Length) {
  if (Frame == 0 || Length < kDebugPacketMinimum)
    return 0;
  UINT8 Code = *(const volatile UINT8 *)(UINTN)(Frame + kDebugPacketCodeOffset);
  return (Code & kDebugPacketOtherTraffic) == 0 ? 1 : 0;
}

UINT64 ServiceSetPanicMessage(UINT32 Kind, const CHAR8 *Format, VA_LIST *ArgList) {
  DIAG_RECORD *Record = gDiagRecord;
  Record->PanicKind = Kind;
  FormatAscii(PrintDialectFirmware, Record->PanicMessage, kPanicMessageSize, Format, ArgList);
  return 0;
}

} // namespace

extern "C" UINT64 DebugService(UINT64 Code, UINT64 Argument1, UINT64 Argument2, UINT64 Argument3) {
  DIAG_RECORD *Record = gDiagRecord;
  // Services that format take the address of the caller's argument list;
  // without a format or a list there is nothing to print.
  const CHAR8 *Format1 = (const CHAR8 *)(UINTN)Argument1;
  const CHAR8 *Format2 = (const CHAR8 *)(UINTN)Argument2;
  VA_LIST *List2 = (VA_LIST *)(UINTN)Argument2;
  VA_LIST *List3 = (VA_LIST *)(UINTN)Argument3;

  switch ((UINT16)Code) {
  case DebugServiceAssert:
    return ServiceAssert(Format1, Argument2, (const CHAR8 *)(UINTN)Argument3);
  case DebugServicePrint:
    // The one service that reads the boot log's dialect (DiagFormat: %s
    // narrow); every other formatting service reads the firmware's.
    if (Format1 == nullptr || List2 == nullptr)
      return 0;
    return DiagFormat(Format1, List2);
  case DebugServicePrintFormatted:
    if (Format2 == nullptr || List3 == nullptr)
      return 0;
    return PrintFormatted(Format2, List3);
  case DebugServiceBacktrace:
    BootLogPutChar('\n');
    DiagPrintRule();
    PrintBacktrace(&gDebugStubState);
    DiagPrintRule();
    return 0;
  case DebugServiceHexDump:
    return ServiceHexDump(Argument1, (UINT32)Argument2);
  case DebugServiceStall:
    PmTimerStall((UINT32)Argument1);
    return 0;
  case DebugServiceAttachDebugger:
    return AttachDebugger((UINT8 *)(UINTN)Argument1, (UINT32)Argument2);
  case DebugServiceDisarmBreakpoints:
    return ServiceDisarmBreakpoints();
  case DebugServiceArmBreakpoints:
    return ServiceArmBreakpoints();
  case DebugServiceGetMemOptions:
    if (Argument1 != 0)
      *(UINT8 *)(UINTN)Argument1 = (UINT8)Record->MemOptions;
    if (Argument2 != 0)
      *(UINT8 *)(UINTN)Argument2 = (UINT8)(Record->MemOptions >> 8);
    return 0;
  case DebugServiceTestFeatureFlags:
    return ServiceTestFeatureFlags((UINT32)Argument1);
  case DebugServiceGetDumpSuppress:
    return Record->DumpSuppress;
  case DebugServiceIsDebugPacket:
    return ServiceIsDebugPacket(Argument1, Argument2);
  case DebugServiceGetPrintMask:
    if (Argument1 != 0)
      *(UINT64 *)(UINTN)Argument1 = Record->DebugPrintMask;
    return 0;
  case DebugServiceDebugPrint:
    if ((Argument1 & Record->DebugPrintMask) == 0 || Format2 == nullptr || List3 == nullptr)
      return 0;
    return PrintFormatted(Format2, List3);
  case DebugServiceSetPanicMessage:
    if (Format2 == nullptr || List3 == nullptr)
      return 0;
    return ServiceSetPanicMessage((UINT32)Argument1, Format2, List3);
  default:
    // 0, 4-6 and anything above 19: nothing.
    return 0;
  }
}
