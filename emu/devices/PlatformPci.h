// The identities of the platform's own PCI functions on a 300-series
// desktop board: the host bridge (0:0.0, system agent), the integrated
// graphics (0:2.0) and the PCH's LPC bridge (0:31.0). The firmware reads
// their device and revision ids (the crash report, the chipset and
// platform drivers' series checks). The host bridge and the LPC bridge are
// functions of the chipset model (Chipset.h), which takes these identities
// by default; the graphics function is here.
//
//   emu::PlatformPci Pci;
//   Pci.Install(M.Pci());
#pragma once
#include <cstdint>

#include "emu/machine/PciConfig.h"

namespace emu {

constexpr uint16_t kIntelVendorId = 0x8086;
constexpr uint16_t kHostBridgeDeviceId = 0x3EC2; // 6-core desktop system agent
constexpr uint8_t kHostBridgeRevisionId = 0x07;
constexpr uint16_t kGraphicsDeviceId = 0x3E92; // desktop GT2 graphics
constexpr uint8_t kGraphicsRevisionId = 0x00;
constexpr uint16_t kLpcDeviceId = 0xA305; // an H-series PCH (0xA300 family)
constexpr uint8_t kLpcRevisionId = 0x10;

struct PlatformPci {
  PciFunction Graphics{kIntelVendorId, kGraphicsDeviceId, 0x030000, kGraphicsRevisionId};

  void Install(PciConfigSpace &Space) { Space.Add(0, 2, 0, &Graphics); }
};

} // namespace emu
