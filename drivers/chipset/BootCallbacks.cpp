// The driver's event callbacks besides the lock-down: the NVS area's
// filling at EndOfDxe, the boot-clear port at ReadyToBoot, and the
// Serial-IO power-down at ExitBootServices and legacy boot; and the eMMC
// tuning member until the tuning itself is built.
#include "drivers/chipset/ChipsetDxe.h"
#include "lib/hal/Hal.h"
#include "lib/support/SystemTable.h"

void EFIAPI ChipsetOnEndOfDxe(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  gBS->CloseEvent(Event);
  gChipset.EndOfDxeEvent = nullptr;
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

EFI_STATUS EFIAPI RunEmmcHs400Tuning(VOID *This, UINT8 Revision, EMMC_PARTITION_INFO *Info,
                                     EMMC_TUNING_RESULT *Result) {
  (void)This;
  (void)Revision;
  (void)Info;
  if (Result != nullptr)
    Result->Valid = 0;
  return EFI_UNSUPPORTED;
}
