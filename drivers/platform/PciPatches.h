// PCI configuration patches: read-modify-write changes of configuration
// registers that the platform-data provider lists under
// PciConfigPatchListKey (layout in PlatformPolicy.h), applied each time a
// module signals PciPatchEventGroup.
//
// The list is outside input: ForEachPciPatch reads it as (Blob, Size) and
// hands on only items that name a register inside the configuration space
// with a width the hardware takes.
//
//   UINTN Applied = ForEachPciPatch(Blob, Size, ApplyVisitor, nullptr);
#pragma once
#include "uefi/UefiServices.h"

typedef struct {
  UINT64 Address; // of the register, in the configuration space's memory
  UINT8 Width;    // 1, 2 or 4
  UINT32 AndMask; // the low Width bytes of the item's
  UINT32 OrValue; // the low Width bytes of the item's
} PCI_PATCH;

typedef void (*PCI_PATCH_VISITOR)(const PCI_PATCH *Patch, VOID *Context);

// Calls Visit for each item to apply, in list order: entries up to the
// list's count, as many as the blob holds whole and at most 8; items up to
// each entry's count, at most 8. Items of another width, or whose register
// does not lie wholly inside the 256 MiB configuration space, are passed
// over. Returns the number of items visited.
UINTN ForEachPciPatch(const UINT8 *Blob, UINTN Size, PCI_PATCH_VISITOR Visit, VOID *Context);

// Reads the register at the patch's width, keeps the bits of AndMask, sets
// those of OrValue and writes it back (lib/hal).
void ApplyPciPatch(const PCI_PATCH *Patch);

// PciPatchEventGroup member: reads the list from PlatformDataProtocol
// (located on first use and kept) into a zeroed buffer and applies it. A
// list that is absent, or longer than the buffer, is nothing to apply.
void EFIAPI PlatformOnPciPatchEvent(EFI_EVENT Event, VOID *Context);
