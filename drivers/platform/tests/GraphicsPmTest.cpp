// The integrated graphics' power-management bring-up, read back from the
// graphics model's write log and the host bridge.
#include <gtest/gtest.h>

#include "drivers/platform/GraphicsPm.h"
#include "drivers/platform/tests/PlatformTestSupport.h"
#include "emu/devices/Chipset.h"
#include "emu/machine/Machine.h"

namespace {

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// The full bring-up's block for a processor with the given quirks, as the
// registers read 0 before it.
Writes FullBlock(bool Stepping0Fix, bool KnownSignature, bool Stepping2) {
  Writes W = {{0xD40, 0x80000000}, {0xD48, 1}, {0xA188, 0x10001}};
  if (Stepping0Fix)
    W.push_back({0x20A0, 0x80000});
  if (KnownSignature)
    W.insert(W.end(), {{0x182810, 1}, {0x10100C, 1}, {0x101038, 2}});
  W.insert(W.end(),
           {{0xA250, 0x1FF},      {0xA25C, 0x10},      {0xA248, 0x80000004}, {0xA000, 0x70020},
            {0xA180, 0xC5200000}, {0xA194, 0x20},      {0x9424, 0x7FD},      {0x9400, 0},
            {0x9404, 0x40401000}, {0x9408, 0},         {0x940C, 0x2000001},  {0xA008, 0x3018000},
            {0xA00C, 0xC800000},  {0xA270, 0x10001},   {0xA278, 0x10001},    {0x8C04, 0x29609FFF},
            {0x8C08, 0x603090F},  {0x8C0C, 0x18},      {0x8C00, 0xA054000D}, {0x8C10, 0xF078E051},
            {0x8C14, 0xFC9AF88C}, {0x8C18, 0x8A300A0}, {0x8C1C, 0x22010A9},  {0xA218, 1},
            {0xA214, 1},          {0x8C20, 0xC}});
  for (const GraphicsPmRegister &R : GraphicsPmRegisterTable)
    W.push_back({R.Offset, R.OrValue});
  if (Stepping2)
    W.insert(W.end(), {{0xA09C, 0x280028}, {0xA0A0, 0x28}});
  else
    W.push_back({0xA09C, 0x280000});
  W.insert(W.end(), {{0xA090, 0x88040000},
                     {0x138128, 0},
                     {0x138124, 0x80000004},
                     {0x4402C, 0x3000076},
                     {0xFDC, 0x4000000}});
  for (uint32_t Offset : GraphicsLockRegisterList)
    W.push_back({Offset, 0x80000000});
  W.insert(W.end(), {{0xA094, 0x40000}, {0xA270, 0x10000}, {0xA278, 0x10000}, {0xA188, 0x10000}});
  return W;
}

Writes FullMode(const Writes &Block) {
  Writes W = {{0xA188, 0x10001}};
  W.insert(W.end(), Block.begin(), Block.end());
  W.insert(W.end(), {{0xA188, 0x10001}, {0x1229C, 0x1000100}, {0x320F0, 0x42004200}});
  W.push_back({0xA188, 0x10000});
  return W;
}

class GraphicsPmTest : public platformtest::PlatformTest {
protected:
  void SetUp() override {
    Start();
    Gfx().ClearWrites();
  }
  emu::GraphicsFunction &Gfx() { return *Devices().Graphics; }
  emu::PciFunction &HostBridge() { return emu::InstalledBoardDevices().Chipset->HostBridge(); }
  Writes Logged() {
    Writes W;
    for (const emu::GraphicsWrite &G : Gfx().Writes())
      W.push_back({G.Offset, G.Value});
    return W;
  }
  void SetCpu(uint32_t Eax) {
    emu::CpuidRegs Leaf1 = emu::Machine::Current().Cpu().Cpuid(1, 0);
    Leaf1.Eax = Eax;
    emu::Machine::Current().Cpu().SetCpuid(1, 0, Leaf1);
  }
  void SetBar(uint64_t Address) {
    Gfx().Set(0x10, 4, (uint32_t)Address | 4);
    Gfx().Set(0x14, 4, (uint32_t)(Address >> 32));
    Gfx().UpdateDecode();
  }
  // What 0x58 holds after a bring-up from Before: bits 0-2 set, bits
  // 20-31 the top of low memory less 1 MiB.
  uint32_t Protection(uint32_t Before, bool Full) {
    uint32_t Tolud = HostBridge().Get(0xBC, 4);
    return ((Before & 0x000FFE74u) | (Full ? 0x10u : 0u)) + ((Tolud - 0x100000u) & 0xFFF00000u) +
               3 |
           4;
  }
};

TEST_F(GraphicsPmTest, ModeZeroWritesTheHostBridgeAndTheWakeRequestOnly) {
  HostBridge().Set(0x58, 4, 0x12345678);
  InitGraphicsPowerManagement(0);
  EXPECT_EQ(Logged(), (Writes{{0xA188, 0x10001}, {0xA188, 0x10000}}));
  // Bit 4 kept as it was (set), bits 0-2 set.
  EXPECT_EQ(HostBridge().Get(0x58, 4), Protection(0x12345678, false));
  EXPECT_EQ(HostBridge().Get(0x58, 4) & 0xFFF00007u, 0x6FF00007u);
}

TEST_F(GraphicsPmTest, TheFullBringUpFollowsTheProcessor) {
  struct Case {
    const char *Name;
    uint32_t Eax;
    bool Stepping0Fix, Known, Stepping2;
  };
  const Case Cases[] = {
      {"0x60660 stepping 0", 0x60660, true, true, false},
      {"0x60660 stepping 2", 0x60662, false, true, true},
      {"0x60670 stepping 2", 0x60672, false, true, true},
      {"another processor", 0x906EA, false, false, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetCpu(C.Eax);
    Gfx().PowerOnRegisters();
    HostBridge().Set(0x58, 4, 0);
    InitGraphicsPowerManagement(1);
    EXPECT_EQ(Logged(), FullMode(FullBlock(C.Stepping0Fix, C.Known, C.Stepping2)));
    EXPECT_EQ(HostBridge().Get(0x58, 4), Protection(0, true));
  }
}

TEST_F(GraphicsPmTest, WithoutTheMemoryControllerBaseOnlyTheWakeStepsRun) {
  HostBridge().Set(0x48, 4, 1); // bit 0 alone: no base
  InitGraphicsPowerManagement(1);
  EXPECT_EQ(Logged(), FullMode({}));
}

TEST_F(GraphicsPmTest, BarPlacement) {
  // Another device's 32-bit BAR in window 13 (window 12 holds the PCI
  // bus's placements).
  emu::PciFunction Other(0x8086, 0x1234, 0x028000);
  Other.DefineBar(0, 0x1000, false);
  Other.Set(0x10, 4, 0xD0000000);
  emu::Machine::Current().Pci().Add(0x50, 0, 0, &Other);

  struct Case {
    const char *Name;
    uint64_t Bar;
    uint32_t Tolud;
    uint64_t ProgrammedAt; // 0: nothing programmed
    uint16_t Command;      // the command register's decode bits afterwards
  };
  uint64_t Placed = Gfx().BarAddress(0);
  ASSERT_NE(Placed, 0u);
  ASSERT_LT(Placed, 1ULL << 32);
  const Case Cases[] = {
      {"below 4 GiB: in place", Placed, 0x70000000, Placed, 6},
      {"unassigned", 0, 0x70000000, 0xDF000000, 0},
      {"above 4 GiB, windows 12 and 13 taken", 0x400000000ULL, 0x70000000, 0xBF000000, 0},
      {"above 4 GiB, no window above low memory", 0x400000000ULL, 0xC0000000, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetBar(C.Bar);
    Gfx().Set(0x04, 2, 0);
    Gfx().UpdateDecode();
    HostBridge().Set(0xBC, 4, C.Tolud);
    HostBridge().Set(0x58, 4, 0);
    Gfx().ClearWrites();
    InitGraphicsPowerManagement(0);
    // The host-bridge register needs no BAR: it is written wherever the
    // BAR lies.
    EXPECT_EQ(HostBridge().Get(0x58, 4), Protection(0, false));
    if (C.ProgrammedAt == 0) {
      EXPECT_TRUE(Gfx().Writes().empty());
    } else {
      ASSERT_EQ(Gfx().Writes().size(), 2u);
      for (const emu::GraphicsWrite &W : Gfx().Writes())
        EXPECT_EQ(W.Base, C.ProgrammedAt);
    }
    // Back where it was: an unassigned BAR reads 0 again, a moved one its
    // former address, each with the command register as it was before.
    EXPECT_EQ(Gfx().BarAddress(0), C.Bar);
    EXPECT_EQ(Gfx().Get(0x04, 2) & 6, C.Command);
  }
  emu::Machine::Current().Pci().Remove(0x50, 0, 0);
}

TEST_F(GraphicsPmTest, AMissingAcknowledgeCostsThreeSecondsAndTheSequenceGoesOn) {
  Gfx().WithheldAcks.insert(0xA270);
  uint64_t Start = emu::Machine::Current().Time().NowPs();
  InitGraphicsPowerManagement(1);
  uint64_t Elapsed = emu::Machine::Current().Time().NowPs() - Start;
  // The media wake is waited for once for 1; its release is 0 already.
  EXPECT_GE(Elapsed, 3'000'000'000'000ULL);
  EXPECT_LT(Elapsed, 3'200'000'000'000ULL);
  EXPECT_EQ(Logged(), FullMode(FullBlock(false, false, false)));
}

TEST_F(GraphicsPmTest, AnAbsentControllerIsLeftAlone) {
  emu::Machine::Current().Pci().Remove(0, 2, 0);
  HostBridge().Set(0x58, 4, 0);
  InitGraphicsPowerManagement(1);
  EXPECT_EQ(HostBridge().Get(0x58, 4), 0u);
  EXPECT_TRUE(Gfx().Writes().empty());
}

} // namespace
