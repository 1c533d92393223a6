// What the platform policy driver shares with the rest of the platform
// besides its HOBs (PlatformHobs.h): the event group through which other
// modules ask for the PCI configuration patches, the protocol whose
// installation says that the maker's operating system is starting, the
// vendor GUID of "AcpiGlobalVariable", and the layout of the patch list it
// reads from the platform-data provider.
//
//   // After the PCI bus is enumerated, a module asks for the patches:
//   EFI_EVENT Event;
//   gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr,
//                      &gPciPatchEventGroupGuid, &Event);
//   gBS->SignalEvent(Event);
//   gBS->CloseEvent(Event);
#pragma once
#include "uefi/UefiBaseType.h"

#define PCI_PATCH_EVENT_GROUP_GUID                                                                 \
  {                                                                                                \
    0x4E58CC45, 0x3ED0, 0x404A, {                                                                  \
      0xB9, 0x6A, 0x44, 0xEF, 0x19, 0xBC, 0x67, 0xF1                                               \
    }                                                                                              \
  }
// Installed (on any handle, with any interface) when the maker's own
// operating system is about to start.
#define OS_BOOT_NOTIFY_PROTOCOL_GUID                                                               \
  {                                                                                                \
    0x0DFD015E, 0xA1BB, 0x4E63, {                                                                  \
      0x83, 0x72, 0x89, 0xBD, 0x52, 0x6D, 0xE9, 0x56                                               \
    }                                                                                              \
  }
// The vendor of "AcpiGlobalVariable": the address of the ACPI NVS page the
// platform's ACPI code uses.
#define EFI_ACPI_VARIABLE_GUID                                                                     \
  {                                                                                                \
    0xE2CB4C03, 0x5B2A, 0x4BA6, {                                                                  \
      0x85, 0x1E, 0xF5, 0xC2, 0x65, 0x68, 0xB9, 0x69                                               \
    }                                                                                              \
  }

inline constexpr EFI_GUID gPciPatchEventGroupGuid = PCI_PATCH_EVENT_GROUP_GUID;
inline constexpr EFI_GUID gOsBootNotifyProtocolGuid = OS_BOOT_NOTIFY_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiAcpiVariableGuid = EFI_ACPI_VARIABLE_GUID;

// ---- The PCI configuration patch list (PciConfigPatchListKey) -------------------
//
// UINT8 entry count, then 161-byte entries packed without alignment:
//   +0  UINT64 EcamOffset   a function's offset in the configuration space
//                           at 0xE0000000
//   +8  UINT8  ItemCount    items of the entry that are used (at most 8)
//   +9  8 items of 19 bytes:
//         +0 UINT16 Register  offset in the function's configuration space
//         +2 UINT8  Width     1, 2 or 4 bytes
//         +3 UINT64 AndMask   the low Width bytes are kept where set
//         +11 UINT64 OrValue  the low Width bytes are then set
#define PCI_PATCH_LIST_BUFFER_SIZE 1296
#define PCI_PATCH_LIST_MAX_ENTRIES 8
#define PCI_PATCH_ENTRY_SIZE 161
#define PCI_PATCH_ENTRY_ECAM_OFFSET 0
#define PCI_PATCH_ENTRY_ITEM_COUNT 8
#define PCI_PATCH_ENTRY_ITEMS 9
#define PCI_PATCH_MAX_ITEMS 8
#define PCI_PATCH_ITEM_SIZE 19
#define PCI_PATCH_ITEM_REGISTER 0
#define PCI_PATCH_ITEM_WIDTH 2
#define PCI_PATCH_ITEM_AND_MASK 3
#define PCI_PATCH_ITEM_OR_VALUE 11
static_assert(PCI_PATCH_ENTRY_ITEMS + PCI_PATCH_MAX_ITEMS * PCI_PATCH_ITEM_SIZE ==
              PCI_PATCH_ENTRY_SIZE);
static_assert(1 + PCI_PATCH_LIST_MAX_ENTRIES * PCI_PATCH_ENTRY_SIZE <= PCI_PATCH_LIST_BUFFER_SIZE);
