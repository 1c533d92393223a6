// The debug-image-info table: one slot per loaded image that asked for one,
// read by an external debugger that may stop the processor at any moment.
// Bit 0 of UpdateStatus is set for the whole of every change and bit 1
// marks that the table changed; a larger slot array replaces the old one
// only once it holds a full copy.
#include "core/Image.h"
#include "core/Memory.h"
#include "lib/support/Memory.h"

constinit EFI_DEBUG_IMAGE_INFO_TABLE_HEADER gDebugImageInfoTableHeader = {};
constinit UINT32 gDebugImageInfoTableCapacity = 0;

namespace {

EFI_DEBUG_IMAGE_INFO_TABLE_HEADER &Header() {
  return gDebugImageInfoTableHeader;
}

// A free slot, growing the array by DEBUG_IMAGE_INFO_TABLE_GROWTH slots
// when every slot is taken; NULL when it cannot grow.
EFI_DEBUG_IMAGE_INFO *FreeSlot() {
  EFI_DEBUG_IMAGE_INFO *Slots = Header().EfiDebugImageInfoTable;
  if (Header().TableSize < gDebugImageInfoTableCapacity) {
    for (UINT32 I = 0; I < gDebugImageInfoTableCapacity; ++I) {
      if (Slots[I].NormalImage == nullptr)
        return &Slots[I];
    }
  }
  UINT64 NewCapacity = (UINT64)gDebugImageInfoTableCapacity + DEBUG_IMAGE_INFO_TABLE_GROWTH;
  if (NewCapacity > MAX_UINT32)
    return nullptr;
  EFI_DEBUG_IMAGE_INFO *Grown =
      (EFI_DEBUG_IMAGE_INFO *)AllocateZeroPool((UINTN)NewCapacity * sizeof(EFI_DEBUG_IMAGE_INFO));
  if (Grown == nullptr)
    return nullptr;
  if (Slots != nullptr) {
    CopyMem(Grown, Slots, gDebugImageInfoTableCapacity * sizeof(EFI_DEBUG_IMAGE_INFO));
    Header().EfiDebugImageInfoTable = Grown;
    FreePool(Slots);
  } else {
    Header().EfiDebugImageInfoTable = Grown;
  }
  EFI_DEBUG_IMAGE_INFO *First = &Grown[gDebugImageInfoTableCapacity];
  gDebugImageInfoTableCapacity = (UINT32)NewCapacity;
  return First;
}

} // namespace

void AddDebugImageInfoEntry(EFI_LOADED_IMAGE_PROTOCOL *LoadedImage, EFI_HANDLE ImageHandle) {
  Header().UpdateStatus |= EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS;
  EFI_DEBUG_IMAGE_INFO *Slot = FreeSlot();
  if (Slot != nullptr) {
    EFI_DEBUG_IMAGE_INFO_NORMAL *Record =
        (EFI_DEBUG_IMAGE_INFO_NORMAL *)AllocateZeroPool(sizeof(EFI_DEBUG_IMAGE_INFO_NORMAL));
    if (Record != nullptr) {
      Record->ImageInfoType = EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL;
      Record->LoadedImageProtocolInstance = LoadedImage;
      Record->ImageHandle = ImageHandle;
      Slot->NormalImage = Record;
      Header().TableSize += 1;
      Header().UpdateStatus |= EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED;
    }
  }
  Header().UpdateStatus &= ~EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS;
}

void RemoveDebugImageInfoEntry(EFI_HANDLE ImageHandle) {
  Header().UpdateStatus |= EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS;
  EFI_DEBUG_IMAGE_INFO *Slots = Header().EfiDebugImageInfoTable;
  for (UINT32 I = 0; I < gDebugImageInfoTableCapacity; ++I) {
    EFI_DEBUG_IMAGE_INFO_NORMAL *Record = Slots[I].NormalImage;
    if (Record == nullptr || Record->ImageHandle != ImageHandle)
      continue;
    Slots[I].NormalImage = nullptr;
    FreePool(Record);
    Header().TableSize -= 1;
    Header().UpdateStatus |= EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED;
    break;
  }
  Header().UpdateStatus &= ~EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS;
}
