// Diagnostics start-up, the first work of DxeMain: the diagnostics record,
// the interrupt descriptor table, adoption of the earlier phase's record,
// the switch of the boot log to the PanicRegion, the firmware identity, the
// debug-region table, the breakpoints and the optional break into the
// debugger. Runs once, in this order, before anything that can fault.
#include "core/diag/DebugStub.h"
#include "lib/hal/Hal.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"

namespace {

const EFI_GUID kDiagRecordHobGuid = DIAG_RECORD_HOB_GUID;
// The record's address: a UINT32 at this offset of the HOB.
constexpr UINTN kDiagHobAddressOffset = 0x18;
constexpr CHAR8 kFirmwareIdPrefix[] = "EFI UUID=";
constexpr UINTN kFirmwareIdValueMax = 36;
constexpr UINT64 kReadWindowLow = 0x4000;

// A constant block for host debuggers (entry DEBUG_REGION_ID_CORE_CONSTANTS).
struct CoreConstants {
  UINT32 A;
  UINT32 B;
  UINT64 C;
};
const CoreConstants kCoreConstants = {11, 0x80, 0xFFF80000};

const void *mMemoryMapHead = nullptr;

// Breaks into the debugger: a breakpoint instruction, handled like any.
void Breakpoint(void) {
  __asm__ volatile("int3" ::: "memory");
}

void BuildFirmwareIdText(DIAG_RECORD *Record) {
  CHAR8 *Text = Record->FirmwareIdText;
  ZeroMem(Text, sizeof Record->FirmwareIdText);
  CopyMem(Text, kFirmwareIdPrefix, sizeof kFirmwareIdPrefix);
  if (MmioRead64(ROM_INFO_BLOCK_ADDRESS) != ROM_INFO_SIGNATURE_0 ||
      MmioRead64(ROM_INFO_BLOCK_ADDRESS + 8) != ROM_INFO_SIGNATURE_1)
    return;
  // The identity is the value of the second "UUID:" label of the text.
  UINT64 First = FindRomUuid(ROM_INFO_TEXT_ADDRESS);
  if (First == 0)
    return;
  UINT64 Second = FindRomUuid(First);
  if (Second == 0)
    return;
  CHAR8 *Value = Text + sizeof kFirmwareIdPrefix - 1;
  for (UINTN I = 0; I < kFirmwareIdValueMax; ++I) {
    CHAR8 Character = (CHAR8)MmioRead8(Second + I);
    if (Character == '\0')
      break;
    Value[I] = Character;
  }
  Value[kFirmwareIdValueMax] = '\0';
}

void FillDebugRegionTable(DIAG_RECORD *Record) {
  DEBUG_REGION_TABLE Table = {};
  Table.Tag = DEBUG_REGION_TABLE_TAG;
  Table.Count = 3;
  Table.Entries[0] = {DEBUG_REGION_ID_PANIC_RING, PANIC_REGION_RING_SIZE + 4,
                      (UINT64)(UINTN)gPanicRegion.Ring};
  Table.Entries[1] = {DEBUG_REGION_ID_CORE_CONSTANTS, sizeof kCoreConstants,
                      (UINT64)(UINTN)&kCoreConstants};
  Table.Entries[2] = {DEBUG_REGION_ID_MEMORY_MAP, 8, (UINT64)(UINTN)mMemoryMapHead};
  CopyMem(Record->DebugRegionTable, &Table, sizeof Table);
  gDebugStubState.RegionTable = (DEBUG_REGION_TABLE *)(void *)Record->DebugRegionTable;
}

// The early ring's characters, oldest first, go to the start of the
// PanicRegion ring; from then on the record's indices are the region's.
void MoveEarlyLog(DIAG_RECORD *Record) {
  // The indices come from the earlier phase: reduced to the ring before
  // any character is read or stored.
  UINT32 Read = Record->BootLogReadIndex % DIAG_EARLY_RING_SIZE;
  UINT32 End = Record->BootLogWriteIndex % DIAG_EARLY_RING_SIZE;
  UINT32 Write = gPanicRegion.WriteIndex % PANIC_REGION_RING_SIZE;
  for (UINT32 I = Read; I != End; I = (I + 1) % DIAG_EARLY_RING_SIZE) {
    gPanicRegion.Ring[Write] = Record->EarlyRing[I];
    Write = (Write + 1) % PANIC_REGION_RING_SIZE;
  }
  gPanicRegion.WriteIndex = Write;
  gPanicRegion.ReadIndex = 0;
  Record->BootLogWriteIndex = Write;
  Record->BootLogReadIndex = 0;
}

} // namespace

UINT64 FindRomUuid(UINT64 Text) {
  static const CHAR8 kLabel[] = "UUID:";
  constexpr UINTN kLabelLength = sizeof kLabel - 1;
  if (Text == 0)
    return 0;
  // The first "UUID:" of the zero-terminated text; a match must start
  // before the end of the searchable text.
  UINT64 Match = 0;
  for (UINT64 P = Text; P < ROM_INFO_TEXT_END && MmioRead8(P) != 0; ++P) {
    UINTN N = 0;
    while (N < kLabelLength && MmioRead8(P + N) == (UINT8)kLabel[N])
      ++N;
    if (N == kLabelLength) {
      Match = P;
      break;
    }
  }
  if (Match == 0)
    return 0;
  for (UINT64 P = Match + kLabelLength; P < ROM_INFO_TEXT_END; ++P) {
    if (MmioRead8(P) != ' ')
      return P;
  }
  return 0;
}

void DiagSetMemoryMapHead(const void *Head) {
  mMemoryMapHead = Head;
  DEBUG_REGION_TABLE *Table = gDebugStubState.RegionTable;
  if (Table != nullptr) {
    UINT64 Address = (UINT64)(UINTN)Head;
    CopyMem(&Table->Entries[2].Address, &Address, sizeof Address);
  }
}

void DiagnosticsStartup(void *HobStart) {
  DIAG_RECORD *Record = gDiagRecord;

  // 1-3: a fresh record.
  ZeroMem(Record, sizeof *Record);
  Record->Signature = DIAG_RECORD_SIGNATURE;
  Record->Version = DIAG_RECORD_VERSION;
  if (MmioRead64(DEVELOPMENT_ROM_MARKER_ADDRESS) == DEVELOPMENT_ROM_MARKER)
    Record->DevelopmentRom = 1;
  Record->DebugFeatureFlags = 0;
  Record->ReadWindowLow = 0;
  Record->ReadWindowHigh = ~0ULL;

  // 4-5: the stub's state and the interrupt descriptor table. From here on
  // exceptions and the debug services work.
  ZeroMem(&gDebugStubState, sizeof gDebugStubState);
  gDebugStubState.ContextFlavour = DEBUG_STUB_CONTEXT_X64;
  EnableDebugExtensions();
  BuildInterruptDescriptorTable(gDebugStubState.Idt);
  IA32_DESCRIPTOR Idtr = {DEBUG_STUB_IDT_LIMIT, (UINT64)(UINTN)gDebugStubState.Idt};
  LoadIdt(&Idtr);

  // 6.
  Record->DebugPrintMask = 0x80000000;
  Record->PanicHandoverFlags = 1;

  // 7: the earlier phase's record. The HOB gets the core's record address
  // (32 bits: the core's data lies below 4 GiB) so that the earlier phase's
  // debugger finds it.
  BOOLEAN HandedOver = FALSE;
  UINT8 *Hob = (UINT8 *)GetNextGuidHob(&kDiagRecordHobGuid, HobStart);
  // A HOB too short to hold the address is not one to read or write.
  if (Hob != nullptr &&
      ((EFI_HOB_GENERIC_HEADER *)Hob)->HobLength < kDiagHobAddressOffset + sizeof(UINT32))
    Hob = nullptr;
  if (Hob != nullptr) {
    UINT32 EarlyAddress = ReadUnaligned32(Hob + kDiagHobAddressOffset);
    WriteUnaligned32(Hob + kDiagHobAddressOffset, (UINT32)(UINTN)Record);
    HandedOver = EarlyAddress != 0;
    const DIAG_RECORD *Early = (const DIAG_RECORD *)(UINTN)EarlyAddress;
    if (Early != nullptr && Early != Record && Early->Signature == DIAG_RECORD_SIGNATURE &&
        Early->Version == DIAG_RECORD_VERSION)
      CopyMem(Record, Early, sizeof *Record);
  }

  // 8-10: the read window, and the boot log moves into the PanicRegion.
  Record->ReadWindowLow = kReadWindowLow;
  Record->ReadWindowHigh = ~0ULL;
  Record->PanicRegionPointer = (UINT64)(UINTN)&gPanicRegion;
  MoveEarlyLog(Record);

  // 11-12.
  BuildFirmwareIdText(Record);
  FillDebugRegionTable(Record);

  // 13: the port-0x80 watch and the breakpoints that came with the record.
  DebugServiceCall(DebugServiceArmBreakpoints, 0, 0, 0, 0, 0);

  // 14.
  if ((Record->StubFlags & DIAG_STUB_BREAK_AT_START) != 0 ||
      (Record->DebugFeatureFlags & DIAG_FEATURE_BREAK_AT_START) != 0 || !HandedOver)
    Breakpoint();
}
