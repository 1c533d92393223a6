// The platform policy driver's entry and the work it does at start-up.
#include "drivers/platform/PlatformPolicyDxe.h"

#include "PlatformHobs.h"
#include "PlatformPolicy.h"
#include "SystemVariable.h"
#include "VendorVariable.h"
#include "drivers/platform/PciPatches.h"
#include "drivers/platform/SmbiosRecords.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"
#include "lib/timer/TscTimer.h"
#include "uefi/Guids.h"

constinit UINT8 GraphicsPmFlag = 0;
constinit UINT8 OsBootFlag = 0;
constinit PlatformEvents gPlatformEvents = {};
constinit SMC_IO_PROTOCOL *mSmcIo = nullptr;
constinit PLATFORM_DATA_PROTOCOL *mPlatformData = nullptr;
constinit VOID *mPlatformNvsArea = nullptr;

namespace {

// The ACPI code addresses the page with 32 bits.
constexpr EFI_PHYSICAL_ADDRESS kAcpiPageLimit = 0xFFFFFFFF;

// Between TPL_APPLICATION and TPL_CALLBACK: the OS-boot notification runs
// before any callback-level work the installer's code queues.
constexpr EFI_TPL kOsBootNotifyTpl = 7;

// The request bit of FAC0's first byte.
constexpr UINT8 kTargetModeRequestBit = 0x01;

// The first HOB named Guid whose data holds at least MinimumSize bytes; a
// shorter one counts as absent.
const UINT8 *FirstHobData(const EFI_GUID *Guid, UINTN MinimumSize) {
  const void *Hob = GetFirstGuidHob(Guid);
  if (Hob == nullptr || GET_GUID_HOB_DATA_SIZE(Hob) < MinimumSize)
    return nullptr;
  return (const UINT8 *)GET_GUID_HOB_DATA(Hob);
}

void DeleteOsBootMarker() {
  gRT->SetVariable(OS_BOOT_MARKER_VARIABLE_NAME, &gVendorVariableGuid, PLATFORM_VARIABLE_NV_BS_RT,
                   0, nullptr);
}

void ReadGraphicsPmFlag() {
  const UINT8 *Data = FirstHobData(&gGraphicsPmHobGuid, GRAPHICS_PM_HOB_DATA_SIZE);
  if (Data != nullptr)
    GraphicsPmFlag = Data[GRAPHICS_PM_HOB_FLAG_OFFSET];
}

// Failures are ignored: a callback that cannot be registered only leaves
// its work undone.
void CreatePlatformEvents() {
  PlatformEvents &E = gPlatformEvents;
  gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, PlatformOnExitBootServices, nullptr,
                   &E.ExitBootServices);
  gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, PlatformOnExitBootServicesForeignOs,
                   nullptr, &E.ExitBootServicesForeignOs);
  if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, kOsBootNotifyTpl, PlatformOnOsBoot, nullptr,
                                  &E.OsBoot)))
    gBS->RegisterProtocolNotify(&gOsBootNotifyProtocolGuid, E.OsBoot, &E.OsBootRegistration);
  // Event groups, ReadyToBoot among them, came with the 2.0 tables.
  if (gST->Hdr.Revision >= EFI_2_00_SYSTEM_TABLE_REVISION)
    gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PlatformOnReadyToBoot, nullptr,
                       &gEfiEventReadyToBootGuid, &E.ReadyToBoot);
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PlatformOnPciPatchEvent, nullptr,
                     &gPciPatchEventGroupGuid, &E.PciPatch);
}

} // namespace

PLATFORM_DATA_PROTOCOL *LocatePlatformData(void) {
  if (mPlatformData == nullptr &&
      EFI_ERROR(gBS->LocateProtocol(&gPlatformDataProtocolGuid, nullptr, (VOID **)&mPlatformData)))
    mPlatformData = nullptr;
  return mPlatformData;
}

void PublishAcpiGlobalVariable(void) {
  // The variable must never name memory the map does not reserve. It is
  // non-volatile: a copy an earlier boot left names that boot's page, so
  // without a page of this boot's it is deleted, and a page it cannot
  // name is given back.
  EFI_PHYSICAL_ADDRESS Page = kAcpiPageLimit;
  if (!EFI_ERROR(gBS->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page))) {
    if (!EFI_ERROR(gRT->SetVariable(ACPI_GLOBAL_VARIABLE_NAME, &gEfiAcpiVariableGuid,
                                    PLATFORM_VARIABLE_NV_BS, sizeof Page, &Page)))
      return;
    gBS->FreePages(Page, 1);
  }
  gRT->SetVariable(ACPI_GLOBAL_VARIABLE_NAME, &gEfiAcpiVariableGuid, PLATFORM_VARIABLE_NV_BS, 0,
                   nullptr);
}

void ApplyBoardTurboDefault(void) {
  const UINT8 *BoardId = FirstHobData(&gBoardIdHobGuid, BOARD_ID_CODE_SIZE);
  const UINT8 *Revision = FirstHobData(&gBoardRevisionHobGuid, BOARD_REVISION_HOB_DATA_SIZE);
  if (BoardId == nullptr || Revision == nullptr ||
      CompareMem(BoardId, TURBO_DEFAULT_BOARD_CODE, BOARD_ID_CODE_SIZE) != 0 ||
      ReadUnaligned32(Revision) != TURBO_DEFAULT_BOARD_REVISION)
    return;
  UINT8 Ratio = 0;
  UINTN Size = sizeof Ratio;
  // Any failure (absent, another size) counts as no setting of the user's.
  if (!EFI_ERROR(gRT->GetVariable(CPU_MAX_TURBO_RATIO_VARIABLE_NAME, &gVendorVariableGuid, nullptr,
                                  &Size, &Ratio)))
    return;
  Ratio = TURBO_DEFAULT_RATIO;
  gRT->SetVariable(CPU_MAX_TURBO_RATIO_VARIABLE_NAME, &gVendorVariableGuid, PLATFORM_VARIABLE_NV_BS,
                   sizeof Ratio, &Ratio);
}

void ForwardTargetModeRequest(void) {
  SMC_IO_PROTOCOL *Smc = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gSmcIoProtocolGuid, nullptr, (VOID **)&Smc)) || Smc == nullptr)
    return;
  mSmcIo = Smc;
  UINT8 Size = 0;
  UINT32 Type;
  UINT8 Attributes;
  if (EFI_ERROR(Smc->GetKeyInfo(Smc, SMC_KEY_FAC0, &Size, &Type, &Attributes)))
    return;
  // The size comes from the SMC: only a value the buffer holds is read
  // and written back (no SMC value is longer).
  if (Size == 0 || Size > SMC_KEY_VALUE_MAX)
    return;
  UINT8 Value[SMC_KEY_VALUE_MAX];
  ZeroMem(Value, sizeof Value);
  if (EFI_ERROR(Smc->ReadValue(Smc, SMC_KEY_FAC0, Size, Value)))
    return;
  if ((Value[0] & kTargetModeRequestBit) != 0) {
    UINT8 Mode[TARGET_MODE_VALUE_SIZE] = {'E', 'N'};
    gRT->SetVariable(TARGET_MODE_VARIABLE_NAME, &gSystemVariableGuid, PLATFORM_VARIABLE_NV_BS,
                     sizeof Mode, Mode);
  }
  // The request is taken: the SMC holds it cleared from here on.
  Value[0] &= (UINT8)~kTargetModeRequestBit;
  Smc->WriteValue(Smc, SMC_KEY_FAC0, Size, Value);
}

EFI_STATUS EFIAPI PlatformPolicyDxeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // The entry stub has set the globals, the HOB list and the debug mask;
  // the TSC rate is the module's own copy, for the delays of its callbacks.
  SetUpTscFrequencyTable();
  PublishHobSmbiosRecords();
  PublishAcpiGlobalVariable();
  DeleteOsBootMarker();
  ReadGraphicsPmFlag();
  CreatePlatformEvents();
  AddCacheInfoRecords();
  AddProcessorInfoRecords();
  ApplyBoardTurboDefault();
  ForwardTargetModeRequest();
  return EFI_SUCCESS;
}
