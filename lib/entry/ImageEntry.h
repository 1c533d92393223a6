// The start of every PE image of the firmware: ImageEntryStub is the
// image's entry point (lld-link /entry), built for each image by add_driver
// (cmake/Firmware.cmake) around the module entry the image names:
//
//   add_driver(ChipsetDxe ENTRY ChipsetDxeEntry SOURCES ChipsetDxe.cpp ...)
//
//   EFI_STATUS EFIAPI ChipsetDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
//     // gImageHandle, gST, gBS, gRT, the HOB list and lib/hal are ready here,
//     // and DebugPrint filters by the module's debug mask.
//   }
//
// Before the module entry runs, RunImageEntry:
//   - records the image handle and system table in lib/support's globals;
//   - finds the HOB list (the EFI_HOB_LIST_GUID configuration table) and in
//     it the machine table's GUID HOB, and refuses a table whose signature,
//     revision or size is not lib/hal's (the image then does not run);
//   - seeds the module's StackCookie from RDRAND;
//   - enables the SSE and AVX register state (EnableXsaveState);
//   - installs the module's EFI_DEBUG_MASK_PROTOCOL on the image handle,
//     with the mask from the generic-variable HOB (lib/debugsvc).
// The module entry's status is the image's. When it is an error, or the
// image is an application (the core unloads both as soon as the entry
// returns), the debug-mask protocol is taken off the image handle first,
// unless the image left the boot services (an operating-system loader
// that returns after ExitBootServices).
#pragma once
#include "uefi/UefiServices.h"

// The module's stack-protector value: 64 random bits with bits 8-15 clear
// (a zero byte stops a string copy that runs over the canary), seeded once
// per image before the module entry runs. 0 until then.
extern UINT64 StackCookie;
#define STACK_COOKIE_CLEAR_BITS 0xFF00ULL

// The work of ImageEntryStub, with the module entry as an argument (the
// stub of each image passes its own, and whether the image is an
// application).
// EFI_INVALID_PARAMETER: no system table. EFI_NOT_FOUND: no HOB list, or
// no machine-table HOB in it (or one too short to hold the address).
// EFI_INCOMPATIBLE_VERSION: the table's signature, revision or size is not
// this build's. Otherwise the module entry's status.
EFI_STATUS RunImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                         EFI_IMAGE_ENTRY_POINT ModuleEntry, BOOLEAN Application);
