// Stand-ins for the services whose owners are not built yet: every call is
// refused with EFI_UNSUPPORTED and changes nothing (see PendingServices.h).
#include "core/PendingServices.h"

EFI_STATUS EFIAPI Dispatch(void) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Schedule(EFI_HANDLE, const EFI_GUID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Trust(EFI_HANDLE, const EFI_GUID *) {
  return EFI_UNSUPPORTED;
}
