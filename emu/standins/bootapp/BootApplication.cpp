// The boot application (see BootApplication.h).
#include "emu/standins/bootapp/BootApplication.h"

#include "lib/support/Memory.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// Room for the entries the map buffer's own allocation adds.
constexpr UINTN kExtraDescriptors = 4;

void Say(EFI_SYSTEM_TABLE *St, const CHAR16 *Text) {
  if (St->ConOut != nullptr)
    St->ConOut->OutputString(St->ConOut, (CHAR16 *)Text);
}

// The memory map into a fresh pool buffer, for its key.
EFI_STATUS TakeMemoryMap(EFI_BOOT_SERVICES *Bs, UINTN *MapKey) {
  UINTN Size = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_STATUS Status = Bs->GetMemoryMap(&Size, nullptr, MapKey, &DescriptorSize, &Version);
  if (Status != EFI_BUFFER_TOO_SMALL)
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  Size += kExtraDescriptors * DescriptorSize;
  VOID *Map = nullptr;
  Status = Bs->AllocatePool(EfiLoaderData, Size, &Map);
  if (EFI_ERROR(Status))
    return Status;
  // The buffer stays allocated: an operating system keeps its map.
  return Bs->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map, MapKey, &DescriptorSize, &Version);
}

} // namespace

EFI_STATUS EFIAPI BootApplicationEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      Bs->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status))
    return Status;
  // The options come from whoever started us: exactly one routine address.
  BOOT_APPLICATION_OPTIONS Options;
  if (Loaded->LoadOptions == nullptr || Loaded->LoadOptionsSize != sizeof Options)
    return EFI_INVALID_PARAMETER;
  CopyMem(&Options, Loaded->LoadOptions, sizeof Options);
  if (Options.HandOff == 0)
    return EFI_INVALID_PARAMETER;
  auto HandOff = (BOOT_APPLICATION_HAND_OFF)(UINTN)Options.HandOff;

  Say(SystemTable, u"Boot application: taking the memory map and leaving the boot services\r\n");
  UINTN Calls = 0;
  do {
    UINTN MapKey = 0;
    Status = TakeMemoryMap(Bs, &MapKey);
    if (EFI_ERROR(Status))
      return Status;
    ++Calls;
    Status = Bs->ExitBootServices(ImageHandle, MapKey);
    // A stale key (the map changed after it was taken) asks for a fresh one.
  } while (Status == EFI_INVALID_PARAMETER && Calls < BOOT_APPLICATION_EXIT_ATTEMPTS);
  if (EFI_ERROR(Status))
    return Status;
  // From here on there are no boot services.
  HandOff(ImageHandle, Calls);
  return EFI_LOAD_ERROR;
}
