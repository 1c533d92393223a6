// The platform's own devices around the PCH, as the platform driver meets
// them: the integrated graphics (0:2.0, Graphics.h), the GPIO community
// with the P2SB bridge (0:1F.1, GpioCommunity.h), the PCIe links the power
// cycle works on and a display behind a root port (PcieLinks.h), the
// SMBus controller (0:1F.4) and the management engine's HECI (0:16.0), the
// host bridge's graphics registers (0x48, 0x58, 0xBC) and MSR 0x2E7. The
// host bridge and the LPC bridge are functions of the chipset model
// (Chipset.h), which takes the identities below by default.
//
//   emu::PlatformPci &P = *emu::InstalledBoardDevices().ChipsetPci;
//   P.Gpio->Config().P2sbHidden = true;
//   P.Links[0]->Disables();
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "emu/devices/GpioCommunity.h"
#include "emu/devices/Graphics.h"
#include "emu/devices/PcieLinks.h"
#include "emu/machine/PciConfig.h"

namespace emu {

class Machine;
class ChipsetModel;

constexpr uint16_t kHostBridgeDeviceId = 0x3EC2; // 6-core desktop system agent
constexpr uint8_t kHostBridgeRevisionId = 0x07;
constexpr uint16_t kGraphicsDeviceId = 0x3E92; // desktop GT2 graphics
constexpr uint8_t kGraphicsRevisionId = 0x00;
constexpr uint16_t kLpcDeviceId = 0xA305; // an H-series PCH (0xA300 family)
constexpr uint8_t kLpcRevisionId = 0x10;

// The default board's links: two switches (0:1B.0 and 0:1B.4) and a
// display behind 0:01.0.
std::vector<PcieLinkConfig> DefaultPcieLinks();

struct PlatformPciConfig {
  GpioCommunityConfig Gpio;
  GraphicsConfig Graphics;
  bool GraphicsPresent = true;
  std::vector<PcieLinkConfig> Links = DefaultPcieLinks();
  // The host bridge: the memory-controller registers' base (0x48) and the
  // top of low usable memory (0xBC, set from the board's RAM).
  uint32_t MchBar = 0xFED10001;
  uint32_t Tolud = 0x70000000;
};

// Every location the platform's devices take: no other device may be
// placed there.
std::vector<PciLocation> PlatformPciLocations(const PlatformPciConfig &C);

struct PlatformPci {
  PlatformPci(Machine &M, ChipsetModel &Pch, const PlatformPciConfig &C);
  ~PlatformPci();
  PlatformPci(const PlatformPci &) = delete;
  PlatformPci &operator=(const PlatformPci &) = delete;

  void Install(PciConfigSpace &Space);

  Machine &M;
  ChipsetModel &Pch;
  PlatformPciConfig Config;
  std::unique_ptr<GraphicsFunction> Graphics;
  std::unique_ptr<GpioCommunity> Gpio;
  std::vector<std::unique_ptr<PcieLink>> Links;
  PciFunction Smbus{PCI_VENDOR_INTEL, 0xA323, 0x0C0500};
  PciFunction Heci{PCI_VENDOR_INTEL, 0xA360, 0x078000};
};

} // namespace emu
