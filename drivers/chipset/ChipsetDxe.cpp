// ChipsetDxe's entry: it takes the earlier phase's configuration, publishes
// the chipset's ACPI NVS area, creates the Serial-IO handles and registers
// the callbacks that do the rest of the driver's work. It needs no other
// module's protocol: what it depends on is looked up in the callbacks.
#include "drivers/chipset/ChipsetDxe.h"

#include "lib/support/Base.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"
#include "lib/support/S3BootScript.h"
#include "lib/support/SystemTable.h"
#include "lib/timer/TscTimer.h"
#include "uefi/Guids.h"

constinit CHIPSET_MODULE gChipset = {};

UINT8 ConfigRead8(UINT32 Offset) {
  return gChipset.Config[Offset];
}

UINT16 ConfigRead16(UINT32 Offset) {
  return ReadUnaligned16(gChipset.Config + Offset);
}

UINT32 ConfigRead32(UINT32 Offset) {
  return ReadUnaligned32(gChipset.Config + Offset);
}

namespace {

// The system tables from this revision on know CreateEventEx and the
// ReadyToBoot and legacy-boot groups.
constexpr UINT32 kRevisionWithEventGroups = 0x20000;

// A configuration HOB shorter than the whole configuration, made whole.
constinit UINT8 WholeConfig[CHIPSET_CONFIG_SIZE] = {};

void InstallEmmcTuning(void) {
  if ((ConfigRead32(CHIPSET_CONFIG_EMMC) & CHIPSET_EMMC_MODE_MASK) != CHIPSET_EMMC_MODE_HS400)
    return;
  gChipset.EmmcTuning.RunEmmcHs400Tuning = RunEmmcHs400Tuning;
  EFI_HANDLE Handle = nullptr;
  if (!EFI_ERROR(gBS->InstallMultipleProtocolInterfaces(&Handle, &gEmmcTuningProtocolGuid,
                                                        &gChipset.EmmcTuning, nullptr)))
    gChipset.EmmcHandle = Handle;
}

// The area the chipset's ACPI code reads, zeroed; without it nothing is
// published and nothing writes an area.
void PublishNvsArea(void) {
  CHIPSET_NVS_AREA *Area = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiACPIMemoryNVS, sizeof(CHIPSET_NVS_AREA), (VOID **)&Area)) ||
      Area == nullptr)
    return;
  ZeroMem(Area, sizeof *Area);
  gChipset.NvsProtocol.Area = Area;
  EFI_HANDLE Handle = gChipset.ImageHandle;
  gBS->InstallMultipleProtocolInterfaces(&Handle, &gChipsetNvsAreaProtocolGuid,
                                         &gChipset.NvsProtocol, nullptr);
}

void CopyNvsRecordsHob(void) {
  const void *Hob = GetFirstGuidHob(&gNvsRecordsHobGuid);
  if (Hob != nullptr && gChipset.NvsProtocol.Area != nullptr)
    CopyNvsRecords(Hob, gChipset.NvsProtocol.Area);
}

// Takes back what the entry made before the EndOfDxe event: the core
// frees a driver whose entry fails, so nothing may point into its image
// (the protocol records and the S3 library's state live there). The
// debug-mask protocol is taken off by the image's entry stub.
void UndoEntry(void) {
  if (gChipset.EmmcHandle != nullptr) {
    gBS->UninstallMultipleProtocolInterfaces(gChipset.EmmcHandle, &gEmmcTuningProtocolGuid,
                                             &gChipset.EmmcTuning, nullptr);
    gChipset.EmmcHandle = nullptr;
  }
  if (gChipset.NvsProtocol.Area != nullptr) {
    gBS->UninstallMultipleProtocolInterfaces(gChipset.ImageHandle, &gChipsetNvsAreaProtocolGuid,
                                             &gChipset.NvsProtocol, nullptr);
    gBS->FreePool(gChipset.NvsProtocol.Area);
    gChipset.NvsProtocol.Area = nullptr;
  }
  S3BootScriptLibDestructor();
}

void RegisterPciEnumerationComplete(void) {
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ChipsetOnPciEnumerationComplete,
                                 nullptr, &Event)))
    return;
  gChipset.PciEnumerationEvent = Event;
  gBS->RegisterProtocolNotify(&gEfiPciEnumerationCompleteProtocolGuid, Event,
                              &gChipset.PciEnumerationRegistration);
  // Once now: the PCI bus driver may have finished before this driver ran.
  gBS->SignalEvent(Event);
}

} // namespace

EFI_STATUS EFIAPI ChipsetDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gChipset.ImageHandle = ImageHandle;
  gChipset.SystemTable = SystemTable;
  EfiGetSystemConfigurationTable(&gEfiHobListGuid, &gChipset.HobList);
  SetHobList(gChipset.HobList);

  SetUpTscFrequencyTable();
  S3BootScriptLibConstructor();

  EfiGetSystemConfigurationTable(&gEfiDxeServicesTableGuid, (void **)&gChipset.DxeServices);
  // Without a configuration the driver runs on an all-zero one (the
  // lock-down steps that no option guards still run); a short one keeps
  // the fields it holds.
  const UINT8 *Config =
      AcceptChipsetConfigHob(GetFirstGuidHob(&gChipsetConfigHobGuid), WholeConfig);
  gChipset.Config = Config != nullptr ? Config : gZeroChipsetConfig;

  InstallEmmcTuning();
  PublishNvsArea();
  CopyNvsRecordsHob();

  EFI_STATUS Status =
      gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ChipsetOnEndOfDxe, nullptr,
                         &gEfiEndOfDxeEventGroupGuid, &gChipset.EndOfDxeEvent);
  if (EFI_ERROR(Status)) {
    UndoEntry();
    return Status;
  }

  InstallSerialIoHandles();
  RegisterPciEnumerationComplete();
  BOOLEAN Groups = SystemTable->Hdr.Revision >= kRevisionWithEventGroups;
  if (Groups)
    gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ChipsetOnReadyToBoot, nullptr,
                       &gEfiEventReadyToBootGuid, &gChipset.ReadyToBootEvent);
  gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, ChipsetOnExitBootServices, nullptr,
                   &gChipset.ExitBootServicesEvent);
  if (Groups)
    gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ChipsetOnLegacyBoot, nullptr,
                       &gEfiEventLegacyBootGuid, &gChipset.LegacyBootEvent);
  return Status;
}
