// Diagnostics start-up, the first work of DxeMain: the diagnostics record,
// the interrupt descriptor table, adoption of the earlier phase's record,
// the switch of the boot log to the PanicRegion, the firmware identity, the
// debug-region table, the breakpoints and the optional break into the
// debugger. Runs once, in this order, before anything that can fault.
#include "core/MemoryInternal.h"
#include "core/diag/DebugStub.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/hal/Hal.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"

namespace {

const EFI_GUID kDiagRecordHobGuid = DIAG_RECORD_HOB_GUID;
// The record's address: a UINT32 at this offset of the HOB.
constexpr UINTN kDiagHobAddressOffset = 0x18;
constexpr CHAR8 kFirmwareIdPrefix[] = "EFI UUID=";
constexpr UINTN kFirmwareIdValueMax = 36;

// What the debug services print before anything changes the filter: the
// error level only, as a module's DebugPrint.
constexpr UINT64 kDefaultPrintMask = DEBUG_MASK_DEFAULT;
// A panic record goes to the security coprocessor (bit 0); the LGPE key is
// left alone (bit 1) until the earlier phase's record says otherwise.
constexpr UINT64 kDefaultPanicHandover = 1;
// The window of memory a host debugger's reads are answered from.
constexpr UINT64 kReadWindowLow = 0x4000;
constexpr UINT64 kReadWindowHigh = ~0ULL;

// The debug-region table: the PanicRegion ring and its write index, a
// constant block, and the head of the memory-map list.
constexpr UINT32 kDebugRegionCount = 3;
constexpr UINT32 kPanicRingRegionSize = PANIC_REGION_RING_SIZE + sizeof(UINT32);
constexpr UINT32 kMemoryMapHeadSize = sizeof(UINT64);

// The constant block the host debugger expects at the
// DEBUG_REGION_ID_CORE_CONSTANTS entry; its meaning is the debugger's.
struct CoreConstants {
  UINT32 First;
  UINT32 Second;
  UINT64 Third;
};
constexpr UINT32 kCoreConstantFirst = 11;
constexpr UINT32 kCoreConstantSecond = 0x80;
constexpr UINT64 kCoreConstantThird = 0xFFF80000;
const CoreConstants kCoreConstants = {kCoreConstantFirst, kCoreConstantSecond, kCoreConstantThird};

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

// Every address is fixed in the core's data, the memory map's head too:
// the table is whole from its first fill, so a debugger that breaks in at
// the start-up break finds the map's head (an empty list until the memory
// is seeded) instead of address 0.
void FillDebugRegionTable(DIAG_RECORD *Record) {
  DEBUG_REGION_TABLE Table = {};
  Table.Tag = DEBUG_REGION_TABLE_TAG;
  Table.Count = kDebugRegionCount;
  Table.Entries[0] = {DEBUG_REGION_ID_PANIC_RING, kPanicRingRegionSize,
                      (UINT64)(UINTN)gPanicRegion.Ring};
  Table.Entries[1] = {DEBUG_REGION_ID_CORE_CONSTANTS, sizeof kCoreConstants,
                      (UINT64)(UINTN)&kCoreConstants};
  Table.Entries[2] = {DEBUG_REGION_ID_MEMORY_MAP, kMemoryMapHeadSize, (UINT64)(UINTN)&gMemoryMap};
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

void DiagnosticsStartup(void *HobStart) {
  DIAG_RECORD *Record = gDiagRecord;

  // A fresh record of this core: zero clears the debug feature flags and
  // the read window's low end too, so only the high end needs a value.
  ZeroMem(Record, sizeof *Record);
  Record->Signature = DIAG_RECORD_SIGNATURE;
  Record->Version = DIAG_RECORD_VERSION;
  if (MmioRead64(DEVELOPMENT_ROM_MARKER_ADDRESS) == DEVELOPMENT_ROM_MARKER)
    Record->DevelopmentRom = 1;
  Record->ReadWindowHigh = kReadWindowHigh;

  // The stub's state and the interrupt descriptor table, before anything
  // else can fault: from here on exceptions and the debug services work.
  ZeroMem(&gDebugStubState, sizeof gDebugStubState);
  gDebugStubState.ContextFlavour = DEBUG_STUB_CONTEXT_X64;
  EnableDebugExtensions();
  BuildInterruptDescriptorTable(gDebugStubState.Idt);
  IA32_DESCRIPTOR Idtr = {DEBUG_STUB_IDT_LIMIT, (UINT64)(UINTN)gDebugStubState.Idt};
  LoadIdt(&Idtr);

  // The defaults that hold when no earlier record is adopted.
  Record->DebugPrintMask = kDefaultPrintMask;
  Record->PanicHandoverFlags = kDefaultPanicHandover;

  // The earlier phase's record: its flags, connection state, breakpoint
  // slots, panic fields and early ring carry on here. The HOB gets the
  // core's record address (32 bits: the core's data lies below 4 GiB) so
  // that the earlier phase's debugger finds it.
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

  // The core's own read window, whatever the earlier phase allowed; then
  // the boot log leaves the record's small ring for the PanicRegion, for
  // good.
  Record->ReadWindowLow = kReadWindowLow;
  Record->ReadWindowHigh = kReadWindowHigh;
  Record->PanicRegionPointer = (UINT64)(UINTN)&gPanicRegion;
  MoveEarlyLog(Record);

  // What a host debugger reads first: the firmware's identity and where
  // the core keeps its regions.
  BuildFirmwareIdText(Record);
  FillDebugRegionTable(Record);

  // The port-0x80 watch and the breakpoints that came with the record.
  DebugServiceCall(DebugServiceArmBreakpoints, 0, 0, 0, 0, 0);

  // Wait for a debugger when the record asks for it, or when no record was
  // handed over (nobody would otherwise know a debugger is wanted).
  if ((Record->StubFlags & DIAG_STUB_BREAK_AT_START) != 0 ||
      (Record->DebugFeatureFlags & DIAG_FEATURE_BREAK_AT_START) != 0 || !HandedOver)
    Breakpoint();
}
