// The PCI bus stand-in: what the platform's PCI bus driver produces, one
// handle per function in the machine's configuration space, each with a
// device path (PciRoot(Bus)/Pci(Device,Function)) and EFI_PCI_IO_PROTOCOL.
// At install it places every memory BAR in the board's PCI window (decode
// stays off until a driver enables the memory attribute). Drivers of the
// board's devices, the chipset and platform drivers and their tests share
// it.
//
//   ConfigurePciBus(Board.PciMmioBase, Board.PciMmioSize);
//   InstallPciBusStandIn(ImageHandle, SystemTable);       // from its shim
//   PciIoDevice *Nic = FindPciDevice(0, 3, 0);
//   Nic->MapLimit = 0x800;                                // maps come back short
//   Nic->AllocateFailures = 1;                            // the next buffer is refused
//   void *Host = PciDeviceToHost(*Nic, DeviceAddress, 64); // what a DMA engine reaches
//
// On this board a device address is the host address plus
// kPciDmaOffset: above 4 GiB, and no longer 128-byte aligned, so a driver
// that hands the device a host address (or aligns the wrong one) is seen.
// Every Mem access costs about a microsecond of virtual time, as a read
// across PCIe does, so a driver's unpaced 10-second poll ends.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/machine/PciConfig.h"
#include "uefi/DevicePath.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/UefiServices.h"

namespace emu::standins {

constexpr uint64_t kPciDmaOffset = 0x1'0000'0040ULL;
constexpr uint64_t kPciMemAccessPs = 1'000'000; // 1 us
constexpr uint64_t kPciSupportedAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                             EFI_PCI_IO_ATTRIBUTE_BUS_MASTER |
                                             EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

#pragma pack(push, 1)
struct PciIoDevicePath {
  ACPI_HID_DEVICE_PATH Root; // PciRoot(Bus)
  PCI_DEVICE_PATH Pci;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

struct PciMapping {
  EFI_PCI_IO_PROTOCOL_OPERATION Operation;
  uint64_t Host;
  uint64_t Device;
  uint64_t Bytes;
};

struct PciBar {
  uint64_t Base = 0; // 0: not placed (I/O BARs never are: the board has no I/O window)
  uint64_t Size = 0; // 0: no BAR
  bool Io = false;
};

struct PciIoDevice {
  EFI_PCI_IO_PROTOCOL Protocol; // the interface; the record is found by it
  PciLocation Location;
  PciFunction *Function;
  PciIoDevicePath Path;
  PciBar Bars[6];
  bool DualAddressCycle = false; // the attribute with no command-register bit
  EFI_HANDLE Handle = nullptr;

  // Live mappings by token, and the buffers AllocateBuffer handed out.
  std::map<uint64_t, PciMapping> Mappings;
  uint64_t NextToken = 0;
  std::map<uint64_t, uint64_t> Buffers; // host address -> pages
  uint64_t Flushes = 0;
  uint64_t MemAccesses = 0;

  // Injected map trouble: a limit on the bytes one map covers (0: none),
  // and a number of maps that fail with MapFailure.
  uint64_t MapLimit = 0;
  uint32_t MapFailures = 0;
  EFI_STATUS MapFailure = EFI_OUT_OF_RESOURCES;
  // Injected trouble of other members: the next so many calls that would
  // change the attributes, or allocate a buffer, fail with the status.
  uint32_t AttributeFailures = 0;
  EFI_STATUS AttributeFailure = EFI_DEVICE_ERROR;
  uint32_t AllocateFailures = 0;
  EFI_STATUS AllocateFailure = EFI_OUT_OF_RESOURCES;
};

struct PciBusStandIn {
  EFI_HANDLE EnumerationComplete = nullptr; // the handle of the enumeration-complete GUID
  uint64_t WindowBase = 0xC0000000;
  uint64_t WindowSize = 0x10000000;
  uint64_t WindowUsed = 0;
  bool Installed = false;
  std::vector<std::unique_ptr<PciIoDevice>> Devices; // in bus, device, function order
  std::vector<std::string> Problems;                 // BARs that did not fit, failed installs
};

PciBusStandIn &PciBus();

// The board's window for memory BARs; before the install.
void ConfigurePciBus(uint64_t WindowBase, uint64_t WindowSize);
// Creates the handles. EFI_INVALID_PARAMETER without a usable system
// table, EFI_ALREADY_STARTED the second time, else the first failed install.
EFI_STATUS EFIAPI InstallPciBusStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// What the PCI bus driver installs once it has enumerated every bus and
// placed every BAR: EFI_PCI_ENUMERATION_COMPLETE_GUID with a NULL
// interface, on a handle of its own (the BDS stand-in asks for it before it
// connects). EFI_NOT_READY before the install, EFI_ALREADY_STARTED the
// second time.
EFI_STATUS InstallPciEnumerationComplete();

// The record behind an interface, or nullptr for any other pointer.
PciIoDevice *FindPciIo(const EFI_PCI_IO_PROTOCOL *This);
PciIoDevice *FindPciDevice(uint8_t Bus, uint8_t Device, uint8_t Function);
// The host memory behind [DeviceAddress, DeviceAddress + Length) when one
// live mapping of D covers it all; nullptr otherwise.
void *PciDeviceToHost(const PciIoDevice &D, uint64_t DeviceAddress, uint64_t Length);
// "PciRoot(0x0)/Pci(0x3,0x0)": the path of the function at L.
std::string PciDevicePathText(const PciLocation &L);
// One line per function of the machine: location, ids, BAR 0 (when the
// stand-in placed it), device path.
std::vector<std::string> DescribePciDevices();

} // namespace emu::standins
