// The network driver's module entry, its Unload and its ExitBootServices
// callback.
#include "NicDriver.h"
#include "NicUndi.h"

#include "VendorVariable.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/LoadedImage.h"

EFI_EVENT ExitBootServicesEvent = nullptr;

namespace {

// The platform turns the driver off with the one byte 1.
constexpr UINT8 kSkipDriver = 1;

BOOLEAN PlatformSkipsDriver() {
  UINT8 Value = 0;
  UINTN Size = sizeof Value;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)u"SkipXgbe", (EFI_GUID *)&gVendorVariableGuid,
                                       nullptr, &Size, &Value);
  return !EFI_ERROR(Status) && Size == sizeof Value && Value == kSkipDriver;
}

} // namespace

EFI_STATUS EFIAPI NicDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  // Refused, the image is unloaded: the entry stub takes the debug mask
  // off its handle on the way out.
  if (PlatformSkipsDriver())
    return EFI_UNSUPPORTED;

  // When the core refuses a protocol or the ExitBootServices event, the
  // driver does not stay half made (without the event nothing would quiesce
  // the controllers when the OS takes over): what the entry made is undone
  // and the refusal is its result. Only a missing descriptor (no pool)
  // lets it go on: Start then refuses.
  gNicDriverBinding.ImageHandle = ImageHandle;
  gNicDriverBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiDriverBindingProtocolGuid, &gNicDriverBinding, nullptr);
  if (EFI_ERROR(Status))
    return Status;
  Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiComponentNameProtocolGuid, &gNicComponentName, &gEfiComponentName2ProtocolGuid,
      &gNicComponentName2, nullptr);
  if (EFI_ERROR(Status)) {
    gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDriverBindingProtocolGuid,
                                             &gNicDriverBinding, nullptr);
    return Status;
  }

  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_IMAGE_UNLOAD FormerUnload = nullptr;
  if (!EFI_ERROR(gBS->OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Image,
                                   ImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) &&
      Image != nullptr) {
    FormerUnload = Image->Unload;
    Image->Unload = NicDriverUnload;
  }

  Status = gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, NicExitBootServicesNotify,
                            nullptr, &ExitBootServicesEvent);
  if (EFI_ERROR(Status)) {
    ExitBootServicesEvent = nullptr;
    if (Image != nullptr)
      Image->Unload = FormerUnload;
    gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDriverBindingProtocolGuid,
                                             &gNicDriverBinding, &gEfiComponentNameProtocolGuid,
                                             &gNicComponentName, &gEfiComponentName2ProtocolGuid,
                                             &gNicComponentName2, nullptr);
    return Status;
  }
  PxeBuild();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NicDriverUnload(EFI_HANDLE ImageHandle) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status))
    return Status;
  for (UINTN I = 0; I < Count; ++I)
    gBS->DisconnectController(Handles[I], ImageHandle, nullptr);
  gBS->FreePool(Handles);
  if (NicInterfaceCount != 0)
    return EFI_INVALID_PARAMETER;

  // Nothing is freed before the protocols are gone: a refused uninstall
  // leaves a whole driver behind, not one whose descriptor is freed.
  Status = gBS->UninstallMultipleProtocolInterfaces(
      ImageHandle, &gEfiDriverBindingProtocolGuid, &gNicDriverBinding,
      &gEfiComponentNameProtocolGuid, &gNicComponentName, &gEfiComponentName2ProtocolGuid,
      &gNicComponentName2, nullptr);
  if (EFI_ERROR(Status))
    return Status;
  // The debug mask lives in this image too.
  UninstallModuleDebugMask(ImageHandle);
  Status = PxeFree();
  if (EFI_ERROR(Status))
    return Status;
  // Only an event the entry made is closed.
  if (ExitBootServicesEvent != nullptr) {
    Status = gBS->CloseEvent(ExitBootServicesEvent);
    if (EFI_ERROR(Status))
      return Status;
    ExitBootServicesEvent = nullptr;
  }
  return EFI_SUCCESS;
}

VOID EFIAPI NicExitBootServicesNotify(EFI_EVENT, VOID *) {
  // Every slot, whatever the count says, and every started interface, not
  // only active ones: SHUTDOWN leaves the engines running.
  for (UINTN I = 0; I < NIC_INTERFACE_SLOTS; ++I) {
    NicDevice *Device = NicDeviceList[I];
    if (Device == nullptr)
      continue;
    Device->Adapter.Active = 0;
    NicQuiesce(&Device->Adapter);
  }
}
