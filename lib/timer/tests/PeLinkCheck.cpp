// Entry of a PE32+ image that exists only to be linked: a driver's use of
// lib/timer, so that a symbol the PE build of the library lacks fails the
// build.
#include "lib/support/SystemTable.h"
#include "lib/timer/TscTimer.h"

extern "C" EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SetSystemTableGlobals(ImageHandle, SystemTable);
  SetUpTscFrequencyTable();
  return gTscFrequency != 0 ? EFI_SUCCESS : (EFI_STATUS)CalibrateTsc();
}
