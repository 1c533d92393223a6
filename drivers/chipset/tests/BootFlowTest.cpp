// The driver through a boot's end as the BDS stand-in runs it: the PCI bus
// announces the end of enumeration, EndOfDxe and ReadyToBoot are
// signalled, and the legacy-boot group when the board asks.
#include "drivers/chipset/tests/ChipsetTestSupport.h"
#include "emu/standins/StandIns.h"
#include "lib/support/SystemTable.h"

namespace {

using chipsettest::ChipsetTest;

class BootFlowTest : public ChipsetTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BootFlowTest, TheBdsLocksDownFillsTheAreaAndPowersDownOnALegacyBoot) {
  bool Legacy = GetParam();
  Chipset.StandIns.LegacyBoot = Legacy;
  StartBoard();
  ASSERT_EQ(emu::standins::InstallBdsStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  emu::Machine::Current().SetWriteLogging(true);
  emu::standins::BdsStandIn &Bds = emu::standins::StandIns().Bds;
  emu::RunResult Result = coretest::RunFirmware([&] { Bds.Protocol.Entry(&Bds.Protocol); });
  EXPECT_EQ(Result.Kind, emu::Outcome::BdsReport) << Result.Message;
  EXPECT_TRUE(Bds.EndOfDxeSignalled);
  EXPECT_TRUE(Bds.ReadyToBootSignalled);
  EXPECT_EQ(Bds.LegacyBootSignalled, Legacy);

  EXPECT_EQ(Pch().Pwrm(PWRM_1E20), 0x80000000u);
  EXPECT_FALSE(Records().empty());
  ASSERT_NE(Nvs(), nullptr);
  EXPECT_EQ(Nvs()->PwrmBase, 0xFE000000u);
  // The lock-down placed the SPI BAR before the area was filled.
  EXPECT_EQ(Nvs()->SpiFlag, 0);
  // The default board's controllers: in D3 only after a legacy boot.
  for (int I : {0, 1, 9, 10})
    EXPECT_EQ(Pch().SerialIo(I).PowerState(), Legacy ? 3u : 0u) << I;
  // The boot-clear port got its zero at ReadyToBoot.
  bool Cleared = false;
  for (const emu::BusWrite &W : emu::Machine::Current().WriteLog())
    Cleared |= W.What == emu::BusWrite::Port && W.Address == 0xB2 && W.Value == 0;
  EXPECT_TRUE(Cleared);
}

INSTANTIATE_TEST_SUITE_P(Legacy, BootFlowTest, ::testing::Bool());

} // namespace
