// PCI configuration patches from the platform-data provider.
#include "drivers/platform/PciPatches.h"

#include "PlatformData.h"
#include "PlatformPolicy.h"
#include "drivers/platform/PlatformPolicyDxe.h"
#include "hw/PchRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/support/Base.h"
#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"

namespace {

// The low Width bytes of a 64-bit field of the list.
UINT32 LowBytes(UINT64 Value, UINT8 Width) {
  return Width == 4 ? (UINT32)Value : (UINT32)(Value & ((1ULL << (8 * Width)) - 1));
}

bool IsRegisterWidth(UINT8 Width) {
  return Width == 1 || Width == 2 || Width == 4;
}

} // namespace

UINTN ForEachPciPatch(const UINT8 *Blob, UINTN Size, PCI_PATCH_VISITOR Visit, VOID *Context) {
  if (Size == 0)
    return 0;
  // The count is the provider's claim; only entries the blob holds whole
  // are read.
  UINTN Entries = MIN((UINTN)Blob[0], (Size - 1) / PCI_PATCH_ENTRY_SIZE);
  Entries = MIN(Entries, (UINTN)PCI_PATCH_LIST_MAX_ENTRIES);
  UINTN Visited = 0;
  for (UINTN E = 0; E < Entries; ++E) {
    const UINT8 *Entry = Blob + 1 + E * PCI_PATCH_ENTRY_SIZE;
    UINT64 EcamOffset = ReadUnaligned64(Entry + PCI_PATCH_ENTRY_ECAM_OFFSET);
    UINTN Items = MIN((UINTN)Entry[PCI_PATCH_ENTRY_ITEM_COUNT], (UINTN)PCI_PATCH_MAX_ITEMS);
    for (UINTN I = 0; I < Items; ++I) {
      const UINT8 *Item = Entry + PCI_PATCH_ENTRY_ITEMS + I * PCI_PATCH_ITEM_SIZE;
      UINT16 Register = ReadUnaligned16(Item + PCI_PATCH_ITEM_REGISTER);
      UINT8 Width = Item[PCI_PATCH_ITEM_WIDTH];
      if (!IsRegisterWidth(Width))
        continue;
      // The offset is 64 bits from outside: the register must lie inside
      // the configuration space, or the write would land on whatever
      // memory follows it (compared without a sum that could wrap).
      UINT64 Reach = (UINT64)Register + Width;
      if (EcamOffset > PCI_EXPRESS_SIZE || Reach > PCI_EXPRESS_SIZE - EcamOffset)
        continue;
      PCI_PATCH Patch;
      Patch.Address = PCI_EXPRESS_BASE + EcamOffset + Register;
      Patch.Width = Width;
      Patch.AndMask = LowBytes(ReadUnaligned64(Item + PCI_PATCH_ITEM_AND_MASK), Width);
      Patch.OrValue = LowBytes(ReadUnaligned64(Item + PCI_PATCH_ITEM_OR_VALUE), Width);
      Visit(&Patch, Context);
      ++Visited;
    }
  }
  return Visited;
}

void ApplyPciPatch(const PCI_PATCH *Patch) {
  UINTN Address = (UINTN)Patch->Address;
  switch (Patch->Width) {
  case 1:
    MmioWrite8(Address, (UINT8)((MmioRead8(Address) & Patch->AndMask) | Patch->OrValue));
    break;
  case 2:
    MmioWrite16(Address, (UINT16)((MmioRead16(Address) & Patch->AndMask) | Patch->OrValue));
    break;
  case 4:
    MmioWrite32(Address, (MmioRead32(Address) & Patch->AndMask) | Patch->OrValue);
    break;
  default:
    break;
  }
}

namespace {

void ApplyVisitor(const PCI_PATCH *Patch, VOID *) {
  ApplyPciPatch(Patch);
}

} // namespace

void EFIAPI PlatformOnPciPatchEvent(EFI_EVENT, VOID *) {
  PLATFORM_DATA_PROTOCOL *Data = LocatePlatformData();
  if (Data == nullptr)
    return;
  UINTN Size = PCI_PATCH_LIST_BUFFER_SIZE;
  if (EFI_ERROR(Data->GetSize(Data, &gPciConfigPatchListKeyGuid, &Size)) ||
      Size > PCI_PATCH_LIST_BUFFER_SIZE)
    return;
  // Zeroed: whatever the provider leaves unwritten reads as no entries.
  UINT8 Blob[PCI_PATCH_LIST_BUFFER_SIZE];
  ZeroMem(Blob, sizeof Blob);
  Size = sizeof Blob;
  if (EFI_ERROR(Data->GetData(Data, &gPciConfigPatchListKeyGuid, Blob, &Size)))
    return;
  // The length GetData reports bounds the read too, should it differ from
  // the one GetSize gave.
  ForEachPciPatch(Blob, MIN(Size, (UINTN)sizeof Blob), ApplyVisitor, nullptr);
}
