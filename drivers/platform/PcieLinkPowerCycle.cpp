// The PCIe link power cycle.
#include "drivers/platform/PcieLinkPowerCycle.h"

#include "PlatformData.h"
#include "drivers/platform/GpioPad.h"
#include "drivers/platform/PlatformBlobs.h"
#include "hw/Pci.h"
#include "hw/PcieSwitchRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/support/SystemTable.h"

constinit PciConfigSaveRecord PciConfigSaveTable[PCI_CONFIG_SAVE_TABLE_SIZE] = {};
constinit UINT32 PciConfigSaveCount = 0;

namespace {

constexpr UINT32 kLinkWaitTries = 500;
constexpr UINTN kLinkWaitStepUs = 1000;
constexpr UINTN kBeforeDisableUs = 50000;
constexpr UINTN kPadHighUs = 5000;
constexpr UINTN kBeforeReplayUs = 1000000;
// Link Status: its bandwidth events cleared; Slot Status: its RW1C bits.
constexpr UINT16 kLinkStatusClear = PCIE_LINK_STATUS_BANDWIDTH_EVENTS;
constexpr UINT16 kSlotStatusClear = 0xFF1F;
// Capabilities fit between 0x40 and 0xFF: at most 48 of 4 bytes.
constexpr UINT32 kMaxCapabilities = 48;

// One listed link, as the steps after the save need it.
struct LinkRecord {
  UINT8 Device;
  UINT8 Function;
  UINT8 Capability; // 0: none
  UINT32 LinkCapabilities;
  UINT8 TargetWidth;
  UINT8 TargetSpeed;
};

UINT32 ReadConfig(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register, UINT8 Width) {
  UINTN Address = PciEcamAddress(Bus, Device, Function, Register);
  switch (Width) {
  case 1:
    return MmioRead8(Address);
  case 2:
    return MmioRead16(Address);
  default:
    return MmioRead32(Address);
  }
}

void WriteConfig(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register, UINT8 Width,
                 UINT32 Value) {
  UINTN Address = PciEcamAddress(Bus, Device, Function, Register);
  switch (Width) {
  case 1:
    MmioWrite8(Address, (UINT8)Value);
    break;
  case 2:
    MmioWrite16(Address, (UINT16)Value);
    break;
  case 4:
    MmioWrite32(Address, Value);
    break;
  default:
    break;
  }
}

UINT8 SecondaryBus(UINT32 Bus, UINT32 Device, UINT32 Function) {
  return (UINT8)ReadConfig(Bus, Device, Function, PCI_SECONDARY_BUS, 1);
}

// A bridge's I/O and memory windows: the I/O base and limit, then the
// dwords from the memory window to the prefetchable limit's upper half.
void SaveBridgeWindows(UINT32 Bus, UINT32 Device, UINT32 Function) {
  SavePciConfigRegister(Bus, Device, Function, PCI_BRIDGE_IO_BASE_LIMIT, 2);
  for (UINT32 Register = PCI_BRIDGE_MEMORY_BASE_LIMIT;
       Register <= PCI_BRIDGE_PREFETCHABLE_LIMIT_UPPER; Register += 4)
    SavePciConfigRegister(Bus, Device, Function, Register, 4);
}

// A bridge below the link: command, bus numbers, I/O and memory windows.
void SaveBridge(UINT32 Bus, UINT32 Device) {
  SavePciConfigRegister(Bus, Device, 0, PCI_COMMAND, 2);
  SavePciConfigRegister(Bus, Device, 0, PCI_PRIMARY_BUS, 4);
  SaveBridgeWindows(Bus, Device, 0);
}

// A bus number a bridge below a listed link can hold: bus 0 is the root
// complex's own (0:2.0 is the integrated graphics) and 0xFF is what an
// absent or unconfigured bridge reads.
bool UsableBus(UINT8 Bus) {
  return Bus != 0 && Bus != 0xFF;
}

// Saves what the cycle must bring back of one link, in the order the
// replay writes it (each bridge before what its buses reach). A bus read as
// 0 or 0xFF names no devices below the link -- an absent bridge reads
// 0xFF, and bus 0 is the root complex's own -- so the devices "on" it and
// behind it are neither saved nor written; the root port and the bridges
// above that bus still are, or the link would come back with its bridges
// unconfigured and everything below it unreachable.
void SaveLink(const PCIE_CONTROLLER_RECORD *R) {
  UINT32 Device = R->RootPortDevice, Function = R->RootPortFunction;
  SaveBridgeWindows(0, Device, Function);
  UINT8 B1 = SecondaryBus(0, Device, Function);
  if (!UsableBus(B1))
    return;
  SaveBridge(B1, 0);
  UINT8 B2 = SecondaryBus(B1, 0, 0);
  if (!UsableBus(B2))
    return;
  UINT8 B3 = SecondaryBus(B2, PCIE_SWITCH_B3_PORT, 0);
  for (UINT8 Port : PcieSwitchDownstreamPorts) {
    if (Port != PCIE_SWITCH_VENDOR_REGISTER_PORT) {
      SaveBridge(B2, Port);
      continue;
    }
    // This port wants 0 in its vendor register before it is saved, so the
    // replay writes 0 there again.
    WriteConfig(B2, Port, 0, PCIE_SWITCH_VENDOR_REGISTER, 4, 0);
    SaveBridge(B2, Port);
    SavePciConfigRegister(B2, Port, 0, PCIE_SWITCH_VENDOR_REGISTER, 4);
  }
  if (!UsableBus(B3))
    return;
  SavePciConfigRegister(B3, 0, 0, PCI_COMMAND, 2);
  SavePciConfigRegister(B3, 0, 0, PCI_BAR(0), 4);
  SavePciConfigRegister(B3, 0, 0, PCI_BAR(1), 4);
}

bool LinkReady(const LinkRecord &L) {
  UINT16 Status = (UINT16)ReadConfig(0, L.Device, L.Function, L.Capability + PCIE_LINK_STATUS, 2);
  UINT16 Slot = (UINT16)ReadConfig(0, L.Device, L.Function, L.Capability + PCIE_SLOT_STATUS, 2);
  if ((Slot & PCIE_SLOT_STATUS_PRESENCE) == 0)
    return false;
  if ((Status & PCIE_LINK_STATUS_SPEED) < L.TargetSpeed)
    return false;
  if (((Status >> PCIE_LINK_STATUS_WIDTH_SHIFT) & PCIE_LINK_STATUS_WIDTH_MASK) < L.TargetWidth)
    return false;
  if ((L.LinkCapabilities & PCIE_LINK_CAPABILITIES_DLL_ACTIVE_REPORTING) != 0 &&
      (Status & PCIE_LINK_STATUS_DLL_ACTIVE) == 0)
    return false;
  return (Status & PCIE_LINK_STATUS_TRAINING) == 0;
}

void WaitForLink(const LinkRecord &L) {
  for (UINT32 Try = 0; Try < kLinkWaitTries; ++Try) {
    if (LinkReady(L))
      return;
    gBS->Stall(kLinkWaitStepUs);
  }
}

void ClearLinkDisable(const LinkRecord *Links, UINTN Count) {
  for (UINTN I = 0; I < Count; ++I) {
    const LinkRecord &L = Links[I];
    if (L.Capability == 0)
      continue;
    UINT32 Control = ReadConfig(0, L.Device, L.Function, L.Capability + PCIE_LINK_CONTROL, 2);
    WriteConfig(0, L.Device, L.Function, L.Capability + PCIE_LINK_CONTROL, 2,
                Control & ~PCIE_LINK_CONTROL_DISABLE);
  }
}

// The links' part of the cycle: waited for, disabled, the pad high for
// 5 ms, re-enabled, the pad back to an input driven low.
void CycleLinks() {
  UINT8 Blob[PCIE_TOPOLOGY_BUFFER_SIZE];
  UINTN Count;
  if (!ReadPcieTopology(Blob, &Count))
    return;
  LinkRecord Links[PCIE_TOPOLOGY_MAX_RECORDS];
  for (UINTN I = 0; I < Count; ++I) {
    const PCIE_CONTROLLER_RECORD *R = PcieTopologyRecord(Blob, I);
    LinkRecord &L = Links[I];
    L.Device = R->RootPortDevice & 0x1F;
    L.Function = R->RootPortFunction & 7;
    L.TargetWidth = R->TargetLinkWidth;
    L.TargetSpeed = R->TargetLinkSpeed;
    L.Capability = FindPcieCapability(L.Device, L.Function);
    L.LinkCapabilities = L.Capability == 0 ? 0
                                           : ReadConfig(0, L.Device, L.Function,
                                                        L.Capability + PCIE_LINK_CAPABILITIES, 4);
  }
  PowerPadState Pad, Unused;
  if (EFI_ERROR(SnapshotPowerPad(&Pad)) || EFI_ERROR(SnapshotPowerPad(&Unused)))
    return;

  for (UINTN I = 0; I < Count; ++I)
    if (Links[I].Capability != 0)
      WaitForLink(Links[I]);
  gBS->Stall(kBeforeDisableUs);
  for (UINTN I = 0; I < Count; ++I) {
    const LinkRecord &L = Links[I];
    if (L.Capability == 0)
      continue;
    WriteConfig(0, L.Device, L.Function, L.Capability + PCIE_LINK_CONTROL, 2,
                PCIE_LINK_CONTROL_DISABLE);
    WriteConfig(0, L.Device, L.Function, L.Capability + PCIE_LINK_STATUS, 2, kLinkStatusClear);
    WriteConfig(0, L.Device, L.Function, L.Capability + PCIE_SLOT_STATUS, 2, kSlotStatusClear);
  }
  Pad.InputOnly = FALSE;
  // Without the pad the devices behind the links did not get their power
  // back: the links stay disabled.
  if (EFI_ERROR(RestorePowerPad(&Pad, 1)))
    return;
  gBS->Stall(kPadHighUs);
  ClearLinkDisable(Links, Count);
  Pad.InputOnly = TRUE;
  RestorePowerPad(&Pad, 0);
}

} // namespace

void SavePciConfigRegister(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register,
                           UINT8 Width) {
  if (PciConfigSaveCount >= PCI_CONFIG_SAVE_TABLE_SIZE)
    return;
  if (Width != 1 && Width != 2 && Width != 4)
    return;
  PciConfigSaveRecord &R = PciConfigSaveTable[PciConfigSaveCount++];
  R.Bus = Bus;
  R.Device = Device;
  R.Function = Function;
  R.Register = Register;
  R.Width = Width;
  R.Value = ReadConfig(Bus, Device, Function, Register, Width);
}

UINT8 FindPcieCapability(UINT32 Device, UINT32 Function) {
  UINT8 Layout =
      (UINT8)ReadConfig(0, Device, Function, PCI_HEADER_TYPE, 1) & PCI_HEADER_LAYOUT_MASK;
  UINT8 Pointer = (UINT8)ReadConfig(
      0, Device, Function,
      Layout == PCI_HEADER_LAYOUT_CARDBUS ? PCI_CARDBUS_CAPABILITY_POINTER : PCI_CAPABILITY_POINTER,
      1);
  for (UINT32 Seen = 0; Seen < kMaxCapabilities && Pointer != 0; ++Seen) {
    UINT8 Id = (UINT8)ReadConfig(0, Device, Function, Pointer, 1);
    if (Id == 0xFF)
      return 0;
    if (Id == PCI_CAPABILITY_ID_PCIE)
      return Pointer;
    Pointer = (UINT8)ReadConfig(0, Device, Function, Pointer + 1u, 1);
  }
  return 0;
}

void PowerCyclePcieLinks(void) {
  UINT8 Blob[PCIE_TOPOLOGY_BUFFER_SIZE];
  UINTN Count;
  if (!ReadPcieTopology(Blob, &Count) || Count == 0)
    return;
  for (UINTN I = 0; I < Count; ++I)
    SaveLink(PcieTopologyRecord(Blob, I));

  CycleLinks();

  gBS->Stall(kBeforeReplayUs);
  for (UINT32 I = 0; I < PciConfigSaveCount; ++I) {
    const PciConfigSaveRecord &R = PciConfigSaveTable[I];
    WriteConfig(R.Bus, R.Device, R.Function, R.Register, R.Width, R.Value);
  }
  PciConfigSaveCount = 0;
}
