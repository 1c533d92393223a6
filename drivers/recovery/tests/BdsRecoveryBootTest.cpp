// The board's boot action: BDS asks the recovery driver for a verified
// boot of the recovery volume, as `make boot` does once the dispatcher
// starts the driver and the stand-ins; the boot log shows the driver's
// lines and the report the RAM disk made and destroyed.
#include "drivers/recovery/tests/RecoveryTestSupport.h"
#include "emu/machine/Machine.h"
#include "emu/standins/StandIns.h"
#include "lib/support/SystemTable.h"

namespace {

using namespace recoverytest;

// The board names the recovery folder and asks for the recovery boot.
class BdsRecoveryBootTest : public RecoveryTest {
protected:
  void SetUp() override {
    BoardConfig.RecoveryFolder = Volume.Path();
    BoardConfig.RecoveryBoot = true;
    RecoveryTest::SetUp();
  }
};

bool Contains(const std::string &Text, const std::string &Part) {
  return Text.find(Part) != std::string::npos;
}

TEST_F(BdsRecoveryBootTest, BdsRequestsAVerifiedBootOfTheRecoveryVolume) {
  ASSERT_NE(S().RecoveryVolume, nullptr);
  EXPECT_EQ(S().RecoveryVolume, Volume.Handle()) << "the stand-ins serve the board's folder";
  emu::standins::ConfigureRecoveryStandIns(BoardConfig); // adds no second request
  ASSERT_EQ(emu::standins::InstallBdsStandIn(gImageHandle, gST), EFI_SUCCESS);
  Volume.SetImage(u"\\", Payload(100000), 8192);
  NewBootLog();

  EFI_BDS_ARCH_PROTOCOL *Bds = &emu::standins::StandIns().Bds.Protocol;
  emu::RunResult R = coretest::RunFirmware([&] { Bds->Entry(Bds); });
  EXPECT_EQ(R.Kind, emu::Outcome::BdsReport);
  EXPECT_TRUE(S().BootRan);
  EXPECT_EQ(S().BootStatus, EFI_UNSUPPORTED);
  std::string Log = NewBootLog();
  EXPECT_TRUE(Contains(Log, "LoadChunkListFile: Found ChunkListFile of size 536 bytes")) << Log;
  EXPECT_TRUE(Contains(Log, "[RVT] Chunklist verification passed.\n")) << Log;
  EXPECT_TRUE(Contains(Log, "[RVT] Error mounting and booting QIM: Unsupported\n")) << Log;
  EXPECT_EQ(emu::standins::DescribeRecovery(),
            (std::vector<std::string>{"RAM disk 1 made: 197 blocks, 100864 bytes",
                                      "RAM disk 1 destroyed", "recovery boot: Unsupported"}));
  EXPECT_EQ(Mounts.size(), 1u);
  EXPECT_EQ(Volume.OpenFiles(), 0u);
}

TEST_F(RecoveryTest, WithoutARecoveryFolderTheBootRequestIsNotFound) {
  emu::Board B;
  B.RecoveryBoot = true;
  emu::standins::ConfigureRecoveryStandIns(B);
  ASSERT_EQ(emu::standins::InstallBdsStandIn(gImageHandle, gST), EFI_SUCCESS);
  EFI_BDS_ARCH_PROTOCOL *Bds = &emu::standins::StandIns().Bds.Protocol;
  EXPECT_EQ(coretest::RunFirmware([&] { Bds->Entry(Bds); }).Kind, emu::Outcome::BdsReport);
  EXPECT_EQ(S().BootStatus, EFI_NOT_FOUND);
  EXPECT_EQ(emu::standins::DescribeRecovery(),
            std::vector<std::string>{"recovery boot: Not Found"});
}

} // namespace
