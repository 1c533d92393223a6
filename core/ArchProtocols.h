// The architectural protocols the core relies on, as module pointers that
// the rest of the core reads. Each stays NULL until its producer installs
// the protocol and the core's install notification stores it; the runtime
// protocol pointer starts at the core's own template, which collects
// runtime images and EVT_RUNTIME events until the real protocol arrives.
//
//   if (gCpu != NULL)
//     gCpu->DisableInterrupt(gCpu);
#pragma once
#include "uefi/Protocol/Cpu.h"
#include "uefi/Protocol/Runtime.h"
#include "uefi/Protocol/SmmBase2.h"
#include "uefi/Protocol/Timer.h"

extern EFI_CPU_ARCH_PROTOCOL *gCpu;
extern EFI_TIMER_ARCH_PROTOCOL *gTimer;
extern EFI_SMM_BASE2_PROTOCOL *gSmmBase2;

// The core's stand-in record and the pointer to the protocol of record.
extern EFI_RUNTIME_ARCH_PROTOCOL gRuntimeTemplate;
extern EFI_RUNTIME_ARCH_PROTOCOL *gRuntime;
