// The gauge seam: the performance log is not built yet, so a gauge
// records nothing and succeeds.
#include "core/Performance.h"

EFI_STATUS EFIAPI StartGaugeEx(const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                               UINT64 TimeStamp, UINT32 Identifier) {
  (void)Handle, (void)Token, (void)Module, (void)TimeStamp, (void)Identifier;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EndGaugeEx(const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                             UINT64 TimeStamp, UINT32 Identifier) {
  (void)Handle, (void)Token, (void)Module, (void)TimeStamp, (void)Identifier;
  return EFI_SUCCESS;
}
