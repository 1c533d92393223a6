// Blob reading and parsing for the ExitBootServices work.
#include "drivers/platform/PlatformBlobs.h"

#include "PlatformData.h"
#include "drivers/platform/PlatformPolicyDxe.h"
#include "lib/support/Base.h"
#include "lib/support/Memory.h"

namespace {

// Entries a blob holds whole after its count byte, at most Max.
UINTN BoundedCount(const UINT8 *Blob, UINTN Length, UINTN EntrySize, UINTN Max) {
  if (Length == 0)
    return 0;
  UINTN Count = MIN((UINTN)Blob[0], (Length - 1) / EntrySize);
  return MIN(Count, Max);
}

// AML: NameOp, then the name.
constexpr UINT8 kAmlNameOp = 0x08;
constexpr UINTN kLpssCountAfterName = 7;

} // namespace

BOOLEAN ReadPlatformBlob(const EFI_GUID *Key, UINT8 *Buffer, UINTN BufferSize, BOOLEAN AskSize,
                         UINTN *Length) {
  ZeroMem(Buffer, BufferSize);
  *Length = 0;
  PLATFORM_DATA_PROTOCOL *Data = LocatePlatformData();
  if (Data == nullptr)
    return FALSE;
  UINTN Size = BufferSize;
  if (AskSize && (EFI_ERROR(Data->GetSize(Data, Key, &Size)) || Size > BufferSize))
    return FALSE;
  Size = BufferSize;
  if (EFI_ERROR(Data->GetData(Data, Key, Buffer, &Size)))
    return FALSE;
  // The provider's length bounds the parse; it never exceeds the buffer.
  *Length = MIN(Size, BufferSize);
  return TRUE;
}

BOOLEAN ReadPcieTopology(UINT8 *Blob, UINTN *Count) {
  UINTN Length;
  *Count = 0;
  if (!ReadPlatformBlob(&gPcieTopologyKeyGuid, Blob, PCIE_TOPOLOGY_BUFFER_SIZE, TRUE, &Length))
    return FALSE;
  *Count = PcieTopologyRecordCount(Blob, Length);
  return TRUE;
}

UINTN PcieTopologyRecordCount(const UINT8 *Blob, UINTN Length) {
  return BoundedCount(Blob, Length, sizeof(PCIE_CONTROLLER_RECORD), PCIE_TOPOLOGY_MAX_RECORDS);
}

const PCIE_CONTROLLER_RECORD *PcieTopologyRecord(const UINT8 *Blob, UINTN Index) {
  return (const PCIE_CONTROLLER_RECORD *)(Blob + 1 + Index * sizeof(PCIE_CONTROLLER_RECORD));
}

UINTN DisplayRootPortCount(const UINT8 *Blob, UINTN Length) {
  return BoundedCount(Blob, Length, sizeof(DISPLAY_ROOT_PORT_ENTRY),
                      DISPLAY_ROOT_PORTS_MAX_ENTRIES);
}

UINTN PciConfigWriteCount(const UINT8 *Blob, UINTN Length) {
  return BoundedCount(Blob, Length, sizeof(PCI_CONFIG_WRITE_ENTRY),
                      PCI_CONFIG_WRITE_LIST_MAX_ENTRIES);
}

UINT8 LpssPStateCount(const UINT8 *Table, UINTN Length) {
  // The count byte lies kLpssCountAfterName past the "L": a match closer
  // to the end than that is no package of ours (and would read past it).
  for (UINTN At = 0; At + 1 + kLpssCountAfterName < Length; ++At)
    if (Table[At] == kAmlNameOp && CompareMem(Table + At + 1, "LPSS", 4) == 0)
      return Table[At + 1 + kLpssCountAfterName];
  return 0;
}
