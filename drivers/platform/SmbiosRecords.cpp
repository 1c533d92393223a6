// The platform driver's SMBIOS records, from the earlier phase's HOBs.
#include "drivers/platform/SmbiosRecords.h"

#include "hw/Msr.h"
#include "lib/hal/Hal.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"
#include "lib/support/String.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

constinit UINT16 CacheHandleTable[PLATFORM_MAX_SOCKETS][PLATFORM_CACHE_LEVELS] = {};

namespace {

// Processor records: the socket's name on this board, and the text of the
// strings the earlier phase does not know.
const CHAR8 kSocketDesignation[] = "U3E1";
const CHAR8 kOemPlaceholder[] = "To Be Filled By O.E.M.";

// The bus clock the maximum non-turbo ratio multiplies.
constexpr UINT16 kBusClockMhz = 100;

constexpr UINT16 kVersion27 = 0x0207;
constexpr UINT16 kVersion30 = 0x0300;

EFI_SMBIOS_PROTOCOL *LocateSmbios() {
  EFI_SMBIOS_PROTOCOL *Smbios = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiSmbiosProtocolGuid, nullptr, (VOID **)&Smbios)))
    return nullptr;
  return Smbios;
}

EFI_STATUS AddRecord(EFI_SMBIOS_PROTOCOL *Smbios, const VOID *Record, EFI_SMBIOS_HANDLE *Handle) {
  *Handle = SMBIOS_HANDLE_PI_RESERVED;
  return Smbios->Add(Smbios, nullptr, Handle, (EFI_SMBIOS_TABLE_HEADER *)Record);
}

UINT8 *AllocateZeroedRecord(UINTN Size) {
  VOID *Record = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Record)) || Record == nullptr)
    return nullptr;
  return (UINT8 *)ZeroMem(Record, Size);
}

// A 16-bit cache size (granularity in bit 15) in the 32-bit form (in bit
// 31). A reader of the 0x1B-byte record takes the sizes from the 32-bit
// fields only, so leaving them 0 would report no cache at all.
UINT32 CacheSize2(UINT16 Size) {
  UINT32 Granularity =
      (Size & SMBIOS_CACHE_SIZE_64K_GRANULARITY) != 0 ? SMBIOS_CACHE_SIZE2_64K_GRANULARITY : 0;
  return Granularity | (Size & ~SMBIOS_CACHE_SIZE_64K_GRANULARITY);
}

} // namespace

UINTN SmbiosStringLimit(const EFI_SMBIOS_PROTOCOL *Smbios) {
  UINT16 Version = (UINT16)(Smbios->MajorVersion << 8 | Smbios->MinorVersion);
  if (Version < kVersion27)
    return 64;
  if (Version < kVersion30)
    return 0xFFFF;
  return 0xFFFFFFFF;
}

EFI_STATUS MeasureSmbiosRecord(const UINT8 *Record, UINTN Available, UINTN StringLimit, UINTN *Size,
                               UINTN *StringCount) {
  // The length byte is read only once the header is known to be there; a
  // formatted area shorter than its header would make the walk go back.
  if (Available < sizeof(SMBIOS_STRUCTURE))
    return EFI_INVALID_PARAMETER;
  UINTN Length = ((const SMBIOS_STRUCTURE *)Record)->Length;
  if (Length < sizeof(SMBIOS_STRUCTURE) || Length > Available)
    return EFI_INVALID_PARAMETER;
  UINTN Total = Length;
  UINTN Strings = 0;
  UINTN Position = Length;
  for (;;) {
    // Every byte is looked at only while it lies inside: a set that runs
    // past the end, or lacks the second NUL of its end, is no record.
    if (Position >= Available)
      return EFI_INVALID_PARAMETER;
    if (Record[Position] == 0) {
      if (Available - Position < 2)
        return EFI_INVALID_PARAMETER;
      if (Record[Position + 1] == 0) {
        *Size = Total + 2;
        *StringCount = Strings;
        return EFI_SUCCESS;
      }
      Total += 1; // the NUL between two strings
      Position += 1;
      continue;
    }
    UINTN Characters = 0;
    while (Position < Available && Record[Position] != 0) {
      if (++Characters >= StringLimit)
        return EFI_INVALID_PARAMETER;
      ++Position;
    }
    Total += Characters;
    ++Strings;
  }
}

EFI_STATUS GetSmbiosRecordSize(EFI_SMBIOS_PROTOCOL *Smbios, VOID *Record, UINTN *Size,
                               UINTN *StringCount) {
  if (Smbios == nullptr || Record == nullptr || Size == nullptr || StringCount == nullptr)
    return EFI_INVALID_PARAMETER;
  return MeasureSmbiosRecord((const UINT8 *)Record, MAX_UINTN, SmbiosStringLimit(Smbios), Size,
                             StringCount);
}

// ---- Records handed over whole ----------------------------------------------------

void AddSmbiosRecordsFromHob(EFI_SMBIOS_PROTOCOL *Smbios, const UINT8 *Data, UINTN Size) {
  UINTN Limit = SmbiosStringLimit(Smbios);
  for (UINTN Offset = 0; Offset < Size;) {
    // Measured within what is left of the data, so the running total never
    // passes it; the producer pads the data with zeros, which end the walk.
    UINTN RecordSize, Strings;
    if (EFI_ERROR(MeasureSmbiosRecord(Data + Offset, Size - Offset, Limit, &RecordSize, &Strings)))
      return;
    // A record the producer refuses is left out; the next one still goes.
    EFI_SMBIOS_HANDLE Handle;
    AddRecord(Smbios, Data + Offset, &Handle);
    Offset += RecordSize;
  }
}

void PublishHobSmbiosRecords(void) {
  EFI_SMBIOS_PROTOCOL *Smbios = LocateSmbios();
  if (Smbios == nullptr)
    return;
  for (const void *Hob = GetFirstGuidHob(&gSmbiosRecordsHobGuid); Hob != nullptr;
       Hob = GetNextGuidHob(&gSmbiosRecordsHobGuid, GET_NEXT_HOB(Hob)))
    AddSmbiosRecordsFromHob(Smbios, (const UINT8 *)GET_GUID_HOB_DATA(Hob),
                            GET_GUID_HOB_DATA_SIZE(Hob));
}

// ---- Cache records ------------------------------------------------------------------

BOOLEAN AddCacheInfoRecordFromHob(EFI_SMBIOS_PROTOCOL *Smbios, const UINT8 *Data, UINTN Size) {
  // The record is the whole data, its string set running to the end: the
  // set must close there with its double NUL, or a reader of the table
  // would scan past the record.
  if (Size < CACHE_INFO_HOB_MIN_DATA_SIZE || Data[Size - 2] != 0 || Data[Size - 1] != 0)
    return TRUE;
  UINT16 Socket = ReadUnaligned16(Data + CACHE_INFO_HOB_SOCKET);
  if (Socket >= PLATFORM_MAX_SOCKETS)
    return TRUE;

  UINT8 *Record = AllocateZeroedRecord(Size);
  if (Record == nullptr)
    return FALSE;
  SMBIOS_TABLE_TYPE7 *Cache = (SMBIOS_TABLE_TYPE7 *)Record;
  Cache->Hdr.Type = SMBIOS_TYPE_CACHE_INFORMATION;
  Cache->Hdr.Length = sizeof(SMBIOS_TABLE_TYPE7);
  CopyMem(Record + CACHE_INFO_HOB_FIELDS, Data + CACHE_INFO_HOB_FIELDS,
          CACHE_INFO_HOB_FIELDS_END - CACHE_INFO_HOB_FIELDS);
  Cache->MaximumCacheSize2 = CacheSize2(Cache->MaximumCacheSize);
  Cache->InstalledSize2 = CacheSize2(Cache->InstalledSize);
  CopyMem(Record + CACHE_INFO_HOB_STRINGS, Data + CACHE_INFO_HOB_STRINGS,
          Size - CACHE_INFO_HOB_STRINGS);
  UINT16 Level = Cache->CacheConfiguration & SMBIOS_CACHE_LEVEL_MASK;

  EFI_SMBIOS_HANDLE Handle;
  EFI_STATUS Status = AddRecord(Smbios, Record, &Handle);
  gBS->FreePool(Record);
  if (EFI_ERROR(Status))
    return FALSE;
  // Levels past L3 are added but named by no processor record.
  if (Level < PLATFORM_CACHE_LEVELS)
    CacheHandleTable[Socket][Level] = Handle;
  return TRUE;
}

void AddCacheInfoRecords(void) {
  // "Not provided" until a record is added: 0 is a real handle, the first
  // one the producer may give out.
  SetMem16(CacheHandleTable, sizeof CacheHandleTable, SMBIOS_HANDLE_NONE);
  EFI_SMBIOS_PROTOCOL *Smbios = LocateSmbios();
  if (Smbios == nullptr)
    return;
  for (const void *Hob = GetFirstGuidHob(&gCacheInfoHobGuid); Hob != nullptr;
       Hob = GetNextGuidHob(&gCacheInfoHobGuid, GET_NEXT_HOB(Hob))) {
    if (!AddCacheInfoRecordFromHob(Smbios, (const UINT8 *)GET_GUID_HOB_DATA(Hob),
                                   GET_GUID_HOB_DATA_SIZE(Hob)))
      return;
  }
}

// ---- Processor records --------------------------------------------------------------

namespace {

// The strings of a processor record in the order they are numbered.
enum ProcessorString {
  kSocketString,
  kManufacturerString,
  kVersionString,
  kSerialNumberString,
  kAssetTagString,
  kPartNumberString,
  kProcessorStringCount
};

} // namespace

void AddProcessorInfoRecordFromHob(EFI_SMBIOS_PROTOCOL *Smbios, const UINT8 *Data, UINTN Size,
                                   UINT16 MaxSpeedMhz) {
  // Both texts must end inside the data before either is read.
  if (Size <= PROCESSOR_INFO_HOB_STRINGS)
    return;
  const CHAR8 *First = (const CHAR8 *)Data + PROCESSOR_INFO_HOB_STRINGS;
  UINTN Room = Size - PROCESSOR_INFO_HOB_STRINGS;
  UINTN FirstLength = AsciiStrnLenS(First, Room);
  if (FirstLength == Room)
    return;
  const CHAR8 *Second = First + FirstLength + 1;
  Room -= FirstLength + 1;
  UINTN SecondLength = AsciiStrnLenS(Second, Room);
  if (SecondLength == Room)
    return;
  UINT16 Socket = ReadUnaligned16(Data + PROCESSOR_INFO_HOB_SOCKET);
  if (Socket >= PLATFORM_MAX_SOCKETS)
    return;

  // The string indices say which text is which; with neither index 1 the
  // record names no manufacturer or version.
  const CHAR8 *Texts[kProcessorStringCount] = {
      kSocketDesignation, "", "", kOemPlaceholder, kOemPlaceholder, kOemPlaceholder};
  if (Data[PROCESSOR_INFO_HOB_MANUFACTURER] == 1) {
    Texts[kManufacturerString] = First;
    Texts[kVersionString] = Second;
  } else if (Data[PROCESSOR_INFO_HOB_VERSION] == 1) {
    Texts[kVersionString] = First;
    Texts[kManufacturerString] = Second;
  }
  // Empty texts are left out of the set; their fields hold 0.
  UINT8 Numbers[kProcessorStringCount] = {};
  UINTN Lengths[kProcessorStringCount];
  UINTN StringBytes = 0;
  UINT8 Next = 1;
  for (UINTN I = 0; I < kProcessorStringCount; ++I) {
    Lengths[I] = AsciiStrLen(Texts[I]);
    if (Lengths[I] == 0)
      continue;
    Numbers[I] = Next++;
    StringBytes += Lengths[I] + 1;
  }

  SMBIOS_TABLE_TYPE4 P = {};
  P.Hdr.Type = SMBIOS_TYPE_PROCESSOR_INFORMATION;
  P.Hdr.Length = sizeof(SMBIOS_TABLE_TYPE4);
  P.Socket = Numbers[kSocketString];
  P.ProcessorType = Data[PROCESSOR_INFO_HOB_TYPE];
  P.ProcessorFamily = Data[PROCESSOR_INFO_HOB_FAMILY]; // the low byte
  P.ProcessorManufacturer = Numbers[kManufacturerString];
  P.ProcessorId = ReadUnaligned64(Data + PROCESSOR_INFO_HOB_ID);
  P.ProcessorVersion = Numbers[kVersionString];
  P.Voltage = Data[PROCESSOR_INFO_HOB_VOLTAGE];
  P.ExternalClock = ReadUnaligned16(Data + PROCESSOR_INFO_HOB_EXTERNAL_CLOCK);
  P.MaxSpeed = MaxSpeedMhz;
  P.CurrentSpeed = ReadUnaligned16(Data + PROCESSOR_INFO_HOB_CURRENT_SPEED);
  P.Status = Data[PROCESSOR_INFO_HOB_STATUS];
  P.ProcessorUpgrade = Data[PROCESSOR_INFO_HOB_UPGRADE];
  P.L1CacheHandle = CacheHandleTable[Socket][0];
  P.L2CacheHandle = CacheHandleTable[Socket][1];
  P.L3CacheHandle = CacheHandleTable[Socket][2];
  P.SerialNumber = Numbers[kSerialNumberString];
  P.AssetTag = Numbers[kAssetTagString];
  P.PartNumber = Numbers[kPartNumberString];
  UINT16 Cores = ReadUnaligned16(Data + PROCESSOR_INFO_HOB_CORE_COUNT);
  UINT16 Enabled = ReadUnaligned16(Data + PROCESSOR_INFO_HOB_CORES_ENABLED);
  UINT16 Threads = ReadUnaligned16(Data + PROCESSOR_INFO_HOB_THREAD_COUNT);
  P.CoreCount = (UINT8)Cores;
  P.EnabledCoreCount = (UINT8)Enabled;
  P.ThreadCount = (UINT8)Threads;
  P.ProcessorCharacteristics = ReadUnaligned16(Data + PROCESSOR_INFO_HOB_CHARACTERISTICS);
  P.ProcessorFamily2 = ReadUnaligned16(Data + PROCESSOR_INFO_HOB_FAMILY);
  P.CoreCount2 = Cores;
  P.EnabledCoreCount2 = Enabled;
  P.ThreadCount2 = Threads;

  // The formatted area, each placed string with its NUL, the closing NUL.
  UINTN RecordSize = sizeof P + StringBytes + 1;
  UINT8 *Record = AllocateZeroedRecord(RecordSize);
  if (Record == nullptr)
    return;
  CopyMem(Record, &P, sizeof P);
  UINT8 *Out = Record + sizeof P;
  for (UINTN I = 0; I < kProcessorStringCount; ++I) {
    if (Lengths[I] == 0)
      continue;
    CopyMem(Out, Texts[I], Lengths[I]);
    Out += Lengths[I] + 1;
  }
  EFI_SMBIOS_HANDLE Handle;
  AddRecord(Smbios, Record, &Handle);
  gBS->FreePool(Record);
}

void AddProcessorInfoRecords(void) {
  EFI_SMBIOS_PROTOCOL *Smbios = LocateSmbios();
  if (Smbios == nullptr)
    return;
  const void *Hob = GetFirstGuidHob(&gProcessorInfoHobGuid);
  if (Hob == nullptr)
    return;
  UINT64 PlatformInfo = AsmReadMsr64(MSR_PLATFORM_INFO);
  UINT16 MaxSpeed = (UINT16)(((PlatformInfo & MSR_PLATFORM_INFO_MAX_NON_TURBO_RATIO_MASK) >>
                              MSR_PLATFORM_INFO_MAX_NON_TURBO_RATIO_SHIFT) *
                             kBusClockMhz);
  for (; Hob != nullptr; Hob = GetNextGuidHob(&gProcessorInfoHobGuid, GET_NEXT_HOB(Hob)))
    AddProcessorInfoRecordFromHob(Smbios, (const UINT8 *)GET_GUID_HOB_DATA(Hob),
                                  GET_GUID_HOB_DATA_SIZE(Hob), MaxSpeed);
}
