// A reset the earlier phase left pending, carried out at PCI-enumeration-
// complete before the lock-down: the SMC is told, every reset listener is
// told, and the platform resets through port 0xCF9 or the ACPI sleep
// registers, or, for a global reset, after asking the management engine.
#include "SmcKey.h"
#include "drivers/chipset/ChipsetDxe.h"
#include "hw/AcpiPmRegisters.h"
#include "hw/PchRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/smc/Smc.h"
#include "lib/support/Hob.h"
#include "lib/support/SystemTable.h"
#include "lib/timer/MicroSecondDelay.h"

namespace {

// The management engine's global-reset request: to ME client 7 from host
// client 0 on HECI device 0, a 6-byte message whose reply (4 bytes) comes
// back over it; accepted when its top byte is 0.
constexpr UINT32 kHeciDevice = 0;
constexpr UINT8 kHeciHostAddress = 0;
constexpr UINT8 kHeciMeAddress = 7;
constexpr UINT32 kGlobalResetCommand = 0x00000B00;
constexpr UINT32 kGlobalResetArguments = 0x00000102; // bytes 02 01
constexpr UINT32 kGlobalResetLength = 6;
constexpr UINT32 kGlobalResetReplyLength = 4;
constexpr UINT32 kAcceptedReplyMax = 0x00FFFFFF;
// What the engine is given after it accepted, before the reset port is written.
constexpr UINTN kMeGlobalResetPauseUs = 1000000;

constexpr UINT8 kSmcDidResetSize = 8;
constexpr UINT8 kSmcPlatformResetValue = 8;

template <typename Protocol> Protocol *Locate(const EFI_GUID &Guid) {
  Protocol *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, (VOID **)&Interface)))
    return nullptr;
  return Interface;
}

// "LDWA" is read and written back unchanged (the SMC firmware gives the
// write its meaning); nothing is written unless the read succeeded, and
// then only what was read.
void TellSmcOfReset(void) {
  UINT8 Length;
  UINT32 Type;
  UINT8 Attribute;
  SmcGetKeyInfo(SMC_KEY_LDWA, &Length, &Type, &Attribute);
  UINT8 Value[kSmcDidResetSize] = {};
  if (SmcReadKey(SMC_KEY_LDWA, sizeof Value, Value))
    SmcWriteKey(SMC_KEY_LDWA, sizeof Value, Value);
}

void ResetThroughPort(UINT8 Value) {
  IoWrite8(PCH_RESET_CONTROL_PORT, Value);
}

// The ACPI sleep registers' power-off: all GPEs off, the power-button
// status cleared, then sleep type S5 set and entered.
void PowerOff(void) {
  constexpr UINT32 SleepS5 = ACPI_SLP_TYP_S5 << ACPI_PM1_CNT_SLP_TYP_SHIFT;
  IoWrite32(PCH_ACPI_IO_BASE + ACPI_GPE0_EN_127_96, 0);
  IoWrite16(PCH_ACPI_IO_BASE + ACPI_PM1_STS, ACPI_PM1_STS_PWRBTN);
  UINT32 Control = IoRead32(PCH_ACPI_IO_BASE + ACPI_PM1_CNT);
  IoWrite32(PCH_ACPI_IO_BASE + ACPI_PM1_CNT,
            (Control & ~(ACPI_PM1_CNT_SLP_TYP_MASK | ACPI_PM1_CNT_SLP_EN)) | SleepS5);
  IoWrite32(PCH_ACPI_IO_BASE + ACPI_PM1_CNT, Control | SleepS5 | ACPI_PM1_CNT_SLP_EN);
}

void GlobalReset(void) {
  NotifyResetListeners(EfiResetPlatformSpecific, (VOID *)&gChipsetGlobalResetGuid);
  UINTN Etr3 = PCH_PWRM_BASE + PWRM_ETR3;
  MmioWrite32(Etr3, MmioRead32(Etr3) | PWRM_ETR3_CF9_GLOBAL_RESET);
  BOOLEAN Bypass = GetFirstGuidHob(&gMeResetBypassHobGuid) != nullptr ||
                   Locate<ME_RESET_BYPASS_PROTOCOL>(gMeResetBypassProtocolGuid) != nullptr;
  if (!Bypass && !EFI_ERROR(SendMeGlobalResetRequest()))
    MicroSecondDelay(kMeGlobalResetPauseUs);
  ResetThroughPort(PCH_RESET_COLD);
}

} // namespace

// This driver's build of lib/smc waits between mailbox polls with the
// microsecond delay on its own TSC rate. Defined beside the library's only
// user, so that every link that brings the library in finds it.
void SmcStall100us(void) {
  MicroSecondDelay(100);
}

void NotifyResetListeners(EFI_RESET_TYPE Type, VOID *ResetData) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gResetCallbackProtocolGuid, nullptr, &Count,
                                        &Handles)))
    return;
  for (UINTN I = 0; I < Count; ++I) {
    RESET_CALLBACK_PROTOCOL *Listener = nullptr;
    if (!EFI_ERROR(
            gBS->HandleProtocol(Handles[I], &gResetCallbackProtocolGuid, (VOID **)&Listener)) &&
        Listener != nullptr)
      Listener->Notify(Type, ResetData);
  }
  gBS->FreePool(Handles);
}

EFI_STATUS SendMeGlobalResetRequest(void) {
  if (PRE_GLOBAL_RESET_PROTOCOL *Pre =
          Locate<PRE_GLOBAL_RESET_PROTOCOL>(gPreGlobalResetProtocolGuid))
    Pre->PrepareGlobalReset();
  HECI_PROTOCOL *Heci = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gHeciProtocolGuid, nullptr, (VOID **)&Heci);
  if (EFI_ERROR(Status))
    return Status;
  UINT32 Mode = 0;
  if (EFI_ERROR(Heci->QueryMeMode(&Mode)) || Mode != ME_MODE_NORMAL)
    return EFI_UNSUPPORTED;
  if (ME_RESET_PREPARE_PROTOCOL *Prepare =
          Locate<ME_RESET_PREPARE_PROTOCOL>(gMeResetPrepareProtocolGuid))
    Prepare->PrepareForReset();
  // The reply comes back over the message: a writable buffer of whole
  // dwords, as the interface moves dwords.
  UINT32 Message[2] = {kGlobalResetCommand, kGlobalResetArguments};
  UINT32 ReplyLength = kGlobalResetReplyLength;
  Status = Heci->SendWithAck(kHeciDevice, Message, kGlobalResetLength, &ReplyLength,
                             kHeciHostAddress, kHeciMeAddress);
  if (EFI_ERROR(Status))
    return Status;
  return Message[0] <= kAcceptedReplyMax ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

void PerformPendingReset(void) {
  UINT32 Type = 0;
  BOOLEAN Global = FALSE;
  if (!ReadPendingReset(GetFirstGuidHob(&gPendingResetHobGuid), &Type, &Global))
    return;
  TellSmcOfReset();
  switch (Type) {
  case EfiResetCold:
    NotifyResetListeners(EfiResetCold, nullptr);
    ResetThroughPort(PCH_RESET_COLD);
    break;
  case EfiResetWarm:
    NotifyResetListeners(EfiResetWarm, nullptr);
    AsmWbinvd();
    ResetThroughPort(PCH_RESET_WARM);
    break;
  case EfiResetShutdown:
    NotifyResetListeners(EfiResetShutdown, nullptr);
    PowerOff();
    break;
  case EfiResetPlatformSpecific: {
    UINT8 PlatformReset = kSmcPlatformResetValue;
    SmcWriteKey(SMC_KEY_MSSN, sizeof PlatformReset, &PlatformReset);
    if (Global)
      GlobalReset();
    break;
  }
  default:
    break;
  }
}
