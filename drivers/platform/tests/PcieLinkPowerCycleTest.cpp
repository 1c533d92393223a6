// The PCIe link power cycle against the board's links: what the devices
// below keep, the order of the link and pad steps on the virtual clock,
// links that do not train, and each way the cycle is cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "PlatformData.h"
#include "drivers/platform/PcieLinkPowerCycle.h"
#include "drivers/platform/tests/PlatformTestSupport.h"
#include "emu/devices/Chipset.h"
#include "emu/machine/Machine.h"
#include "emu/standins/PlatformDataStandIn.h"

namespace {

using platformtest::Bytes;
using platformtest::TopologyBlob;
using platformtest::TopologyRecord;

constexpr uint64_t kMs = 1'000'000'000ULL; // picoseconds

uint64_t Now() {
  return emu::Machine::Current().Time().NowPs();
}

class PowerCycleTest : public platformtest::PlatformTest {
public:
  void SetUp() override { Start(); }
  emu::PcieLink &Link(size_t I) { return *Devices().Links[I]; }
  emu::GpioCommunity &Gpio() { return *Devices().Gpio; }
  void SetTopology(const Bytes &Blob) {
    emu::standins::PlatformDataStore().Blobs[gPcieTopologyKeyGuid] = Blob;
  }
  // The configuration the cycle must bring back: the root port's windows
  // and every header below it (0x564 of B2:2.0 aside, which is zeroed).
  std::vector<uint8_t> Configuration(size_t I) {
    std::vector<uint8_t> Out(Link(I).RootPort().Config + 0x18, Link(I).RootPort().Config + 0x30);
    for (const emu::PcieLink::Below &B : Link(I).Functions())
      Out.insert(Out.end(), B.Function->Config, B.Function->Config + 0x40);
    return Out;
  }
  uint32_t Register564(size_t I) { return Link(I).Functions()[3].Function->Get(0x564, 4); }
  const std::vector<TopologyRecord> TwoLinks = {{0x1B, 0}, {0x1B, 4}};
};

// Passes a function's configuration accesses on, keeping the writes.
class WriteRecorder : public emu::PciFunction {
public:
  explicit WriteRecorder(emu::PciFunction &Inner) : PciFunction(0, 0, 0), Inner_(Inner) {}
  uint32_t ConfigRead(uint16_t Offset, uint8_t Width) override {
    return Inner_.ConfigRead(Offset, Width);
  }
  void ConfigWrite(uint16_t Offset, uint8_t Width, uint32_t Value) override {
    Writes.push_back({Offset, Value});
    Inner_.ConfigWrite(Offset, Width, Value);
  }
  std::vector<std::pair<uint16_t, uint32_t>> Writes;

private:
  emu::PciFunction &Inner_;
};

TEST_F(PowerCycleTest, TwoLinksComeBackAsTheyWere) {
  SetTopology(TopologyBlob(TwoLinks));
  // The first root port's writes are kept: the status registers' events
  // are cleared with their write-one-to-clear bits.
  WriteRecorder Port(Link(0).RootPort());
  emu::Machine::Current().Pci().Add(0, 0x1B, 0, &Port);
  std::vector<uint8_t> Before0 = Configuration(0), Before1 = Configuration(1);
  ASSERT_EQ(Register564(0), 5u);
  size_t LevelsBefore = Gpio().PowerPadLevels().size();
  uint64_t Start = Now();
  PowerCyclePcieLinks();
  uint64_t End = Now();

  EXPECT_EQ(Configuration(0), Before0);
  EXPECT_EQ(Configuration(1), Before1);
  EXPECT_EQ(Register564(0), 0u); // zeroed before it was saved
  EXPECT_EQ(PciConfigSaveCount, 0u);
  for (size_t I = 0; I < 2; ++I) {
    SCOPED_TRACE(I);
    // Disabled with every other bit 0, then enabled again; the devices
    // below lost power while the pad was high.
    const auto &Writes = Link(I).LinkControlWrites();
    ASSERT_EQ(Writes.size(), 2u);
    EXPECT_EQ(Writes[0].Value, 0x0010);
    EXPECT_EQ(Writes[1].Value, 0x0000);
    EXPECT_GE(Writes[0].TimePs - Start, 50 * kMs);
    EXPECT_EQ(Link(I).PowerCycles(), 1u);
    EXPECT_TRUE(Link(I).Up());
  }
  // The pad: an output driven high for at least 5 ms, then an input driven low.
  std::vector<emu::GpioCommunity::PadLevel> Levels(
      Gpio().PowerPadLevels().begin() + (long)LevelsBefore, Gpio().PowerPadLevels().end());
  ASSERT_EQ(Levels.size(), 3u);
  EXPECT_TRUE(Levels[0].Output && Levels[0].High);
  EXPECT_FALSE(Levels[1].Output);
  EXPECT_TRUE(Levels[1].High);
  EXPECT_FALSE(Levels[2].Output || Levels[2].High);
  EXPECT_GE(Levels[1].TimePs - Levels[0].TimePs, 5 * kMs);
  EXPECT_GT(Link(0).LinkControlWrites()[1].TimePs, Levels[0].TimePs);
  EXPECT_LT(Link(0).LinkControlWrites()[1].TimePs, Levels[1].TimePs);
  // A second between the pad's release and the replay's end.
  EXPECT_GE(End - Levels[2].TimePs, 1000 * kMs);

  // The disable, then Link Status and Slot Status cleared.
  constexpr uint16_t kCapability = emu::kRootPortPcieCapability;
  auto Disable = std::find(Port.Writes.begin(), Port.Writes.end(),
                           std::pair<uint16_t, uint32_t>{kCapability + 0x10, 0x0010});
  ASSERT_NE(Disable, Port.Writes.end());
  ASSERT_GE(Port.Writes.end() - Disable, 3);
  EXPECT_EQ(Disable[1], (std::pair<uint16_t, uint32_t>{kCapability + 0x12, 0xC000}));
  EXPECT_EQ(Disable[2], (std::pair<uint16_t, uint32_t>{kCapability + 0x1A, 0xFF1F}));
  emu::Machine::Current().Pci().Add(0, 0x1B, 0, &Link(0).RootPort());
}

TEST_F(PowerCycleTest, ThreeLinksAreAllRestored) {
  // A third switch, after the board's display link.
  emu::PcieLinkConfig Third;
  Third.Device = 0x1C;
  Third.B1 = 0x40;
  Third.B2 = 0x41;
  Third.B3 = 0x42;
  Devices().Links.push_back(std::make_unique<emu::PcieLink>(emu::Machine::Current(), Third));
  Devices().Links.back()->Install(emu::Machine::Current().Pci());
  const size_t Listed[] = {0, 1, Devices().Links.size() - 1};
  Link(Listed[2]).Functions()[5].Function->Set(0x10, 4, 0xC8000000);
  SetTopology(TopologyBlob({{0x1B, 0}, {0x1B, 4}, {0x1C, 0}}));
  std::vector<uint8_t> Before[3];
  for (size_t I = 0; I < 3; ++I)
    Before[I] = Configuration(Listed[I]);
  PowerCyclePcieLinks();
  for (size_t I = 0; I < 3; ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Configuration(Listed[I]), Before[I]);
    EXPECT_EQ(Link(Listed[I]).PowerCycles(), 1u);
  }
}

TEST_F(PowerCycleTest, LinksThatDoNotTrainCostTheirWaitsAndAreCycledAnyway) {
  struct Case {
    const char *Name;
    void (*Knob)(emu::PcieLinkConfig &);
    uint8_t TargetSpeed;
    bool Waits;
  };
  const Case Cases[] = {
      {"trained", [](emu::PcieLinkConfig &) {}, 3, false},
      {"never trains", [](emu::PcieLinkConfig &C) { C.NeverTrains = true; }, 3, true},
      {"no data-link report where one is promised",
       [](emu::PcieLinkConfig &C) { C.ReportsDllActive = false; }, 3, true},
      {"no data-link reporting at all",
       [](emu::PcieLinkConfig &C) { C.DllActiveReporting = false; }, 3, false},
      {"below the target speed", [](emu::PcieLinkConfig &) {}, 4, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    emu::PcieLinkConfig Saved = Link(0).Config();
    C.Knob(Link(0).Config());
    // Link Capabilities follow the knob, as the port's hardware would.
    Link(0).RootPort().Set(emu::kRootPortPcieCapability + 0x0C, 4,
                           Link(0).Config().Speed | Link(0).Config().Width << 4 |
                               (Link(0).Config().DllActiveReporting ? 1u << 20 : 0u));
    SetTopology(TopologyBlob({{0x1B, 0, 4, C.TargetSpeed}}));
    size_t Disables = Link(0).Disables();
    uint64_t Start = Now();
    PowerCyclePcieLinks();
    uint64_t Elapsed = Now() - Start;
    // 50 ms before the disable, 5 ms of pad, a second before the replay,
    // and half a second of tries for a link that is not ready.
    uint64_t Fixed = 1055 * kMs;
    if (C.Waits) {
      EXPECT_GE(Elapsed, Fixed + 500 * kMs);
    } else {
      EXPECT_GE(Elapsed, Fixed);
      EXPECT_LT(Elapsed, Fixed + 100 * kMs);
    }
    EXPECT_EQ(Link(0).Disables(), Disables + 1);
    Link(0).Config() = Saved;
  }
}

TEST_F(PowerCycleTest, CutShort) {
  struct Case {
    const char *Name;
    std::function<void(PowerCycleTest &)> Arrange;
    bool Saves;     // the replay runs
    bool Disabled;  // the links were disabled (and enabled again)
    bool PadDriven; // the pad went high
    bool StaysDisabled = false;
  };
  const Case Cases[] = {
      {"no blob",
       [](PowerCycleTest &T) {
         T.SetTopology({});
         emu::standins::PlatformDataStore().Blobs.erase(gPcieTopologyKeyGuid);
       },
       false, false, false},
      {"a count of 0",
       [](PowerCycleTest &T) {
         T.SetTopology(TopologyBlob({{0x1B, 0}}, 0));
       },
       false, false, false},
      {"a blob longer than its buffer", [](PowerCycleTest &T) { T.SetTopology(Bytes(386, 1)); },
       false, false, false},
      {"the second read fails",
       [](PowerCycleTest &T) {
         T.SetTopology(TopologyBlob(T.TwoLinks));
         emu::standins::PlatformDataStore().GetSizeFailure = EFI_DEVICE_ERROR;
         emu::standins::PlatformDataStore().GetSizeSuccessesLeft = 1;
       },
       true, false, false},
      {"the pad cannot be driven",
       [](PowerCycleTest &T) {
         T.SetTopology(TopologyBlob(T.TwoLinks));
         // Routed to the SCI while its configuration is locked: the
         // record cannot be applied.
         T.Gpio().SetRegister(GPIO_GROUP8_PORT_H, 0x810, 0x44080200);
       },
       true, true, false, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    C.Arrange(*this);
    std::vector<uint8_t> Before = Configuration(0);
    size_t Levels = Gpio().PowerPadLevels().size();
    size_t Controls = Link(0).LinkControlWrites().size();
    uint64_t Start = Now();
    PowerCyclePcieLinks();
    uint64_t Elapsed = Now() - Start;
    EXPECT_EQ(PciConfigSaveCount, 0u);
    EXPECT_EQ(Elapsed >= 1000 * kMs, C.Saves);
    std::vector<uint16_t> Writes;
    for (size_t I = Controls; I < Link(0).LinkControlWrites().size(); ++I)
      Writes.push_back(Link(0).LinkControlWrites()[I].Value);
    std::vector<uint16_t> Expected;
    if (C.Disabled)
      Expected = C.StaysDisabled ? std::vector<uint16_t>{0x10} : std::vector<uint16_t>{0x10, 0};
    EXPECT_EQ(Writes, Expected);
    bool High = false;
    for (size_t I = Levels; I < Gpio().PowerPadLevels().size(); ++I)
      High |= Gpio().PowerPadLevels()[I].High && Gpio().PowerPadLevels()[I].Output;
    EXPECT_EQ(High, C.PadDriven);
    // A link stays disabled only when the pad could not power its devices
    // again; what was saved is back (behind a disabled link only the root
    // port's windows can be).
    EXPECT_EQ(Link(0).Disabled(), C.StaysDisabled);
    std::vector<uint8_t> After = Configuration(0);
    if (C.StaysDisabled) {
      After.resize(0x18);
      Before.resize(0x18);
    }
    EXPECT_EQ(After, Before);
    emu::standins::PlatformDataStore().GetSizeFailure = EFI_SUCCESS;
  }
}

// A bus number read as 0 or 0xFF names no devices below the link: what
// such a bus would "hold" is bus 0's (0:2.0 is the integrated graphics) or
// nobody's, and is neither saved nor written. Everything still reachable
// above it -- the root port's windows and the bridges before the unusable
// bus -- comes back whole after the cycle. The functions below the first
// link, in the model's order: B1:0.0, B2:0.0, B2:1.0, B2:2.0, B2:4.0, B3:0.0.
TEST_F(PowerCycleTest, AnUnusableBusCostsOnlyWhatLiesBehindIt) {
  struct Case {
    const char *Name;
    std::function<void(PowerCycleTest &)> Arrange;
    std::vector<size_t> Whole; // the functions below that come back as they were
  };
  const Case Cases[] = {
      {"the root port's secondary bus reads 0",
       [](PowerCycleTest &T) { T.Link(0).RootPort().Set(PCI_SECONDARY_BUS, 1, 0x00); },
       {}},
      {"the root port's secondary bus reads 0xFF",
       [](PowerCycleTest &T) { T.Link(0).RootPort().Set(PCI_SECONDARY_BUS, 1, 0xFF); },
       {}},
      {"B1:0.0's secondary bus reads 0",
       [](PowerCycleTest &T) {
         T.Link(0).Functions()[0].Function->Set(PCI_SECONDARY_BUS, 1, 0x00);
       },
       {0}},
      {"B1:0.0's secondary bus reads 0xFF",
       [](PowerCycleTest &T) {
         T.Link(0).Functions()[0].Function->Set(PCI_SECONDARY_BUS, 1, 0xFF);
       },
       {0}},
      {"B2:0.0 is absent, so B3 reads 0xFF",
       [](PowerCycleTest &) {
         // The port and the bus below it are gone from the hierarchy.
         emu::Machine::Current().Pci().Remove(0x11, 0, 0);
         emu::Machine::Current().Pci().Remove(0x12, 0, 0);
       },
       {0, 2, 3, 4}},
  };
  emu::Machine &M = emu::Machine::Current();
  emu::PciFunction &Graphics = *M.Pci().Get(0, 2, 0);
  Graphics.SetWritable(0x564, 4, 0xFFFFFFFF);
  // A header below the link: its command, its primary, secondary and
  // subordinate bus numbers, all of it.
  struct Header {
    uint32_t Command;
    std::string Buses;
    std::vector<uint8_t> Bytes;
  };
  auto Read = [](const emu::PciFunction &F) {
    char Buses[16];
    snprintf(Buses, sizeof Buses, "%02x/%02x/%02x", F.Get(PCI_PRIMARY_BUS, 1),
             F.Get(PCI_SECONDARY_BUS, 1), F.Get(PCI_SUBORDINATE_BUS, 1));
    return Header{F.Get(PCI_COMMAND, 2), Buses, std::vector<uint8_t>(F.Config, F.Config + 0x40)};
  };
  // Each row starts from the link as the earlier phase left it.
  std::vector<std::pair<emu::PciFunction *, std::vector<uint8_t>>> AsLeft;
  AsLeft.push_back({&Link(0).RootPort(), {}});
  for (const emu::PcieLink::Below &B : Link(0).Functions())
    AsLeft.push_back({B.Function, {}});
  for (auto &[F, Bytes] : AsLeft)
    Bytes.assign(F->Config, F->Config + sizeof F->Config);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    for (auto &[F, Bytes] : AsLeft)
      memcpy(F->Config, Bytes.data(), Bytes.size());
    Link(0).Install(M.Pci());
    Graphics.Set(0x564, 4, 0x5A5A5A5A);
    C.Arrange(*this);
    SetTopology(TopologyBlob({{0x1B, 0}}));
    std::vector<Header> Before;
    for (const emu::PcieLink::Below &B : Link(0).Functions())
      Before.push_back(Read(*B.Function));
    M.WriteLog().clear();
    M.SetWriteLogging(true);
    PowerCyclePcieLinks();
    M.SetWriteLogging(false);

    EXPECT_EQ(PciConfigSaveCount, 0u);
    EXPECT_EQ(Graphics.Get(0x564, 4), 0x5A5A5A5Au);
    for (size_t I : C.Whole) {
      emu::PcieLink::Below B = Link(0).Functions()[I];
      SCOPED_TRACE(::testing::Message() << "below the link: " << std::hex << +B.Location.Bus << ":"
                                        << +B.Location.Device << ".0");
      Header After = Read(*B.Function);
      EXPECT_EQ(After.Command, Before[I].Command);
      EXPECT_EQ(After.Buses, Before[I].Buses);
      EXPECT_EQ(After.Bytes, Before[I].Bytes);
    }
    // Of bus 0 only the root port and the P2SB (the pad's sideband
    // messages) are written, and nothing of bus 0xFF; the root port's
    // windows are written back.
    bool RootPortReplayed = false;
    for (const emu::BusWrite &W : M.WriteLog()) {
      if (W.What != emu::BusWrite::Mmio || W.Address < PCI_EXPRESS_BASE ||
          W.Address - PCI_EXPRESS_BASE >= PCI_EXPRESS_SIZE)
        continue;
      uint64_t Offset = W.Address - PCI_EXPRESS_BASE;
      uint32_t Bus = (uint32_t)(Offset >> 20), Device = (Offset >> 15) & 31,
               Function = (Offset >> 12) & 7, Register = Offset & 0xFFF;
      SCOPED_TRACE(::testing::Message()
                   << "a write of " << std::hex << W.Value << " to " << Bus << ":" << Device << "."
                   << Function << " register " << Register);
      EXPECT_NE(Bus, 0xFFu);
      if (Bus == 0)
        EXPECT_TRUE((Device == 0x1B && Function == 0) || (Device == 0x1F && Function == 1));
      RootPortReplayed |= Bus == 0 && Device == 0x1B && Function == 0 && Register == 0x1C;
    }
    EXPECT_TRUE(RootPortReplayed);
  }
}

TEST_F(PowerCycleTest, WithoutThePadOnlyTheReplayRuns) {
  // An LP PCH has no power pad (the series is read once, so it is set first).
  emu::InstalledBoardDevices().Chipset->Lpc().Set(0x02, 2, 0x9D84);
  SetTopology(TopologyBlob(TwoLinks));
  Link(0).RootPort().Set(0x2C, 4, 0x1234);
  uint64_t Start = Now();
  PowerCyclePcieLinks();
  EXPECT_GE(Now() - Start, 1000 * kMs);
  EXPECT_TRUE(Link(0).LinkControlWrites().empty());
  EXPECT_EQ(Link(0).PowerCycles(), 0u);
  EXPECT_EQ(Link(0).RootPort().Get(0x2C, 4), 0x1234u);
  EXPECT_EQ(PciConfigSaveCount, 0u);
}

TEST_F(PowerCycleTest, TheSaveTableTakesOnlyWidthsItKnowsAndStopsWhenFull) {
  SavePciConfigRegister(0, 0x1B, 0, PCI_SECONDARY_BUS, 3);
  EXPECT_EQ(PciConfigSaveCount, 0u);
  SavePciConfigRegister(0, 0x1B, 0, PCI_SECONDARY_BUS, 1);
  ASSERT_EQ(PciConfigSaveCount, 1u);
  EXPECT_EQ(PciConfigSaveTable[0].Value, 0x10u);
  EXPECT_EQ(PciConfigSaveTable[0].Width, 1);
  PciConfigSaveCount = PCI_CONFIG_SAVE_TABLE_SIZE;
  SavePciConfigRegister(0, 0x1B, 0, PCI_SECONDARY_BUS, 1);
  EXPECT_EQ(PciConfigSaveCount, (uint32_t)PCI_CONFIG_SAVE_TABLE_SIZE);
  PciConfigSaveCount = 0;
}

TEST_F(PowerCycleTest, TheCapabilityWalk) {
  EXPECT_EQ(FindPcieCapability(0x1B, 0), emu::kRootPortPcieCapability);
  emu::PciFunction &Port = Link(0).RootPort();
  // A list that loops without the capability ends after 48 entries.
  Port.Set(0x61, 1, 0x40);
  EXPECT_EQ(FindPcieCapability(0x1B, 0), 0);
  Port.Set(0x61, 1, 0x80);
  Port.Set(0x40, 1, 0xFF); // an id of 0xFF ends the list
  EXPECT_EQ(FindPcieCapability(0x1B, 0), 0);
  Port.Set(0x40, 1, 0x01);
  // A header of type 2 keeps its pointer at 0x14.
  Port.Set(0x0E, 1, 0x02);
  Port.Set(0x14, 1, 0x60);
  EXPECT_EQ(FindPcieCapability(0x1B, 0), emu::kRootPortPcieCapability);
}

} // namespace
