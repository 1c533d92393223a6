// The module entry of a PE32+ image that exists only to be linked: a
// driver's use of lib/timer, so that a symbol the PE build of the library
// lacks fails the build.
#include "lib/timer/MicroSecondDelay.h"
#include "lib/timer/TscTimer.h"
#include "uefi/UefiServices.h"

EFI_STATUS EFIAPI TimerLinkCheckEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  SetUpTscFrequencyTable();
  MicroSecondDelay(1);
  return gTscFrequency != 0 ? EFI_SUCCESS : (EFI_STATUS)CalibrateTsc();
}
