// PlatformPolicyDxe: the platform policy driver. Its entry publishes the
// platform's SMBIOS records, reserves the ACPI NVS page named by
// "AcpiGlobalVariable", resets the OS-boot marker, notes whether the
// graphics power-management bring-up is wanted, registers its callbacks,
// sets a board's turbo-ratio default and forwards a target-mode request
// from the SMC; everything later happens in the callbacks.
//
// The module's state lives here for its callbacks (and for the tests,
// which run the entry natively against the real core and the stand-ins).
#pragma once
#include "PlatformData.h"
#include "SmcIo.h"
#include "uefi/UefiServices.h"

// Variables the driver keeps.
#define ACPI_GLOBAL_VARIABLE_NAME u"AcpiGlobalVariable"
#define OS_BOOT_MARKER_VARIABLE_NAME u"korvaquonboot"
#define CPU_MAX_TURBO_RATIO_VARIABLE_NAME u"CpuMaxTurboRatio"
#define TARGET_MODE_VARIABLE_NAME u"target-mode"
#define NVME_DETECTED_VARIABLE_NAME u"NvmeDetected"

#define PLATFORM_VARIABLE_NV_BS (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)
#define PLATFORM_VARIABLE_NV_BS_RT (PLATFORM_VARIABLE_NV_BS | EFI_VARIABLE_RUNTIME_ACCESS)

// The board whose turbo ratio gets a default, and the default.
#define TURBO_DEFAULT_BOARD_CODE "w407"
#define TURBO_DEFAULT_BOARD_REVISION 6
#define TURBO_DEFAULT_RATIO 22

// "target-mode" as the SMC's request is forwarded: "EN" and eight zeros.
#define TARGET_MODE_VALUE_SIZE 10

// ---- Module state ---------------------------------------------------------------

// Not 0: the graphics power-management bring-up is wanted (the first
// GraphicsPmHob asks for it).
extern UINT8 GraphicsPmFlag;
// 1 once the maker's operating system announced its start.
extern UINT8 OsBootFlag;

// The events the entry creates, in its order; the driver never closes them.
struct PlatformEvents {
  EFI_EVENT ExitBootServices;
  EFI_EVENT ExitBootServicesForeignOs;
  EFI_EVENT OsBoot;
  VOID *OsBootRegistration;
  EFI_EVENT ReadyToBoot; // NULL below a 2.0 system table
  EFI_EVENT PciPatch;
};
extern PlatformEvents gPlatformEvents;

// Protocols found once and kept; NULL until then.
extern SMC_IO_PROTOCOL *mSmcIo;
extern PLATFORM_DATA_PROTOCOL *mPlatformData;
extern VOID *mPlatformNvsArea;

// ---- Entry and its steps --------------------------------------------------------

// Always EFI_SUCCESS.
EFI_STATUS EFIAPI PlatformPolicyDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Reserves one page of ACPI NVS memory below 4 GiB and names it in
// "AcpiGlobalVariable"; no page, no variable.
void PublishAcpiGlobalVariable(void);
// On board w407 revision 6 without a readable "CpuMaxTurboRatio", creates
// it with the default.
void ApplyBoardTurboDefault(void);
// Consumes a pending target-mode request (bit 0 of FAC0's first byte):
// "target-mode" is written when it is set, and FAC0 is written back with
// the bit clear either way.
void ForwardTargetModeRequest(void);

// PlatformDataProtocol, located on first use and kept.
PLATFORM_DATA_PROTOCOL *LocatePlatformData(void);

// ---- Callbacks ------------------------------------------------------------------

void EFIAPI PlatformOnExitBootServices(EFI_EVENT Event, VOID *Context);
void EFIAPI PlatformOnExitBootServicesForeignOs(EFI_EVENT Event, VOID *Context);
void EFIAPI PlatformOnOsBoot(EFI_EVENT Event, VOID *Context);
// Applies the turbo-ratio limit and records the kind of mass storage in
// "NvmeDetected" (ReadyToBoot.cpp).
void EFIAPI PlatformOnReadyToBoot(EFI_EVENT Event, VOID *Context);
