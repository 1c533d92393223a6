// The SMBIOS stand-in: records by handle, and the structure table published
// behind an entry point.
#include "emu/standins/SmbiosStandIn.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "emu/board/Board.h"
#include "emu/standins/Internal.h"
#include "uefi/Guids.h"

namespace emu::standins {

namespace {

// The table lies below 4 GiB: the 32-bit entry point names it with 32 bits.
constexpr EFI_PHYSICAL_ADDRESS kTableLimit = 0xFFFFFFFF;
// Tables are allocated in whole pages of this size.
constexpr uint64_t kPage = 4096;
// Where the table goes in a dump, after the entry point.
constexpr uint32_t kDumpTableOffset = 0x20;

uint8_t Major() {
  return SmbiosStore().Protocol.MajorVersion;
}
uint8_t Minor() {
  return SmbiosStore().Protocol.MinorVersion;
}

// Version 3 and later publish the 64-bit "_SM3_" entry point; earlier versions use the 32-bit
// "_SM_" one.
bool Is64BitEntry() {
  return Major() >= 3;
}

// The longest string the table's version allows, plus one.
size_t StringLimit() {
  // Major and minor are packed as 0xMMmm. For example, 2.6 gives 0x0206, so 64 (strings of at most
  // 63 characters); 2.8 gives 0xFFFF; 3.x is effectively unlimited.
  uint16_t V = (uint16_t)(Major() << 8 | Minor());
  return V < 0x0207 ? 64 : V < 0x0300 ? 0xFFFF : 0xFFFFFFFF;
}

const EFI_GUID *TableGuid() {
  return Is64BitEntry() ? &gEfiSmbios3TableGuid : &gEfiSmbiosTableGuid;
}

// These handles are never given to a record: FreeHandle skips them and Add refuses them.
bool Reserved(uint16_t Handle) {
  return Handle == SMBIOS_HANDLE_RESERVED_OS || Handle == SMBIOS_HANDLE_PI_RESERVED ||
         Handle == SMBIOS_HANDLE_NONE;
}

bool InUse(uint16_t Handle) {
  for (const SmbiosRecordCopy &R : SmbiosStore().Records)
    if (R.Handle == Handle)
      return true;
  return false;
}

// The first free handle from the board's first one, wrapping once.
bool FreeHandle(uint16_t *Handle) {
  // The loop tries all 0x10000 values, letting the uint16_t counter wrap past 0xFFFF to 0. *Handle
  // is written only on success, so a caller's preset value survives when every handle is taken.
  uint16_t H = SmbiosStore().FirstHandle;
  for (uint32_t Tries = 0; Tries < 0x10000; ++Tries, ++H) {
    if (!Reserved(H) && !InUse(H)) {
      *Handle = H;
      return true;
    }
  }
  return false;
}

// The record's size (formatted area, strings, both closing NULs), or 0
// when its header is short, or its string set holds an empty or too long
// string or does not close within the largest record. A set is "\0\0",
// or non-empty strings each with its NUL and one NUL more.
size_t MeasureRecord(const uint8_t *Record) {
  // Byte 1 of a record is the length of its formatted area; the strings start right after it.
  size_t Length = Record[1];
  if (Length < sizeof(SMBIOS_STRUCTURE))
    return 0;
  size_t Run = 0; // characters of the string being read
  // The scan stops one byte short of kSmbiosMaxRecord so that Position + 1 can always be read.
  for (size_t Position = Length; Position + 1 < kSmbiosMaxRecord; ++Position) {
    if (Record[Position] != 0) {
      if (++Run >= StringLimit())
        return 0;
      continue;
    }
    bool Closes = Record[Position + 1] == 0;
    // Run is 0 only at the first string byte, because a NUL that doesn't close is always followed
    // by a non-zero byte. So this accepts just the empty set "\0\0" (with Length 4 it returns 6)
    // and rejects a leading empty string.
    if (Run == 0)
      return Position == Length && Closes ? Position + 2 : 0;
    // Example: Length 4 followed by 'A','B',0,0 closes at Position 6 and returns 8.
    if (Closes)
      return Position + 2;
    Run = 0;
  }
  return 0;
}

void Put8(std::vector<uint8_t> &B, size_t At, uint8_t V) {
  B[At] = V;
}
void Put16(std::vector<uint8_t> &B, size_t At, uint16_t V) {
  memcpy(&B[At], &V, sizeof V);
}
void Put32(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  memcpy(&B[At], &V, sizeof V);
}
void Put64(std::vector<uint8_t> &B, size_t At, uint64_t V) {
  memcpy(&B[At], &V, sizeof V);
}

// Returns the two's complement of the byte sum, so the covered bytes plus this value add up to 0
// mod 256. For example, a sum of 0x37 gives 0xC9.
uint8_t Checksum(const uint8_t *Bytes, size_t Length) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Length; ++I)
    Sum = (uint8_t)(Sum + Bytes[I]);
  return (uint8_t)(0 - Sum);
}

// The entry point for a table of TableLength bytes at TableAddress.
std::vector<uint8_t> BuildEntryPoint(uint64_t TableAddress, size_t TableLength) {
  const SmbiosStandIn &S = SmbiosStore();
  if (Is64BitEntry()) {
    // The zero-filled vector leaves the checksum byte at 0 while the checksum is computed, which
    // is why the checksum is written last.
    std::vector<uint8_t> E(sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT), 0);
    memcpy(E.data(), "_SM3_", 5);
    Put8(E, OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, EntryPointLength), (uint8_t)E.size());
    Put8(E, OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, MajorVersion), Major());
    Put8(E, OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, MinorVersion), Minor());
    Put8(E, OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, EntryPointRevision), 1);
    Put32(E, OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, TableMaximumSize), (uint32_t)TableLength);
    Put64(E, OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, TableAddress), TableAddress);
    Put8(E, OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, EntryPointStructureChecksum),
         Checksum(E.data(), E.size()));
    return E;
  }
  std::vector<uint8_t> E(sizeof(SMBIOS_TABLE_ENTRY_POINT), 0);
  // MaxStructureSize is the size of the largest record copy.
  size_t Largest = 0;
  for (const SmbiosRecordCopy &R : S.Records)
    Largest = std::max(Largest, R.Bytes.size());
  memcpy(E.data(), "_SM_", 4);
  Put8(E, OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, EntryPointLength), (uint8_t)E.size());
  Put8(E, OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, MajorVersion), Major());
  Put8(E, OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, MinorVersion), Minor());
  Put16(E, OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, MaxStructureSize), (uint16_t)Largest);
  memcpy(&E[OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, IntermediateAnchorString)], "_DMI_", 5);
  Put16(E, OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, TableLength), (uint16_t)TableLength);
  Put32(E, OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, TableAddress), (uint32_t)TableAddress);
  // The records and the end-of-table record.
  Put16(E, OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, NumberOfSmbiosStructures),
        (uint16_t)(S.Records.size() + 1));
  // BCD revision: 2.7 becomes 0x27. Only the low nibble of the minor version is kept.
  Put8(E, OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, SmbiosBcdRevision),
       (uint8_t)(Major() << 4 | (Minor() & 0xF)));
  size_t Intermediate = OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, IntermediateAnchorString);
  // The intermediate checksum is written before the whole-structure checksum, because the whole
  // checksum covers the intermediate byte.
  Put8(E, OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, IntermediateChecksum),
       Checksum(&E[Intermediate], SMBIOS_INTERMEDIATE_CHECKSUM_LENGTH));
  Put8(E, OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, EntryPointStructureChecksum),
       Checksum(E.data(), E.size()));
  return E;
}

// Builds the table again in firmware memory and points the entry point at
// it. Before the install (tests driving the members alone) nothing is
// published.
void Publish() {
  SmbiosStandIn &S = SmbiosStore();
  EFI_BOOT_SERVICES *Bs = StandIns().BootServices;
  // EntryPoint stays 0 until PublishSmbiosTable has run, and after WithdrawSmbiosTable.
  if (S.EntryPoint == 0 || Bs == nullptr)
    return;
  std::vector<uint8_t> Table = SmbiosStructureTable();
  // The size is rounded up to whole pages. For example, 5000 bytes need 2 pages.
  uint64_t Pages = (Table.size() + kPage - 1) / kPage;
  // An existing allocation is reused while the table still fits. A larger one is allocated before
  // the old one is freed, so a failed allocation leaves the previous table and entry point
  // published.
  if (Pages > S.TablePages) {
    // With AllocateMaxAddress, this starting value keeps the table below 4 GiB.
    EFI_PHYSICAL_ADDRESS Address = kTableLimit;
    if (Bs->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, Pages, &Address) !=
        EFI_SUCCESS) {
      S.Problems.push_back("no memory for a table of " + std::to_string(Table.size()) + " bytes");
      return;
    }
    if (S.Table != 0)
      Bs->FreePages(S.Table, S.TablePages);
    S.Table = Address;
    S.TablePages = Pages;
  }
  memcpy((void *)S.Table, Table.data(), Table.size());
  std::vector<uint8_t> Entry = BuildEntryPoint(S.Table, Table.size());
  memcpy((void *)S.EntryPoint, Entry.data(), Entry.size());
}

EFI_STATUS LogAdd(const EFI_SMBIOS_TABLE_HEADER *Record, uint16_t HandleIn, uint16_t Handle,
                  EFI_STATUS Status) {
  SmbiosStore().Adds.push_back(
      {Record != nullptr ? Record->Type : (uint8_t)0xFF, HandleIn, Handle, Status});
  return Status;
}

// Every call, including refused ones, is appended to Adds through LogAdd.
EFI_STATUS EFIAPI Add(const EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE ProducerHandle,
                      EFI_SMBIOS_HANDLE *SmbiosHandle, EFI_SMBIOS_TABLE_HEADER *Record) {
  SmbiosStandIn &S = SmbiosStore();
  uint16_t In = SmbiosHandle != nullptr ? *SmbiosHandle : 0;
  if (This != &S.Protocol || SmbiosHandle == nullptr || Record == nullptr)
    return LogAdd(Record, In, 0, EFI_INVALID_PARAMETER);
  // Number is this call's 1-based position among all Add calls, which is how RefusedAdds names the
  // calls to refuse.
  uint32_t Number = (uint32_t)S.Adds.size() + 1;
  if (std::find(S.RefusedAdds.begin(), S.RefusedAdds.end(), Number) != S.RefusedAdds.end())
    return LogAdd(Record, In, 0, S.RefusalStatus);
  size_t Size = MeasureRecord((const uint8_t *)Record);
  if (Size == 0)
    return LogAdd(Record, In, 0, EFI_INVALID_PARAMETER);
  // A version-2 table names its length with 16 bits.
  size_t TableSize = Size + 4 + 2; // with the end-of-table record
  for (const SmbiosRecordCopy &R : S.Records)
    TableSize += R.Bytes.size();
  if (!Is64BitEntry() && TableSize > 0xFFFF)
    return LogAdd(Record, In, 0, EFI_OUT_OF_RESOURCES);
  uint16_t Handle = In;
  // SMBIOS_HANDLE_PI_RESERVED asks for a handle to be assigned; any other value is used as given,
  // if it is free and not reserved.
  if (In == SMBIOS_HANDLE_PI_RESERVED) {
    if (!FreeHandle(&Handle))
      return LogAdd(Record, In, 0, EFI_OUT_OF_RESOURCES);
  } else if (Reserved(In) || InUse(In)) {
    return LogAdd(Record, In, 0, EFI_ALREADY_STARTED);
  }
  SmbiosRecordCopy Copy{
      Handle, ProducerHandle,
      std::vector<uint8_t>((const uint8_t *)Record, (const uint8_t *)Record + Size)};
  // The stored copy carries the assigned handle in its header, and so does the published table.
  memcpy(&Copy.Bytes[OFFSET_OF(SMBIOS_STRUCTURE, Handle)], &Handle, sizeof Handle);
  S.Records.push_back(std::move(Copy));
  *SmbiosHandle = Handle;
  Publish();
  return LogAdd(Record, In, Handle, EFI_SUCCESS);
}

EFI_STATUS EFIAPI UpdateString(const EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE *, UINTN *, CHAR8 *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Remove(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE SmbiosHandle) {
  SmbiosStandIn &S = SmbiosStore();
  if (This != &S.Protocol)
    return EFI_INVALID_PARAMETER;
  // Removes the first record with this handle; an unknown handle gives EFI_INVALID_PARAMETER.
  for (auto It = S.Records.begin(); It != S.Records.end(); ++It) {
    if (It->Handle == SmbiosHandle) {
      S.Records.erase(It);
      Publish();
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI GetNext(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle,
                          EFI_SMBIOS_TYPE *Type, EFI_SMBIOS_TABLE_HEADER **Record,
                          EFI_HANDLE *ProducerHandle) {
  SmbiosStandIn &S = SmbiosStore();
  if (This != &S.Protocol || SmbiosHandle == nullptr || Record == nullptr)
    return EFI_INVALID_PARAMETER;
  size_t Start = 0;
  // SMBIOS_HANDLE_PI_RESERVED starts the walk at the first record; any other handle continues
  // after that record, in the order the records were added.
  if (*SmbiosHandle != SMBIOS_HANDLE_PI_RESERVED) {
    auto It = std::find_if(S.Records.begin(), S.Records.end(),
                           [&](const SmbiosRecordCopy &R) { return R.Handle == *SmbiosHandle; });
    if (It == S.Records.end())
      return EFI_NOT_FOUND;
    Start = (size_t)(It - S.Records.begin()) + 1;
  }
  for (size_t I = Start; I < S.Records.size(); ++I) {
    SmbiosRecordCopy &R = S.Records[I];
    // A Type filter compares byte 0 of each record.
    if (Type != nullptr && R.Bytes[0] != *Type)
      continue;
    *SmbiosHandle = R.Handle;
    *Record = (EFI_SMBIOS_TABLE_HEADER *)R.Bytes.data();
    if (ProducerHandle != nullptr)
      *ProducerHandle = R.Producer;
    return EFI_SUCCESS;
  }
  *SmbiosHandle = SMBIOS_HANDLE_PI_RESERVED;
  // At the end, the handle is reset so the caller can restart the walk from the beginning.
  return EFI_NOT_FOUND;
}

} // namespace

// Version and first handle start from a default-constructed Board, and ConfigureSmbios can
// override them.
SmbiosStandIn &SmbiosStore() {
  // Never destroyed: a run that ends by EndRun or exit may be inside a member.
  static SmbiosStandIn *State = [] {
    auto *S = new SmbiosStandIn;
    const Board Defaults;
    S->Protocol = {Add, UpdateString, Remove, GetNext, Defaults.SmbiosMajor, Defaults.SmbiosMinor};
    S->FirstHandle = Defaults.SmbiosFirstHandle;
    return S;
  }();
  return *State;
}

void ConfigureSmbios(uint8_t MajorVersion, uint8_t MinorVersion, uint16_t FirstHandle) {
  SmbiosStandIn &S = SmbiosStore();
  S.Protocol.MajorVersion = MajorVersion;
  S.Protocol.MinorVersion = MinorVersion;
  S.FirstHandle = FirstHandle;
}

EFI_STATUS PublishSmbiosTable(EFI_BOOT_SERVICES *Bs) {
  SmbiosStandIn &S = SmbiosStore();
  EFI_PHYSICAL_ADDRESS Entry = kTableLimit;
  // The entry point takes its own page, also below 4 GiB, and is zeroed before Publish fills it.
  if (Bs->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 1, &Entry) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  memset((void *)Entry, 0, kPage);
  S.EntryPoint = Entry;
  Publish();
  EFI_STATUS Status = Bs->InstallConfigurationTable(TableGuid(), (VOID *)Entry);
  // If the configuration table can't be installed, EntryPoint is cleared, so later Add and Remove
  // calls don't publish.
  if (Status != EFI_SUCCESS) {
    Bs->FreePages(Entry, 1);
    S.EntryPoint = 0;
  }
  return Status;
}

void WithdrawSmbiosTable(EFI_BOOT_SERVICES *Bs) {
  SmbiosStandIn &S = SmbiosStore();
  if (S.EntryPoint == 0)
    return;
  // Passing nullptr removes the configuration table entry installed under the same version's GUID.
  Bs->InstallConfigurationTable(TableGuid(), nullptr);
  Bs->FreePages(S.EntryPoint, 1);
  S.EntryPoint = 0;
  if (S.Table != 0)
    Bs->FreePages(S.Table, S.TablePages);
  S.Table = 0;
  S.TablePages = 0;
}

std::vector<uint8_t> SmbiosStructureTable() {
  std::vector<uint8_t> Table;
  for (const SmbiosRecordCopy &R : SmbiosStore().Records)
    Table.insert(Table.end(), R.Bytes.begin(), R.Bytes.end());
  // The end-of-table record: a bare header with a handle no record uses.
  uint16_t Handle = SMBIOS_HANDLE_NONE;
  // If no handle is free, the end-of-table record keeps SMBIOS_HANDLE_NONE.
  FreeHandle(&Handle);
  const uint8_t End[] = {SMBIOS_TYPE_END_OF_TABLE, 4, (uint8_t)Handle,
                         (uint8_t)(Handle >> 8),   0, 0};
  Table.insert(Table.end(), End, End + sizeof End);
  return Table;
}

std::vector<uint8_t> SmbiosDump() {
  std::vector<uint8_t> Table = SmbiosStructureTable();
  // The entry point is built as if the table sat at offset 0x20. It is then padded with zeros to
  // that offset, so the table lands where the entry point says.
  std::vector<uint8_t> Dump = BuildEntryPoint(kDumpTableOffset, Table.size());
  Dump.resize(kDumpTableOffset, 0);
  Dump.insert(Dump.end(), Table.begin(), Table.end());
  return Dump;
}

bool WriteSmbiosDump(const std::string &Path, std::string *Error) {
  std::vector<uint8_t> Dump = SmbiosDump();
  FILE *F = fopen(Path.c_str(), "wb");
  if (F == nullptr) {
    *Error = strerror(errno);
    return false;
  }
  bool Written = fwrite(Dump.data(), 1, Dump.size(), F) == Dump.size();
  // A short write and a failed close both report errno's message.
  if (fclose(F) != 0 || !Written) {
    *Error = strerror(errno);
    return false;
  }
  return true;
}

std::string DescribeSmbiosRecords() {
  const SmbiosStandIn &S = SmbiosStore();
  std::map<uint8_t, size_t> ByType;
  for (const SmbiosRecordCopy &R : S.Records)
    ++ByType[R.Bytes[0]];
  std::string Line = "SMBIOS " + std::to_string(Major()) + "." + std::to_string(Minor()) + ": " +
                     std::to_string(S.Records.size()) + " records";
  const char *Separator = ": ";
  // std::map orders the counts by type number, e.g. "SMBIOS 3.2: 3 records: type 0 x1, type 17
  // x2".
  for (auto [Type, Count] : ByType) {
    Line += Separator + std::string("type ") + std::to_string(Type) + " x" + std::to_string(Count);
    Separator = ", ";
  }
  return Line;
}

} // namespace emu::standins
