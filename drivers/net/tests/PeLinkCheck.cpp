// Entry of a PE32+ image that exists only to be linked: the driver's use of
// its hardware layer, names and carried firmware, so that a symbol the PE
// build of the library lacks fails the build.
#include "drivers/net/NicDriver.h"
#include "drivers/net/NicFirmware.h"
#include "drivers/net/NicHw.h"

EFI_STATUS EFIAPI NetLinkCheckEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  NicAdapter Adapter = {};
  NicHwContext Hw = {};
  Hw.Adapter = &Adapter;
  Adapter.HwContext = &Hw;
  CHAR16 *Name = nullptr;
  gNicComponentName.GetDriverName(&gNicComponentName, "eng", &Name);
  NicGetDriverName2(&gNicComponentName2, "en-US", &Name);
  NIC_LINK_INFO_PROTOCOL Info = {NicGetLinkInfo};
  Info.GetLinkInfo(&Info, nullptr, nullptr, nullptr);
  EFI_STATUS Status = HwResetAndStartFirmware(&Adapter);
  return gNicFirmwarePhy1[0] != 0 ? Status : EFI_SUCCESS;
}
