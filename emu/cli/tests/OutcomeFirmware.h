// The test firmware of dxe-emu's outcome tests (see OutcomeFirmware.cpp):
// what its board asks for in CMOS byte kOutcomeFirmwareCmosIndex.
#pragma once
#include "uefi/UefiBaseType.h"

#define kOutcomeFirmwareCmosIndex 0x40
#define kOutcomeFirmwareBoot 0          // the core's own boot
#define kOutcomeFirmwareInvalidOpcode 1 // ud2 after the diagnostics start-up
#define kOutcomeFirmwareBreakpoint 2    // int3 after it
#define kOutcomeFirmwarePageFault 3     // a write to an unmapped address
#define kOutcomeFirmwareColdReset 4     // a full reset through port 0xCF9

EFIAPI void OutcomeFirmwareEntry(void *HobStart);
