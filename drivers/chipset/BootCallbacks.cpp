// The driver's event callbacks besides the lock-down: the NHLT table and
// the NVS area's filling at EndOfDxe, the boot-clear port at ReadyToBoot,
// and the Serial-IO power-down at ExitBootServices and legacy boot.
#include "drivers/chipset/ChipsetDxe.h"
#include "hw/PchRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/support/SystemTable.h"

namespace {

// The HD-Audio controller answers on PCI (a board may have none).
BOOLEAN HdAudioPresent(void) {
  return MmioRead16(PciEcamAddress(0, PCH_HDA_DEVICE, PCH_HDA_FUNCTION, PCI_VENDOR_ID)) !=
         PCI_NO_DEVICE;
}

} // namespace

// The NHLT fields of the NVS area come first: the filling of the rest
// follows whether or not a table was built.
void EFIAPI ChipsetOnEndOfDxe(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  gBS->CloseEvent(Event);
  gChipset.EndOfDxeEvent = nullptr;
  const VOID *HdAudio =
      LocatePolicyConfigBlock(&gChipsetPolicyProtocolGuid, &gHdAudioConfigBlockGuid);
  if (HdAudioPresent() && (ConfigRead8(CHIPSET_CONFIG_AUDIO) & CHIPSET_AUDIO_BUILD_NHLT) != 0) {
    BuildNhltTable(HdAudio);
    if (PublishNhltLocation(HdAudio))
      ReserveEarlySteppingBuffer();
  }
  FillChipsetNvsArea();
}

void EFIAPI ChipsetOnReadyToBoot(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  if (Event != nullptr) {
    gBS->CloseEvent(Event);
    gChipset.ReadyToBootEvent = nullptr;
  }
  if (gChipset.BootClearPort != 0)
    IoWrite32(gChipset.BootClearPort, 0);
}

// Runs inside ExitBootServices: no allocation, no boot service.
void EFIAPI ChipsetOnExitBootServices(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  SerialIoEnterD3();
}

void EFIAPI ChipsetOnLegacyBoot(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  if (Event != nullptr) {
    gBS->CloseEvent(Event);
    gChipset.LegacyBootEvent = nullptr;
  }
  SerialIoEnterD3();
}
