// Device paths as text, in the standard text forms of the UEFI device-path
// nodes: each node's text in path order, "/" between the nodes of one
// instance, "," between instances; a path that is only its end node is the
// empty text.
//
//   UINTN Length = DevicePathToText(Path, TRUE, TRUE, nullptr, nullptr, 0);   // size it
//   CHAR16 *Text = ... Length + 1 characters ...;
//   DevicePathToText(Path, TRUE, TRUE, nullptr, Text, Length + 1);
//   // "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,...)/\EFI\Boot\App.efi"
//
// Nodes with a text form of their own: PciRoot and PcieRoot (ACPI), Pci,
// MemoryMapped, the three vendor nodes (VenHw, VenMsg, VenMedia), USB, MAC,
// Sata, SasEx, NVMe, HD, CDROM, file paths, Fv, FvFile and RAM disks
// (VirtualDisk, VirtualCD, PersistentVirtualDisk, PersistentVirtualCD,
// RamDisk). Every other node, and a node too short for the fields its form
// reads, prints in the generic form Path(Type,SubType[,data bytes in hex]).
// DisplayOnly gives the shorter display forms (CDROM's boot entry alone).
//
// The walk trusts each node's length field, as every device-path walk must
// when a path comes without its size, but stops at a node shorter than its
// four-byte header: such a length would never advance. A caller's
// override table (type, subtype, printer) replaces the printer of the
// nodes it names; a printer may fall back on DevicePathNodeToStandardText.
#pragma once
#include "lib/support/DevicePath.h"

// The text being built: Buffer holds Capacity characters (terminator
// included; NULL with 0 to count only); Length counts every character
// produced, also those that did not fit.
typedef struct {
  CHAR16 *Buffer;
  UINTN Capacity;
  UINTN Length;
} DEVICE_PATH_TEXT;

typedef void (*DEVICE_PATH_NODE_PRINTER)(DEVICE_PATH_TEXT *Text,
                                         const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly,
                                         BOOLEAN AllowShortcuts);

typedef struct {
  UINT8 Type;
  UINT8 SubType;
  DEVICE_PATH_NODE_PRINTER Printer; // NULL ends the table
} DEVICE_PATH_NODE_OVERRIDE;

// The text of Path (NULL: the empty text). Writes at most Capacity - 1
// characters and a terminator into Buffer (when Capacity is not 0) and
// returns the length of the whole text, without its terminator.
UINTN DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly,
                       BOOLEAN AllowShortcuts, const DEVICE_PATH_NODE_OVERRIDE *Overrides,
                       CHAR16 *Buffer, UINTN Capacity);

// The standard text of one node (at least a header long), for printers of
// an override table.
void DevicePathNodeToStandardText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node,
                                  BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

// Appends formatted text (the firmware's print dialect, lib/support/Print.h).
void EFIAPI DevicePathTextPrint(DEVICE_PATH_TEXT *Text, const CHAR8 *Format, ...);
