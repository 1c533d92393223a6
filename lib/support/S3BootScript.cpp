// The S3 boot-script library: the table's reservation and publication, and
// the appending of records.
#include "lib/support/S3BootScript.h"

#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"

namespace {

// The table must be reachable by the resume path, which runs before
// paging maps anything above 4 GiB.
constexpr EFI_PHYSICAL_ADDRESS kBelow4GiB = 0xFFFFFFFF;
constexpr UINTN kPageSize = 0x1000;

constinit S3_BOOT_SCRIPT_TABLE *mTable = nullptr;
// Whether this module reserved mTable (and so owns its pages).
constinit BOOLEAN mCreated = FALSE;

// A table published under our GUID is used only when it carries our
// header with lengths that hold together: appending to anything else would
// write into memory nobody reserved for it.
BOOLEAN IsUsableTable(const S3_BOOT_SCRIPT_TABLE *Table) {
  return Table->Signature == S3_BOOT_SCRIPT_TABLE_SIGNATURE &&
                 Table->Version == S3_BOOT_SCRIPT_TABLE_VERSION &&
                 Table->HeaderLength == sizeof(S3_BOOT_SCRIPT_TABLE) &&
                 Table->UsedLength >= Table->HeaderLength && Table->UsedLength <= Table->Capacity
             ? TRUE
             : FALSE;
}

UINT64 WidthMask(UINT8 Width) {
  return Width == S3_BOOT_SCRIPT_WIDTH_UINT8    ? 0xFF
         : Width == S3_BOOT_SCRIPT_WIDTH_UINT16 ? 0xFFFF
                                                : 0xFFFFFFFF;
}

EFI_STATUS Append(UINT8 OpCode, UINT8 Width, UINT64 Address, UINT64 Data, UINT64 Mask, UINT64 Delay,
                  UINT64 LoopTimes) {
  if (Width > S3_BOOT_SCRIPT_WIDTH_UINT32)
    return EFI_INVALID_PARAMETER;
  if (mTable == nullptr)
    return EFI_NOT_STARTED;
  // Used <= Capacity holds (checked when the table was taken, kept by
  // every append), so the subtraction cannot wrap.
  if (mTable->Capacity - mTable->UsedLength < sizeof(S3_BOOT_SCRIPT_RECORD))
    return EFI_OUT_OF_RESOURCES;
  S3_BOOT_SCRIPT_RECORD Record = {};
  Record.OpCode = OpCode;
  Record.Width = Width;
  Record.Length = sizeof(S3_BOOT_SCRIPT_RECORD);
  Record.Address = Address;
  Record.Data = Data & WidthMask(Width);
  Record.Mask = Mask & WidthMask(Width);
  Record.Delay = Delay;
  Record.LoopTimes = LoopTimes;
  CopyMem((UINT8 *)mTable + mTable->UsedLength, &Record, sizeof Record);
  mTable->UsedLength += sizeof Record;
  ++mTable->RecordCount;
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS S3BootScriptLibConstructor(void) {
  if (mTable != nullptr)
    return EFI_SUCCESS;
  void *Published = nullptr;
  if (!EFI_ERROR(EfiGetSystemConfigurationTable(&gS3BootScriptTableGuid, &Published)) &&
      Published != nullptr) {
    if (!IsUsableTable((const S3_BOOT_SCRIPT_TABLE *)Published))
      return EFI_VOLUME_CORRUPTED;
    mTable = (S3_BOOT_SCRIPT_TABLE *)Published;
    mCreated = FALSE;
    return EFI_SUCCESS;
  }
  if (gBS == nullptr)
    return EFI_NOT_READY;
  EFI_PHYSICAL_ADDRESS Address = kBelow4GiB;
  EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS,
                                         S3_BOOT_SCRIPT_TABLE_PAGES, &Address);
  if (EFI_ERROR(Status))
    return Status;
  auto *Table = (S3_BOOT_SCRIPT_TABLE *)(UINTN)Address;
  ZeroMem(Table, S3_BOOT_SCRIPT_TABLE_PAGES * kPageSize);
  Table->Signature = S3_BOOT_SCRIPT_TABLE_SIGNATURE;
  Table->Version = S3_BOOT_SCRIPT_TABLE_VERSION;
  Table->HeaderLength = sizeof(S3_BOOT_SCRIPT_TABLE);
  Table->UsedLength = sizeof(S3_BOOT_SCRIPT_TABLE);
  Table->Capacity = S3_BOOT_SCRIPT_TABLE_PAGES * kPageSize;
  Status = gBS->InstallConfigurationTable(&gS3BootScriptTableGuid, Table);
  if (EFI_ERROR(Status)) {
    gBS->FreePages(Address, S3_BOOT_SCRIPT_TABLE_PAGES);
    return Status;
  }
  mTable = Table;
  mCreated = TRUE;
  return EFI_SUCCESS;
}

void S3BootScriptLibDestructor(void) {
  if (mTable != nullptr && mCreated && gBS != nullptr) {
    gBS->InstallConfigurationTable(&gS3BootScriptTableGuid, nullptr);
    gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)mTable, S3_BOOT_SCRIPT_TABLE_PAGES);
  }
  mTable = nullptr;
  mCreated = FALSE;
}

S3_BOOT_SCRIPT_TABLE *S3BootScriptTable(void) {
  return mTable;
}

EFI_STATUS S3BootScriptSaveIoWrite(UINT8 Width, UINT16 Port, UINT32 Value) {
  return Append(S3_BOOT_SCRIPT_IO_WRITE_OPCODE, Width, Port, Value, 0, 0, 0);
}

EFI_STATUS S3BootScriptSaveIoReadWrite(UINT8 Width, UINT16 Port, UINT32 Data, UINT32 DataMask) {
  return Append(S3_BOOT_SCRIPT_IO_READ_WRITE_OPCODE, Width, Port, Data, DataMask, 0, 0);
}

EFI_STATUS S3BootScriptSaveMemWrite(UINT8 Width, UINT64 Address, UINT32 Value) {
  return Append(S3_BOOT_SCRIPT_MEM_WRITE_OPCODE, Width, Address, Value, 0, 0, 0);
}

EFI_STATUS S3BootScriptSaveMemReadWrite(UINT8 Width, UINT64 Address, UINT32 Data, UINT32 DataMask) {
  return Append(S3_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, Width, Address, Data, DataMask, 0, 0);
}

EFI_STATUS S3BootScriptSaveMemPoll(UINT8 Width, UINT64 Address, UINT32 BitMask, UINT32 BitValue,
                                   UINT64 Delay, UINT64 LoopTimes) {
  return Append(S3_BOOT_SCRIPT_MEM_POLL_OPCODE, Width, Address, BitValue, BitMask, Delay,
                LoopTimes);
}
