// The platform's devices around the PCH.
#include "emu/devices/PlatformPci.h"

#include "emu/devices/Chipset.h"
#include "emu/machine/Machine.h"
#include "hw/GraphicsRegisters.h"
#include "hw/Msr.h"
#include "hw/PchRegisters.h"
#include "hw/Pci.h"
#include "hw/PcieSwitchRegisters.h"

namespace emu {

// Only Device is set on First, so every other field keeps PcieLinkConfig's defaults. Second sits
// on function 4 of the same device, with buses 0x20, 0x21 and 0x22. Display is a Display-kind link
// whose only bus is 0x30.
std::vector<PcieLinkConfig> DefaultPcieLinks() {
  PcieLinkConfig First;
  First.Device = 0x1B;
  PcieLinkConfig Second;
  Second.Device = 0x1B;
  Second.Function = 4;
  Second.B1 = 0x20;
  Second.B2 = 0x21;
  Second.B3 = 0x22;
  PcieLinkConfig Display;
  Display.Device = 0x01;
  Display.B1 = 0x30;
  // PlatformPciLocations reads B2 and B3 only for Switch links, so this Display link reserves just
  // bus 0x30 there.
  Display.B2 = Display.B3 = 0;
  Display.Kind = PcieLinkKind::Display;
  return {First, Second, Display};
}

// The P2SB, SMBus and HECI locations are listed unconditionally, and graphics only when present.
// Each link then adds its root port on bus 0 and device 0.0 on bus B1. A Switch link also adds
// every downstream port on B2 and device 0.0 on B3. For example, Second with B1 0x20 reserves
// 0:1B.4 and 20:00.0, plus the switch entries when it is of Switch kind.
std::vector<PciLocation> PlatformPciLocations(const PlatformPciConfig &C) {
  std::vector<PciLocation> Out = {{0, PCH_P2SB_DEVICE, PCH_P2SB_FUNCTION},
                                  {0, PCH_SMBUS_DEVICE, PCH_SMBUS_FUNCTION},
                                  {0, PCH_HECI_DEVICE, PCH_HECI_FUNCTION}};
  if (C.GraphicsPresent)
    Out.push_back({0, GRAPHICS_DEVICE, GRAPHICS_FUNCTION});
  for (const PcieLinkConfig &L : C.Links) {
    Out.push_back({0, L.Device, L.Function});
    Out.push_back({L.B1, 0, 0});
    if (L.Kind == PcieLinkKind::Switch) {
      for (uint8_t Device : PcieSwitchDownstreamPorts)
        Out.push_back({L.B2, Device, 0});
      Out.push_back({L.B3, 0, 0});
    }
  }
  return Out;
}

// Graphics is built even when GraphicsPresent is false; only Install decides whether it enters the
// config space. Links are created in Config.Links order, so Links[i] serves Config.Links[i].
PlatformPci::PlatformPci(Machine &Machine_, ChipsetModel &Pch_, const PlatformPciConfig &C)
    : M(Machine_), Pch(Pch_), Config(C) {
  Graphics = std::make_unique<GraphicsFunction>(M.Mmio(), kGraphicsDeviceId, kGraphicsRevisionId,
                                                C.Graphics);
  Gpio = std::make_unique<GpioCommunity>(M, Pch, C.Gpio);
  for (const PcieLinkConfig &L : C.Links)
    Links.push_back(std::make_unique<PcieLink>(M, L));
  // SMBus and HECI get a writable mask over the 2-byte command register, and SMBus also over one
  // byte of its host configuration.
  Smbus.SetWritable(PCI_COMMAND, 2, 0x0547);
  Smbus.SetWritable(PCH_SMBUS_HOST_CONFIG, 1, 0x1F);
  Heci.SetWritable(PCI_COMMAND, 2, 0x0547);
  // The hook captures this. Copying is deleted and no move is declared, so the pointer stays this
  // object's own for as long as Gpio, which it owns, exists.
  Gpio->OnPowerPad = [this](bool High) {
    for (auto &L : Links)
      L->PowerPad(High);
  };
}

// The graphics, SMBus and HECI entries are taken out of the machine's PCI space, since their
// function objects are destroyed with this one.
PlatformPci::~PlatformPci() {
  M.Pci().Remove(0, GRAPHICS_DEVICE, GRAPHICS_FUNCTION);
  M.Pci().Remove(0, PCH_SMBUS_DEVICE, PCH_SMBUS_FUNCTION);
  M.Pci().Remove(0, PCH_HECI_DEVICE, PCH_HECI_FUNCTION);
}

// The graphics function is added only when GraphicsPresent is set. After that come the GPIO
// community, the links in order, SMBus and HECI, and finally the host bridge registers and the
// MSR.
void PlatformPci::Install(PciConfigSpace &Space) {
  if (Config.GraphicsPresent)
    Space.Add(0, GRAPHICS_DEVICE, GRAPHICS_FUNCTION, Graphics.get());
  Gpio->Install();
  for (auto &L : Links)
    L->Install(Space);
  Space.Add(0, PCH_SMBUS_DEVICE, PCH_SMBUS_FUNCTION, &Smbus);
  Space.Add(0, PCH_HECI_DEVICE, PCH_HECI_FUNCTION, &Heci);
  PciFunction &Host = Pch.HostBridge();
  Host.Set(HOST_BRIDGE_MCHBAR, 4, Config.MchBar);
  // MCHBAR takes two dwords. The high one is set to zero, so the whole base is Config.MchBar.
  Host.Set(HOST_BRIDGE_MCHBAR + 4, 4, 0);
  Host.Set(HOST_BRIDGE_PROTECTION, 4, 0x00000000);
  // The protection register starts at zero with all 32 bits left writable for the firmware.
  Host.SetWritable(HOST_BRIDGE_PROTECTION, 4, 0xFFFFFFFF);
  Host.Set(HOST_BRIDGE_TOLUD, 4, Config.Tolud);
  M.Cpu().SetMsr(MSR_PLATFORM_BOOT, 0);
}

} // namespace emu
