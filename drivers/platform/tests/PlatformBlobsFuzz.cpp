// libFuzzer target: any bytes as each platform-data blob read at
// ExitBootServices (the PCIe topology, the display root ports, the PCI
// write list) and as an ACPI table scanned for the LPSS package. The
// readers see the blob as the driver does (in its zeroed buffer, with the
// length the provider returned) and must stay inside what the length
// holds; every configuration address they lead to must lie inside the
// configuration window, at a device and function within their fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "PlatformBootProtocols.h"
#include "drivers/platform/PlatformBlobs.h"
#include "hw/PchRegisters.h"

namespace {

void Check(bool Condition) {
  if (!Condition)
    abort();
}

void CheckAddress(UINTN Address) {
  Check(Address >= PCI_EXPRESS_BASE && Address + 4 <= PCI_EXPRESS_BASE + PCI_EXPRESS_SIZE);
}

// The blob in a buffer of the driver's size: a heap block exactly that
// long, so that a read past it is caught.
std::vector<uint8_t> InBuffer(const uint8_t *Data, size_t Size, size_t BufferSize, UINTN *Length) {
  std::vector<uint8_t> Buffer(BufferSize, 0);
  *Length = Size < BufferSize ? Size : BufferSize;
  memcpy(Buffer.data(), Data, *Length);
  return Buffer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  UINTN Length;
  std::vector<uint8_t> Topology = InBuffer(Data, Size, PCIE_TOPOLOGY_BUFFER_SIZE, &Length);
  UINTN Records = PcieTopologyRecordCount(Topology.data(), Length);
  Check(Records <= PCIE_TOPOLOGY_MAX_RECORDS &&
        (Records == 0 || 1 + Records * sizeof(PCIE_CONTROLLER_RECORD) <= Length));
  for (UINTN I = 0; I < Records; ++I) {
    const PCIE_CONTROLLER_RECORD *R = PcieTopologyRecord(Topology.data(), I);
    for (UINT32 Bus : {0u, 0xFFu})
      CheckAddress(PciEcamAddress(Bus, R->RootPortDevice, R->RootPortFunction, 0xFFC));
  }

  std::vector<uint8_t> Ports = InBuffer(Data, Size, DISPLAY_ROOT_PORTS_BUFFER_SIZE, &Length);
  UINTN Entries = DisplayRootPortCount(Ports.data(), Length);
  Check(Entries <= DISPLAY_ROOT_PORTS_MAX_ENTRIES &&
        (Entries == 0 || 1 + Entries * sizeof(DISPLAY_ROOT_PORT_ENTRY) <= Length));
  const DISPLAY_ROOT_PORT_ENTRY *Port = (const DISPLAY_ROOT_PORT_ENTRY *)(Ports.data() + 1);
  for (UINTN I = 0; I < Entries; ++I)
    CheckAddress(PciEcamAddress(Port[I].Bus, Port[I].Device, Port[I].Function, PCI_SECONDARY_BUS));

  std::vector<uint8_t> Writes = InBuffer(Data, Size, PCI_CONFIG_WRITE_LIST_BUFFER_SIZE, &Length);
  UINTN Count = PciConfigWriteCount(Writes.data(), Length);
  Check(Count <= PCI_CONFIG_WRITE_LIST_MAX_ENTRIES &&
        (Count == 0 || 1 + Count * sizeof(PCI_CONFIG_WRITE_ENTRY) <= Length));
  for (UINTN I = 0; I < Count; ++I) {
    const PCI_CONFIG_WRITE_ENTRY *E =
        (const PCI_CONFIG_WRITE_ENTRY *)(Writes.data() + 1 + I * sizeof(PCI_CONFIG_WRITE_ENTRY));
    if (E->Device > 31 || E->Function > 7)
      continue; // the driver skips these
    CheckAddress(PciEcamAddress(E->Bus, E->Device, E->Function, E->Register));
  }

  // The table exactly as long as the input.
  std::vector<uint8_t> Table(Data, Data + Size);
  UINT8 PStates = LpssPStateCount(Table.data(), Table.size());
  (void)PStates;
  return 0;
}
