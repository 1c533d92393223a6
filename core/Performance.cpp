// The performance log: the gauge tables, the members of the three
// performance protocols over them, and the import of the gauges that the
// earlier phase hands over in GUID HOBs.
#include "core/Performance.h"

#include "core/Handle.h"
#include "core/Memory.h"
#include "core/PeDebugRecord.h"
#include "lib/hal/Hal.h"
#include "lib/support/Base.h"
#include "lib/support/Debug.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"
#include "lib/support/String.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/LoadedImage.h"

constinit GaugeLog gGaugeLog = {};
constinit EFI_HANDLE gPerformanceHandle = nullptr;

namespace {

constexpr UINTN kGaugeChars = GAUGE_STRING_SIZE - 1;
constexpr UINTN kUnicodeGaugeChars = 15;
constexpr UINTN kModuleNameSize = sizeof(UnicodeGaugeRecord::ModuleName);

// A gauge of this module stays open from one period to the next.
constexpr CHAR8 kPeriodicEvent[] = "PeriodicEvent";
// Driver-binding Supported gauges stay out of the UCS-2 mirror.
constexpr CHAR8 kDriverSupportToken[] = "DB:Support:";
constexpr CHAR8 kShellToken[] = "SHELL";

constinit PERFORMANCE_PROTOCOL mPerformance = {StartGauge, EndGauge, GetGauge};
constinit PERFORMANCE_EX_PROTOCOL mPerformanceEx = {StartGaugeEx, EndGaugeEx, GetGaugeEx};
constinit UNICODE_PERFORMANCE_PROTOCOL mUnicodePerformance = {StartUnicodeGauge, EndUnicodeGauge,
                                                              GetUnicodeGauge};

UINTN TableSize(UINTN Capacity) {
  return sizeof(GAUGE_DATA_HEADER) + Capacity * sizeof(GaugeRecord);
}

const CHAR8 *OrEmpty(const CHAR8 *String) {
  return String == nullptr ? "" : String;
}

BOOLEAN Equals(const CHAR8 *String, const CHAR8 *Literal) {
  return String != nullptr && AsciiStrCmp(String, Literal) == 0;
}

// A gauge string field: at most MaxChars characters of Source, up to its
// NUL, and zeros for the rest of the field.
void CopyGaugeString(CHAR8 *Field, const CHAR8 *Source, UINTN MaxChars) {
  UINTN Length = AsciiStrnLenS(Source, MaxChars);
  ZeroMem(Field, GAUGE_STRING_SIZE);
  CopyMem(Field, Source, Length);
}

void WidenGaugeString(CHAR16 *Wide, const CHAR8 *Field) {
  for (UINTN Index = 0; Index < GAUGE_STRING_SIZE; ++Index)
    Wide[Index] = (CHAR16)(UINT8)Field[Index];
}

// A UCS-2 argument as the ASCII gauges take it: each character's low
// byte. FALSE when it is longer than 15 characters.
BOOLEAN NarrowGaugeString(const CHAR16 *Wide, CHAR8 Narrow[GAUGE_STRING_SIZE]) {
  ZeroMem(Narrow, GAUGE_STRING_SIZE);
  UINTN Length = StrnLenS(Wide, kUnicodeGaugeChars + 1);
  if (Length > kUnicodeGaugeChars)
    return FALSE;
  for (UINTN Index = 0; Index < Length; ++Index)
    Narrow[Index] = (CHAR8)(UINT8)Wide[Index];
  return TRUE;
}

// A NULL argument matches only an empty field.
BOOLEAN WideFieldEquals(const CHAR16 *Field, const CHAR16 *Given) {
  if (Given == nullptr)
    return Field[0] == 0;
  return StrnCmp(Field, Given, GAUGE_STRING_SIZE) == 0;
}

UINT64 TscUnlessGiven(UINT64 TimeStamp) {
  return TimeStamp != 0 ? TimeStamp : AsmReadTsc();
}

UINTN FindOpenGauge(const GaugeLog *Log, UINT64 Handle, const CHAR8 *Token, const CHAR8 *Module,
                    UINT32 Identifier) {
  Token = OrEmpty(Token);
  Module = OrEmpty(Module);
  UINT32 Wanted = Identifier & ~0xFU;
  UINT32 Count = GaugeCount(Log);
  const GaugeRecord *Records = GaugeRecords(Log);
  for (UINTN Index = Count; Index-- > 0;) {
    const GaugeRecord *Record = &Records[Index];
    if (Record->EndTimeStamp == 0 && Record->Handle == Handle &&
        AsciiStrnCmp(Record->Token, Token, kGaugeChars) == 0 &&
        AsciiStrnCmp(Record->Module, Module, kGaugeChars) == 0 && Record->Identifier == Wanted)
      return Index;
  }
  return Count;
}

// The module name of a record's handle: the name of the image behind it
// (the handle's own loaded image, or that of the driver whose binding it
// carries), a single space when there is none. FALSE for handle 0, whose
// record keeps the name it has.
BOOLEAN ModuleNameOf(UINT64 HandleValue, CHAR8 ModuleName[kModuleNameSize]) {
  if (HandleValue == 0)
    return FALSE;
  ZeroMem(ModuleName, kModuleNameSize);
  ModuleName[0] = ' ';

  EFI_HANDLE Handle = (EFI_HANDLE)(UINTN)HandleValue;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(HandleProtocol(Handle, &gEfiLoadedImageProtocolGuid, (VOID **)&Image))) {
    Image = nullptr;
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    if (!EFI_ERROR(OpenProtocol(Handle, &gEfiDriverBindingProtocolGuid, (VOID **)&Binding, nullptr,
                                nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) &&
        Binding != nullptr &&
        EFI_ERROR(
            HandleProtocol(Binding->ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Image)))
      Image = nullptr;
  }
  if (Image == nullptr)
    return TRUE;
  const CHAR8 *Name = FindDebugRecord(Image->ImageBase);
  if (Name != nullptr)
    ModuleNameFromDebugName(Name, ModuleName);
  return TRUE;
}

// Notifications may run inside a start, an end or a lookup: reading the TSC
// is a point where the timer tick is taken, and every allocation signals
// the memory-map change. One that starts a gauge of its own changes the
// log underneath the caller, so the log is read and written only between
// such calls, never across one.
EFI_STATUS StartGaugeIn(GaugeLog *Log, const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                        UINT64 TimeStamp, UINT32 Identifier) {
  if (Log->Table == nullptr)
    return EFI_OUT_OF_RESOURCES;
  UINT64 Now = TscUnlessGiven(TimeStamp);
  UINT64 HandleValue = (UINT64)(UINTN)Handle;
  UINTN Index;
  BOOLEAN NewRecord;
  for (;;) {
    UINT32 Count = Log->Table->NumberOfEntries;
    Index = Count;
    if (Equals(Module, kPeriodicEvent))
      Index = FindOpenGauge(Log, HandleValue, Token, Module, Identifier);
    NewRecord = Index == Count;
    if (!NewRecord || Count < Log->Capacity)
      break;
    // Gauges started while the tables grow take their places first: look
    // again once they have.
    EFI_STATUS Status = GrowGaugeLog(Log);
    if (EFI_ERROR(Status))
      return Status;
  }

  UINT64 Stamp = Now - Log->TimeBase;
  GaugeRecord *Record = &GaugeRecords(Log)[Index];
  Record->Handle = HandleValue;
  if (Token != nullptr)
    CopyGaugeString(Record->Token, Token, kGaugeChars);
  if (Module != nullptr)
    CopyGaugeString(Record->Module, Module, kGaugeChars);
  Record->EndTimeStamp = 0;
  Record->Identifier = Identifier;
  Record->StartTimeStamp = Stamp;

  if (!Equals(Token, kDriverSupportToken)) {
    UnicodeGaugeRecord *Mirror = &Log->UnicodeRecords[Index];
    Mirror->Handle = HandleValue;
    Mirror->IsShell = 0;
    if (Token != nullptr) {
      WidenGaugeString(Mirror->Token, Record->Token);
      Mirror->IsShell = AsciiStrCmp(Record->Token, kShellToken) == 0 ? 1 : 0;
    }
    if (Module != nullptr)
      WidenGaugeString(Mirror->Module, Record->Module);
    Mirror->EndTimeStamp = 0;
    Mirror->StartTimeStamp = Stamp;
  }

  if (NewRecord)
    ++Log->Table->NumberOfEntries;
  return EFI_SUCCESS;
}

EFI_STATUS EndGaugeIn(GaugeLog *Log, const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                      UINT64 TimeStamp, UINT32 Identifier) {
  UINT64 Now = TscUnlessGiven(TimeStamp);
  UINTN Index = FindOpenGauge(Log, (UINT64)(UINTN)Handle, Token, Module, Identifier);
  if (Index == GaugeCount(Log))
    return EFI_NOT_FOUND;

  UINT64 Stamp = Now - Log->TimeBase;
  GaugeRecord *Record = &GaugeRecords(Log)[Index];
  Record->EndTimeStamp = Stamp;
  Log->UnicodeRecords[Index].EndTimeStamp = Stamp;

  // A gauge known only by its identifier is named after it.
  if (Record->Token[0] == '\0' && Record->Module[0] == '\0' && Identifier != 0) {
    static constexpr CHAR8 kHexDigits[] = "0123456789ABCDEF";
    for (UINTN Digit = 0; Digit < 4; ++Digit)
      Record->Token[Digit] = kHexDigits[(Identifier >> (12 - 4 * Digit)) & 0xF];
    Record->Token[4] = '\0';
  }

  GaugeDurationStats *Stats = &Log->Stats[Index];
  UINT64 Duration = Stamp - Record->StartTimeStamp;
  ++Stats->Count;
  Stats->TotalDuration += Duration;
  if (Duration > Stats->MaxDuration)
    Stats->MaxDuration = Duration;

  if (Equals(Module, kPeriodicEvent))
    Record->EndTimeStamp = 0;
  return EFI_SUCCESS;
}

// The data of the first GUID HOB named Guid, or NULL.
const UINT8 *GuidHobData(const VOID *HobList, const EFI_GUID *Guid, UINTN *Size) {
  const VOID *Hob = GetNextGuidHob(Guid, HobList);
  if (Hob == nullptr)
    return nullptr;
  // GetNextGuidHob returns only HOBs long enough for their name.
  *Size = GET_HOB_LENGTH(Hob) - sizeof(EFI_HOB_GUID_TYPE);
  return (const UINT8 *)GET_GUID_HOB_DATA(Hob);
}

BOOLEAN RangeWithin(UINT64 Start, UINT64 End, UINT64 Base, UINT64 Length) {
  // Start >= Base first, so that End - Base cannot wrap.
  return Start >= Base && End - Base <= Length;
}

// TRUE when [Address, Address + Length) lies in system memory or in a
// firmware volume that the HOB list describes: the earlier phase's handles
// are addresses, and one that names nothing must not be read through.
BOOLEAN HobListDescribes(const VOID *HobList, UINT64 Address, UINT64 Length) {
  UINT64 End;
  if (HobList == nullptr || !SafeAdd(Address, Length, &End))
    return FALSE;
  for (const VOID *Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, HobList); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Hob))) {
    const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = (const EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
    if (GET_HOB_LENGTH(Hob) >= sizeof *Resource &&
        Resource->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY &&
        RangeWithin(Address, End, Resource->PhysicalStart, Resource->ResourceLength))
      return TRUE;
  }
  static constexpr UINT16 kVolumeHobTypes[] = {EFI_HOB_TYPE_FV, EFI_HOB_TYPE_FV2};
  for (UINT16 Type : kVolumeHobTypes) {
    for (const VOID *Hob = GetNextHob(Type, HobList); Hob != nullptr;
         Hob = GetNextHob(Type, GET_NEXT_HOB(Hob))) {
      const EFI_HOB_FIRMWARE_VOLUME *Volume = (const EFI_HOB_FIRMWARE_VOLUME *)Hob;
      if (GET_HOB_LENGTH(Hob) >= sizeof *Volume &&
          RangeWithin(Address, End, Volume->BaseAddress, Volume->Length))
        return TRUE;
    }
  }
  return FALSE;
}

// Time stamps below the time base were taken before it: they stay raw.
UINT64 FromTimeBase(UINT64 Stamp, UINT64 TimeBase) {
  return Stamp >= TimeBase ? Stamp - TimeBase : Stamp;
}

// The first problem found is the one reported.
void NoteProblem(EFI_STATUS *Status, EFI_STATUS Problem) {
  if (!EFI_ERROR(*Status))
    *Status = Problem;
}

} // namespace

// ---- Protocol members ------------------------------------------------------------------

EFI_STATUS EFIAPI StartGauge(const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                             UINT64 TimeStamp) {
  return StartGaugeEx(Handle, Token, Module, TimeStamp, 0);
}

EFI_STATUS EFIAPI EndGauge(const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                           UINT64 TimeStamp) {
  return EndGaugeEx(Handle, Token, Module, TimeStamp, 0);
}

EFI_STATUS EFIAPI GetGauge(UINTN LogEntryKey, GaugeRecord **Entry) {
  UINT32 Count = GaugeCount(&gGaugeLog);
  if (LogEntryKey > Count)
    return EFI_INVALID_PARAMETER;
  if (LogEntryKey == Count)
    return EFI_NOT_FOUND;
  if (Entry == nullptr)
    return EFI_INVALID_PARAMETER;
  *Entry = &GaugeRecords(&gGaugeLog)[LogEntryKey];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StartGaugeEx(const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                               UINT64 TimeStamp, UINT32 Identifier) {
  return StartGaugeIn(&gGaugeLog, Handle, Token, Module, TimeStamp, Identifier);
}

EFI_STATUS EFIAPI EndGaugeEx(const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                             UINT64 TimeStamp, UINT32 Identifier) {
  return EndGaugeIn(&gGaugeLog, Handle, Token, Module, TimeStamp, Identifier);
}

EFI_STATUS EFIAPI GetGaugeEx(UINTN LogEntryKey, GaugeRecord **Entry) {
  return GetGauge(LogEntryKey, Entry);
}

EFI_STATUS EFIAPI StartUnicodeGauge(UNICODE_PERFORMANCE_PROTOCOL *This, const VOID *Handle,
                                    const CHAR16 *Token, const CHAR16 *Module, UINT64 TimeStamp) {
  (void)This;
  CHAR8 NarrowToken[GAUGE_STRING_SIZE], NarrowModule[GAUGE_STRING_SIZE];
  if (!NarrowGaugeString(Token, NarrowToken) || !NarrowGaugeString(Module, NarrowModule))
    return EFI_INVALID_PARAMETER;
  return StartGaugeEx(Handle, Token != nullptr ? NarrowToken : nullptr,
                      Module != nullptr ? NarrowModule : nullptr, TimeStamp, 0);
}

EFI_STATUS EFIAPI EndUnicodeGauge(UNICODE_PERFORMANCE_PROTOCOL *This, const VOID *Handle,
                                  const CHAR16 *Token, const CHAR16 *Module, UINT64 TimeStamp) {
  (void)This;
  CHAR8 NarrowToken[GAUGE_STRING_SIZE], NarrowModule[GAUGE_STRING_SIZE];
  if (!NarrowGaugeString(Token, NarrowToken) || !NarrowGaugeString(Module, NarrowModule))
    return EFI_INVALID_PARAMETER;
  return EndGaugeEx(Handle, Token != nullptr ? NarrowToken : nullptr,
                    Module != nullptr ? NarrowModule : nullptr, TimeStamp, 0);
}

UnicodeGaugeRecord *EFIAPI GetUnicodeGauge(UNICODE_PERFORMANCE_PROTOCOL *This, const VOID *Handle,
                                           const CHAR16 *Token, const CHAR16 *Module,
                                           UnicodeGaugeRecord *Previous) {
  (void)This;
  UINT32 Count = GaugeCount(&gGaugeLog);
  if (Count == 0)
    return nullptr;
  UnicodeGaugeRecord *Records = gGaugeLog.UnicodeRecords;
  UINTN Start = 0;
  if (Previous != nullptr) {
    // Only a record of the table, and not the last, continues a walk: any
    // other pointer would start the scan outside it.
    UINTN Base = (UINTN)Records, At = (UINTN)Previous;
    if (At < Base || (At - Base) % sizeof(UnicodeGaugeRecord) != 0)
      return nullptr;
    UINTN PreviousIndex = (At - Base) / sizeof(UnicodeGaugeRecord);
    if (PreviousIndex >= Count - 1)
      return nullptr;
    Start = PreviousIndex + 1;
  }

  BOOLEAN AnyRecord = Handle == nullptr && Token == nullptr && Module == nullptr;
  for (UINTN Index = Start; Index < Count; ++Index) {
    UnicodeGaugeRecord *Record = &Records[Index];
    // Imported and driver-support records carry nothing to find them by.
    if (Record->Handle == 0 && Record->Token[0] == 0 && Record->Module[0] == 0)
      continue;
    if (AnyRecord ||
        (Record->Handle == (UINT64)(UINTN)Handle && WideFieldEquals(Record->Token, Token) &&
         WideFieldEquals(Record->Module, Module))) {
      // Naming the module calls the handle database, and whatever runs
      // inside it may grow the tables: the name is stored, and the record
      // returned, in the tables as they are afterwards.
      CHAR8 ModuleName[kModuleNameSize];
      if (ModuleNameOf(Record->Handle, ModuleName))
        CopyMem(gGaugeLog.UnicodeRecords[Index].ModuleName, ModuleName, kModuleNameSize);
      return &gGaugeLog.UnicodeRecords[Index];
    }
  }
  return nullptr;
}

// ---- Core-internal ---------------------------------------------------------------------

UINTN FindGaugeRecord(const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                      UINT32 Identifier) {
  return FindOpenGauge(&gGaugeLog, (UINT64)(UINTN)Handle, Token, Module, Identifier);
}

BOOLEAN CreateGaugeLog(GaugeLog *Log) {
  UINTN Capacity = GAUGE_LOG_INITIAL_CAPACITY;
  Log->Table = (GAUGE_DATA_HEADER *)AllocateZeroPool(TableSize(Capacity));
  Log->UnicodeRecords =
      (UnicodeGaugeRecord *)AllocateZeroPool(Capacity * sizeof(UnicodeGaugeRecord));
  Log->Stats = (GaugeDurationStats *)AllocateZeroPool(Capacity * sizeof(GaugeDurationStats));
  if (Log->Table == nullptr || Log->UnicodeRecords == nullptr || Log->Stats == nullptr) {
    FreeGaugeLog(Log);
    return FALSE;
  }
  Log->Capacity = GAUGE_LOG_INITIAL_CAPACITY;
  return TRUE;
}

EFI_STATUS GrowGaugeLog(GaugeLog *Log) {
  if (Log->Table == nullptr || Log->Capacity > MAX_UINT32 / 2)
    return EFI_OUT_OF_RESOURCES;
  const GAUGE_DATA_HEADER *Before = Log->Table;
  UINTN Old = Log->Capacity, New = 2 * Old;

  // Each allocation may run notifications that start gauges, and so grow
  // this log themselves: all three tables are allocated before the log is
  // touched, and the log changes in one step that calls nothing.
  GaugeLog Grown = {};
  Grown.Table = (GAUGE_DATA_HEADER *)AllocateZeroPool(TableSize(New));
  if (Grown.Table != nullptr)
    Grown.UnicodeRecords = (UnicodeGaugeRecord *)AllocateZeroPool(New * sizeof(UnicodeGaugeRecord));
  if (Grown.UnicodeRecords != nullptr)
    Grown.Stats = (GaugeDurationStats *)AllocateZeroPool(New * sizeof(GaugeDurationStats));
  if (Log->Table != Before || Log->Capacity != Old) {
    // Grown meanwhile, by a start inside one of the allocations.
    FreeGaugeLog(&Grown);
    return Log->Table != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  if (Grown.Stats == nullptr) {
    FreeGaugeLog(&Grown);
    return EFI_OUT_OF_RESOURCES;
  }

  CopyMem(Grown.Table, Log->Table, TableSize(Old));
  CopyMem(Grown.UnicodeRecords, Log->UnicodeRecords, Old * sizeof(UnicodeGaugeRecord));
  CopyMem(Grown.Stats, Log->Stats, Old * sizeof(GaugeDurationStats));
  Grown.Capacity = (UINT32)New;
  Grown.TimeBase = Log->TimeBase;
  GaugeLog Retired = *Log;
  *Log = Grown;
  // The log is whole again before the old tables go.
  FreeGaugeLog(&Retired);
  return EFI_SUCCESS;
}

void FreeGaugeLog(GaugeLog *Log) {
  if (Log->Table != nullptr)
    FreePool(Log->Table);
  if (Log->UnicodeRecords != nullptr)
    FreePool(Log->UnicodeRecords);
  if (Log->Stats != nullptr)
    FreePool(Log->Stats);
  *Log = {};
}

EFI_STATUS PeiPerformanceImport(GaugeLog *Log, const UINT8 *Gauges, UINTN GaugesSize,
                                const UINT8 *Identifiers, UINTN IdentifiersSize,
                                const VOID *HobList) {
  if (Log->Table == nullptr)
    return EFI_NOT_READY;
  ASSERT(Log->Table->NumberOfEntries == 0);
  if (Gauges == nullptr)
    return EFI_SUCCESS;
  // A header cut short holds no count to go by.
  PEI_PERFORMANCE_LOG_HEADER Header;
  if (GaugesSize < sizeof Header)
    return EFI_VOLUME_CORRUPTED;
  CopyMem(&Header, Gauges, sizeof Header);

  // The count is the earlier phase's word; only whole records inside the
  // HOB are read, however many it claims.
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Room = (GaugesSize - sizeof Header) / sizeof(PEI_PERFORMANCE_LOG_ENTRY);
  UINT32 Count = Header.NumberOfEntries;
  if (Count > Room) {
    Count = (UINT32)Room;
    NoteProblem(&Status, EFI_VOLUME_CORRUPTED);
  }
  while (Count > Log->Capacity) {
    if (EFI_ERROR(GrowGaugeLog(Log))) {
      Count = Log->Capacity;
      NoteProblem(&Status, EFI_OUT_OF_RESOURCES);
    }
  }

  GaugeRecord *Records = GaugeRecords(Log);
  const UINT8 *Source = Gauges + sizeof Header;
  for (UINTN Index = 0; Index < Count; ++Index, Source += sizeof(PEI_PERFORMANCE_LOG_ENTRY)) {
    PEI_PERFORMANCE_LOG_ENTRY Entry; // copied out: HOB data need not be aligned
    CopyMem(&Entry, Source, sizeof Entry);
    GaugeRecord *Record = &Records[Index];
    Record->Handle = Entry.Handle;
    // The earlier phase's strings fill their 8 bytes without a NUL when
    // they are that long: copying up to a NUL would read the next field.
    CopyGaugeString(Record->Token, Entry.Token, PEI_GAUGE_STRING_SIZE);
    CopyGaugeString(Record->Module, Entry.Module, PEI_GAUGE_STRING_SIZE);
    Record->StartTimeStamp = FromTimeBase(Entry.StartTimeStamp, Log->TimeBase);
    Record->EndTimeStamp = FromTimeBase(Entry.EndTimeStamp, Log->TimeBase);
    Record->Identifier = 0;

    UnicodeGaugeRecord *Mirror = &Log->UnicodeRecords[Index];
    Mirror->Handle = 0;
    WidenGaugeString(Mirror->Token, Record->Token);
    WidenGaugeString(Mirror->Module, Record->Module);
    Mirror->StartTimeStamp = Record->StartTimeStamp;
    Mirror->EndTimeStamp = Record->EndTimeStamp;
    Mirror->IsShell = 0;
    if (Entry.Handle != 0) {
      if (HobListDescribes(HobList, Entry.Handle, sizeof(EFI_GUID)))
        CopyMem(&Mirror->ModuleGuid, (const VOID *)(UINTN)Entry.Handle, sizeof(EFI_GUID));
      else
        NoteProblem(&Status, EFI_VOLUME_CORRUPTED);
    }
  }

  if (Identifiers != nullptr) {
    UINTN Available = IdentifiersSize / sizeof(UINT32);
    if (Available < Count)
      NoteProblem(&Status, EFI_VOLUME_CORRUPTED);
    for (UINTN Index = 0; Index < Count && Index < Available; ++Index)
      CopyMem(&Records[Index].Identifier, Identifiers + Index * sizeof(UINT32), sizeof(UINT32));
  }

  Log->Table->NumberOfEntries = Count;
  return Status;
}

void SetUpPerformanceLog(void) {
  InstallMultipleProtocolInterfaces(
      &gPerformanceHandle, &gPerformanceProtocolGuid, &mPerformance, &gPerformanceExProtocolGuid,
      &mPerformanceEx, &gUnicodePerformanceProtocolGuid, &mUnicodePerformance, nullptr);
  if (!CreateGaugeLog(&gGaugeLog))
    return;

  const VOID *HobList = GetHobList();
  UINTN Size = 0;
  const UINT8 *TimeBase = GuidHobData(HobList, &gPerfTimeBaseHobGuid, &Size);
  if (TimeBase != nullptr && Size >= sizeof(UINT64))
    CopyMem(&gGaugeLog.TimeBase, TimeBase, sizeof(UINT64));

  UINTN GaugesSize = 0, IdentifiersSize = 0;
  const UINT8 *Gauges = GuidHobData(HobList, &gPerformanceProtocolGuid, &GaugesSize);
  const UINT8 *Identifiers = GuidHobData(HobList, &gPerformanceExProtocolGuid, &IdentifiersSize);
  // Whatever the HOBs hold that makes sense is in the log; start-up goes on
  // either way.
  PeiPerformanceImport(&gGaugeLog, Gauges, GaugesSize, Identifiers, IdentifiersSize, HobList);
}

void ModuleNameFromDebugName(const CHAR8 *DebugName, CHAR8 ModuleName[28]) {
  ZeroMem(ModuleName, kModuleNameSize);
  const CHAR8 *Start = DebugName;
  const CHAR8 *LastDot = nullptr;
  for (const CHAR8 *At = DebugName; *At != '\0'; ++At) {
    if (*At == '\\') {
      Start = At + 1;
      LastDot = nullptr; // a dot before the last backslash names a folder
    } else if (*At == '.') {
      LastDot = At;
    }
  }
  if (LastDot == nullptr)
    return;
  CopyMem(ModuleName, Start, MIN((UINTN)(LastDot - Start), kModuleNameSize - 1));
}
