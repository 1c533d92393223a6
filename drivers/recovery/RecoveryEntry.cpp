// The driver's entry, its protocol instance, the recovery mode and the
// module's pool helpers.
#include "drivers/recovery/RecoveryImageBoot.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

constinit RECOVERY_MODULE_STATE gRecovery = {};

constinit QIM_BOOT_PROTOCOL gQimBootProtocol = {QIM_BOOT_PROTOCOL_REVISION, VerifiedQimBoot,
                                                MountAndBootQim, SetRecoveryMode};

EFI_STATUS EFIAPI RecoveryImageBootEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)SystemTable; // ImageEntryStub has set the module's globals from it
  // One copy per boot: a second load of the driver finds the first's.
  VOID *Existing = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gQimBootProtocolGuid, nullptr, &Existing);
  if (!EFI_ERROR(Status)) {
    Status = EFI_ALREADY_STARTED;
  } else {
    EFI_HANDLE Handle = nullptr;
    Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gQimBootProtocolGuid,
                                                    &gQimBootProtocol, nullptr);
    if (!EFI_ERROR(Status)) {
      gRecovery.ImageHandle = ImageHandle;
      return EFI_SUCCESS;
    }
  }
  // The image is about to be unloaded: its mask protocol must not stay
  // behind pointing into it.
  gBS->UninstallProtocolInterface(ImageHandle, &gEfiDebugMaskProtocolGuid, &gDebugMaskProtocol);
  return Status;
}

EFI_STATUS EFIAPI SetRecoveryMode(QIM_BOOT_PROTOCOL *This, UINTN Mode) {
  (void)This;
  if (Mode > QIM_RECOVERY_MODE_NETWORK)
    return EFI_INVALID_PARAMETER;
  gRecovery.RecoveryMode = (UINT32)Mode;
  return EFI_SUCCESS;
}

VOID *AllocateZeroed(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer)))
    return nullptr;
  ZeroMem(Buffer, Size);
  return Buffer;
}

void FreeIfSet(VOID *Buffer) {
  if (Buffer != nullptr)
    gBS->FreePool(Buffer);
}
