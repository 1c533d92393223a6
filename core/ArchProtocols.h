// The architectural protocols the core relies on, as module pointers that
// the rest of the core reads. Each stays NULL until its producer installs
// the protocol and the core's install notification stores it; the runtime
// protocol pointer starts at the core's own template, which collects
// runtime images and EVT_RUNTIME events until the real protocol arrives.
//
//   if (gCpu != NULL)
//     gCpu->DisableInterrupt(gCpu);
//
// Start-up (STARTUP_STEP_ARCH_WATCH) watches both tables; STARTUP_STEP_MISSING_ARCH
// reports the first required protocol that never came:
//
//   WatchArchProtocols(gArchProtocolTable);
//   WatchArchProtocols(gOptionalArchProtocolTable);
//   ...
//   ReportMissingArchProtocols();
#pragma once
#include "uefi/Protocol/Bds.h"
#include "uefi/Protocol/Cpu.h"
#include "uefi/Protocol/Metronome.h"
#include "uefi/Protocol/Runtime.h"
#include "uefi/Protocol/Security.h"
#include "uefi/Protocol/Security2.h"
#include "uefi/Protocol/SmmBase2.h"
#include "uefi/Protocol/Timer.h"
#include "uefi/Protocol/WatchdogTimer.h"

extern EFI_SECURITY_ARCH_PROTOCOL *gSecurity;
extern EFI_CPU_ARCH_PROTOCOL *gCpu;
extern EFI_METRONOME_ARCH_PROTOCOL *gMetronome;
extern EFI_TIMER_ARCH_PROTOCOL *gTimer;
extern EFI_BDS_ARCH_PROTOCOL *gBds;
extern EFI_WATCHDOG_TIMER_ARCH_PROTOCOL *gWatchdog;
extern EFI_SECURITY2_ARCH_PROTOCOL *gSecurity2;
extern EFI_SMM_BASE2_PROTOCOL *gSmmBase2;

// The core's stand-in record and the pointer to the protocol of record.
extern EFI_RUNTIME_ARCH_PROTOCOL gRuntimeTemplate;
extern EFI_RUNTIME_ARCH_PROTOCOL *gRuntime;

// One watched protocol.
typedef struct {
  const EFI_GUID *ProtocolGuid; // NULL ends a table
  VOID *Interface;              // the address of the module pointer (T *) it fills, or NULL
  EFI_EVENT Event;              // the install notification
  VOID *Registration;           // its RegisterProtocolNotify key
  BOOLEAN Present;              // seen at least once
  const CHAR8 *Name;            // for the boot log
} ArchProtocolEntry;

// The protocols a boot needs, in the order they are reported missing.
#define ARCH_PROTOCOL_COUNT 13
extern ArchProtocolEntry gArchProtocolTable[ARCH_PROTOCOL_COUNT + 1];
// Stored when they come, never reported missing.
#define OPTIONAL_ARCH_PROTOCOL_COUNT 2
extern ArchProtocolEntry gOptionalArchProtocolTable[OPTIONAL_ARCH_PROTOCOL_COUNT + 1];

// Creates the install notification of every row (TPL_CALLBACK, the row as
// its context) and registers it for its GUID. Nothing is signalled: a
// protocol installed before this call is seen with the next install of
// its GUID.
void WatchArchProtocols(ArchProtocolEntry *Table);

// The notification: stores the newly installed interface (a NULL one is
// not stored), hooks the core's tick into a new timer protocol, hands the
// runtime template's lists to a new runtime protocol, and recomputes the
// four tables' header CRCs.
void EFIAPI OnArchProtocolInstalled(EFI_EVENT Event, VOID *Context);

// Reports the error code of a missing architectural protocol once, at the
// first row of gArchProtocolTable that never came, and names every missing
// one in the boot log. TRUE when all are present.
BOOLEAN ReportMissingArchProtocols(void);
