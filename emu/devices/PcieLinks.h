// The platform's PCIe links as the platform driver's power cycle meets
// them: a root port on bus 0 with a PCI Express capability (behind two
// other capabilities in its list) and, below it, either a switch -- its
// upstream port B1:0.0, downstream ports B2:0.0, B2:1.0, B2:2.0 and
// B2:4.0, and an endpoint B3:0.0 with two BARs below B2:0.0 -- or a
// display controller at B1:0.0.
//
// The link follows Link Control bit 4: disabled, it drops, and every
// function below it loses its bus numbers, BARs and command register (it
// reads all ones while the link is down or while its parent bridge does
// not route its bus); re-enabled, it trains and comes up a little later
// (20 ms), unless a knob keeps it down. Link Status reports speed, width,
// training and data-link-layer activity (bits 14-15 write-one-to-clear);
// Slot Status reports presence (its event bits write-one-to-clear).
//
//   emu::PcieLinkConfig C;                 // 0:1B.0, buses 0x10-0x12
//   emu::PcieLink Link(M, C);
//   Link.Install(M.Pci());
//   EXPECT_EQ(Link.Disables(), 1u);
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "emu/machine/PciConfig.h"

namespace emu {

class Machine;

enum class PcieLinkKind { Switch, Display };

struct PcieLinkConfig {
  uint8_t Device = 0x1B; // the root port, on bus 0
  uint8_t Function = 0;
  uint8_t B1 = 0x10; // buses as the earlier phase numbered them
  uint8_t B2 = 0x11;
  uint8_t B3 = 0x12;
  PcieLinkKind Kind = PcieLinkKind::Switch;
  uint8_t Speed = 3; // the trained link's speed and width
  uint8_t Width = 4;
  bool DllActiveReporting = true; // Link Capabilities bit 20
  bool ReportsDllActive = true;   // false: bit 13 never set
  bool NeverTrains = false;       // the link never comes (back) up
  // The display at B1:0.0 (Kind Display).
  uint16_t DisplayVendor = 0x1002;
  uint16_t DisplayDevice = 0x67DF;
};

// Offsets of the root port's capabilities.
constexpr uint8_t kRootPortPcieCapability = 0x80;
constexpr uint64_t kPcieRetrainPs = 20'000'000'000ULL; // 20 ms

class PcieLink {
public:
  PcieLink(Machine &M, const PcieLinkConfig &C);
  ~PcieLink();
  PcieLink(const PcieLink &) = delete;
  PcieLink &operator=(const PcieLink &) = delete;

  void Install(PciConfigSpace &Space);
  // Knobs (NeverTrains, ReportsDllActive, Speed, Width) may change at any time.
  PcieLinkConfig &Config() { return Config_; }

  bool Up(); // trained and carrying traffic now
  bool Disabled() const { return Disabled_; }
  uint32_t Disables() const { return Disables_; }
  // Told that the power pad changed: driven high while the link is down,
  // the devices below lose power.
  void PowerPad(bool High);
  uint32_t PowerCycles() const { return PowerCycles_; }
  // Every Link Control value written, with its time.
  struct ControlWrite {
    uint64_t TimePs;
    uint16_t Value;
  };
  const std::vector<ControlWrite> &LinkControlWrites() const { return ControlWrites_; }
  // Whether every function below holds the configuration header (0x00 to
  // 0x3F) it had when the link was last disabled; true before any disable.
  bool ConfigurationBack() const;

  PciFunction &RootPort();
  // The functions below, with their bus numbers: B1:0.0, B2:0.0, B2:1.0,
  // B2:2.0, B2:4.0, B3:0.0 (a switch) or B1:0.0 alone (a display).
  struct Below {
    PciLocation Location;
    PciFunction *Function;
  };
  std::vector<Below> Functions() const;

private:
  class RootPortFunction;
  class DownstreamFunction;
  friend class RootPortFunction;
  friend class DownstreamFunction;

  void LinkControlWritten(uint16_t Value);
  void ResetBelow();
  uint16_t LinkStatus();

  Machine &M_;
  PcieLinkConfig Config_;
  std::unique_ptr<RootPortFunction> Root_;
  std::vector<std::unique_ptr<DownstreamFunction>> Below_;
  bool Disabled_ = false;
  bool Training_ = false;
  uint64_t TrainedAtPs_ = 0;
  uint32_t Disables_ = 0;
  uint32_t PowerCycles_ = 0;
  uint16_t LinkStatusEvents_ = 0; // bits 14-15
  std::vector<ControlWrite> ControlWrites_;
  std::vector<std::vector<uint8_t>> BeforeDisable_; // per function below
  PciConfigSpace *Space_ = nullptr;
};

} // namespace emu
