// The first step of every module entry: make sure the processor saves and
// restores the SSE and AVX register state, so that compiled code may use
// those registers from the first instruction on.
//
//   EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
//     EnableXsaveState();
//     ...
//   }
#pragma once
#include "uefi/UefiBaseType.h"

#define CR4_OSXSAVE (1ULL << 18)
// XCR0: x87 (bit 0, always set), SSE (bit 1) and AVX (bit 2) state.
#define XCR0_SSE_AVX_STATE 0x6ULL

// When CR4.OSXSAVE is clear, sets it and adds SSE and AVX state to XCR0.
// An earlier module that already enabled XSAVE is left as it set things up.
void EnableXsaveState(void);
