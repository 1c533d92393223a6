// The debug print of every firmware module, the core included, and the
// module's debug mask that filters it. A message goes through the debug
// services' gate (software interrupt 0x21) into the core's boot log, so it
// works without boot services, in exception handlers and after
// ExitBootServices alike.
//
//   DebugPrint(DEBUG_INFO, "%a: controller %g at 0x%lx: %r\n", __func__, &Guid, Base, Status);
//
// The format is the firmware's print formatting (lib/support/Print.h):
// %a is a CHAR8 string, %s a CHAR16 string, %g a GUID, %r a status. The
// core's own diagnostics text (DiagPrint) has a smaller dialect of its own;
// a module never uses it.
//
// A message is printed when its level shares a bit with the module's mask:
// 0x80000000 (DEBUG_ERROR) until the module's entry replaces it with the
// mask of the generic-variable HOB, and then whatever a tool sets through
// the module's EFI_DEBUG_MASK_PROTOCOL. Image modules get that protocol
// installed on their image handle by ImageEntryStub (lib/entry); the core
// installs it in its start-up.
#pragma once
#include "uefi/Protocol/DebugMask.h"
#include "uefi/UefiServices.h"

// Message levels.
#define DEBUG_INIT 0x00000001u
#define DEBUG_WARN 0x00000002u
#define DEBUG_LOAD 0x00000004u
#define DEBUG_INFO 0x00000040u
#define DEBUG_VERBOSE 0x00400000u
#define DEBUG_ERROR 0x80000000u

// The module's mask before its entry looks for the generic-variable HOB.
#define DEBUG_MASK_DEFAULT DEBUG_ERROR

// Prints through the debug services' formatted-print service when Level
// shares a bit with the module's mask; returns the number of characters
// printed (0 when filtered). C linkage: assembly may name it too.
extern "C" UINTN EFIAPI DebugPrint(UINTN Level, const CHAR8 *Format, ...);

// The module's EFI_DEBUG_MASK_PROTOCOL (revision 0x10000): GetDebugMask
// refuses a NULL pointer with EFI_INVALID_PARAMETER; SetDebugMask keeps
// the low 32 bits of the new mask.
extern EFI_DEBUG_MASK_PROTOCOL gDebugMaskProtocol;

// The mask the generic-variable HOB gives: the first GUID HOB of that name
// in the list from HobStart, and only when it has exactly the length of a
// GUID HOB and one UINT32. FALSE (and *Mask untouched) otherwise; later
// HOBs of the name are not looked at.
BOOLEAN FindDebugMaskHob(const void *HobStart, UINT32 *Mask);

// An image module's debug-mask set-up: the mask starts at
// DEBUG_MASK_DEFAULT, the protocol goes onto ImageHandle through gBS, and
// the generic-variable HOB of the module's HOB list, when there is one,
// replaces the mask. A refused install leaves the module without the
// protocol, not without its mask.
void InstallModuleDebugMask(EFI_HANDLE ImageHandle);
// Takes the protocol off ImageHandle again: the image is about to be
// unloaded, and the interface lies in its pages.
void UninstallModuleDebugMask(EFI_HANDLE ImageHandle);
