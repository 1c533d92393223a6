// The status codes the core reports, and the one call that reports them.
// On this board the status-code sink is the machine's recorder, reached
// through lib/hal; a real board would route the same call to its
// status-code driver.
//
//   ReportCoreStatusCode(EFI_PROGRESS_CODE, CORE_CODE_DXE_ENTRY);
#pragma once
#include "lib/hal/Hal.h"

// Code types.
#define EFI_PROGRESS_CODE 0x00000001U
#define EFI_ERROR_CODE 0x00000002U
#define EFI_ERROR_MAJOR 0x80000000U

// Values: the software class, the DXE-core and boot-service subclasses.
#define CORE_CODE_DXE_ENTRY 0x03041000U          // DXE core entered
#define CORE_CODE_HANDOFF_TO_NEXT 0x03041001U    // the boot-device selection takes over
#define CORE_CODE_NO_ARCH_PROTOCOL 0x03041000U   // error: an architectural protocol is missing
#define CORE_CODE_EXIT_BOOT_SERVICES 0x03101019U // boot services end
// Around each driver's entry; the data is the image handle (8 bytes).
#define CORE_CODE_DRIVER_INIT_BEGIN 0x03040002U // a driver's entry is called
#define CORE_CODE_DRIVER_INIT_END 0x03040003U   // ... and has returned

inline void ReportCoreStatusCode(UINT32 Type, UINT32 Value) {
  HalReportStatusCode(Type, Value, 0, nullptr, nullptr, 0);
}
