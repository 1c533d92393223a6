// PCI configuration space as this board lays it out: the offsets of the
// standard configuration header every function starts with, the bits the
// firmware reads or sets in it, and the memory-mapped configuration window
// (ECAM) at 0xE0000000 through which the firmware reaches any function.
// The drivers, the core's crash report and the board's PCI model read
// these from here.
//
//   UINT16 DeviceId = MmioRead16(PciEcamAddress(0, 0x1F, 0, PCI_DEVICE_ID));
//   UINT8 Secondary = MmioRead8(PciEcamAddress(Bus, Device, Function, PCI_SECONDARY_BUS));
#pragma once
#include "uefi/UefiBaseType.h"

// ---- The configuration header ------------------------------------------------------

#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_STATUS 0x06
#define PCI_REVISION_ID 0x08
// The class code: programming interface, sub-class and base class, three
// bytes from 0x09.
#define PCI_CLASS_CODE 0x09
#define PCI_SUB_CLASS 0x0A
#define PCI_BASE_CLASS 0x0B
// Bits 0-6 name the header's layout; bit 7 marks a multi-function device.
#define PCI_HEADER_TYPE 0x0E
#define PCI_HEADER_LAYOUT_MASK 0x7Fu
#define PCI_HEADER_LAYOUT_DEVICE 0
#define PCI_HEADER_LAYOUT_BRIDGE 1
#define PCI_HEADER_LAYOUT_CARDBUS 2
// The base address registers, four bytes apart from BAR0: six in a
// device's header, two in a bridge's. A 64-bit BAR takes two, its upper
// half in the next.
#define PCI_BAR0 0x10
#define PCI_BAR(Index) (PCI_BAR0 + 4 * (Index))
#define PCI_BAR0_HIGH PCI_BAR(1) // the upper half of a 64-bit BAR0
// A PCI-to-PCI bridge's bus numbers.
#define PCI_PRIMARY_BUS 0x18
#define PCI_SECONDARY_BUS 0x19
#define PCI_SUBORDINATE_BUS 0x1A
// A bridge's windows, what it forwards to its secondary side: the I/O base
// and limit (a byte each), the memory base and limit (16 bits each), the
// prefetchable memory base and limit (16 bits each), then the upper 32
// bits of the prefetchable base and of its limit.
#define PCI_BRIDGE_IO_BASE_LIMIT 0x1C
#define PCI_BRIDGE_MEMORY_BASE_LIMIT 0x20
#define PCI_BRIDGE_PREFETCHABLE_BASE_LIMIT 0x24
#define PCI_BRIDGE_PREFETCHABLE_BASE_UPPER 0x28
#define PCI_BRIDGE_PREFETCHABLE_LIMIT_UPPER 0x2C
// A device's header (layout 0) holds its subsystem ids where a bridge's
// holds the upper half of its prefetchable limit.
#define PCI_SUBSYSTEM_VENDOR_ID 0x2C
#define PCI_SUBSYSTEM_ID 0x2E
// The first capability's offset; a CardBus bridge keeps it at 0x14.
#define PCI_CAPABILITY_POINTER 0x34
#define PCI_CARDBUS_CAPABILITY_POINTER 0x14
// The standard header ends here; capabilities lie above it.
#define PCI_CONFIG_HEADER_SIZE 0x40

#define PCI_COMMAND_IO 0x01u
#define PCI_COMMAND_MEMORY 0x02u
#define PCI_COMMAND_BUS_MASTER 0x04u
#define PCI_NO_DEVICE 0xFFFFu // the vendor and device id of an absent function
#define PCI_VENDOR_INTEL 0x8086u
#define PCI_BAR_MEMORY_TYPE_MASK 0x6u
#define PCI_BAR_MEMORY_64 0x4u
#define PCI_BAR_ADDRESS_MASK 0xFFFFF000u // of the 4 KiB BARs read here

// ---- The PCI Express capability --------------------------------------------------------

#define PCI_CAPABILITY_ID_PCIE 0x10
// Offsets in the capability.
#define PCIE_LINK_CAPABILITIES 0x0C
#define PCIE_LINK_CAPABILITIES_DLL_ACTIVE_REPORTING (1u << 20)
#define PCIE_LINK_CONTROL 0x10
#define PCIE_LINK_CONTROL_DISABLE 0x0010u
#define PCIE_LINK_STATUS 0x12
#define PCIE_LINK_STATUS_SPEED 0x000Fu
#define PCIE_LINK_STATUS_WIDTH_SHIFT 4
#define PCIE_LINK_STATUS_WIDTH_MASK 0x3Fu
#define PCIE_LINK_STATUS_TRAINING 0x0800u
#define PCIE_LINK_STATUS_DLL_ACTIVE 0x2000u
// Bits 14-15 report bandwidth changes; writing 1 clears them.
#define PCIE_LINK_STATUS_BANDWIDTH_MANAGEMENT 0x4000u
#define PCIE_LINK_STATUS_BANDWIDTH_EVENTS 0xC000u
#define PCIE_SLOT_STATUS 0x1A
#define PCIE_SLOT_STATUS_PRESENCE 0x0040u

// ---- The memory-mapped configuration window (ECAM) ----------------------------------

#define PCI_EXPRESS_BASE 0xE0000000u
// 256 MiB: buses 0 to 255, 1 MiB each.
#define PCI_EXPRESS_SIZE 0x10000000u

// An offset in the window is bus << 20 | device << 15 | function << 12 |
// register: 4 KiB of configuration space per function. A field read back
// from an offset is (offset >> shift) & mask.
#define PCI_ECAM_BUS_SHIFT 20
#define PCI_ECAM_BUS_MASK 0xFFu
#define PCI_ECAM_DEVICE_SHIFT 15
#define PCI_ECAM_DEVICE_MASK 0x1Fu
#define PCI_ECAM_FUNCTION_SHIFT 12
#define PCI_ECAM_FUNCTION_MASK 0x7u
#define PCI_ECAM_REGISTER_MASK 0xFFFu
#define PCI_ECAM_FUNCTION_SIZE 0x1000u

// The offset of Bus:Device.Function + Register in an ECAM window, each
// taken within its field, so no argument reaches another function.
inline constexpr UINT32 PciEcamOffset(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  return (Bus & PCI_ECAM_BUS_MASK) << PCI_ECAM_BUS_SHIFT |
         (Device & PCI_ECAM_DEVICE_MASK) << PCI_ECAM_DEVICE_SHIFT |
         (Function & PCI_ECAM_FUNCTION_MASK) << PCI_ECAM_FUNCTION_SHIFT |
         (Register & PCI_ECAM_REGISTER_MASK);
}

// The address of Bus:Device.Function + Register in the board's window.
inline constexpr UINT32 PciEcamAddress(UINT32 Bus, UINT32 Device, UINT32 Function,
                                       UINT32 Register) {
  return PCI_EXPRESS_BASE + PciEcamOffset(Bus, Device, Function, Register);
}
