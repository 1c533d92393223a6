// The board's boot action: BDS asks the recovery driver for a verified
// boot of the recovery volume, as `make boot` does; the boot log shows the
// driver's lines and the report the RAM disk made and destroyed, the image
// mounted and the booter's run.
#include "drivers/recovery/tests/RecoveryTestSupport.h"
#include "emu/machine/Machine.h"
#include "emu/standins/StandIns.h"
#include "lib/support/SystemTable.h"

namespace {

using namespace recoverytest;

// The board names the recovery folder (the default board's, as the build
// made it with qim-folder) and asks for the recovery boot.
class BdsRecoveryBootTest : public RecoveryTest {
protected:
  void SetUp() override {
    BoardConfig.RecoveryFolder = DEFAULT_RECOVERY_FOLDER;
    BoardConfig.RecoveryBoot = true;
    RecoveryTest::SetUp();
  }
};

bool Contains(const std::string &Text, const std::string &Part) {
  return Text.find(Part) != std::string::npos;
}

// The whole road: verified, copied into a RAM disk, mounted, both policy
// checks of the volume's UUID, the booter started from the mounted image
// and its status back; the RAM disk goes, the mount stays.
TEST_F(BdsRecoveryBootTest, BdsRequestsAVerifiedBootOfTheRecoveryVolume) {
  ASSERT_NE(S().RecoveryVolume, nullptr);
  EXPECT_EQ(S().RecoveryVolume, Volume.Handle()) << "the stand-ins serve the board's folder";
  emu::standins::ConfigureRecoveryStandIns(BoardConfig); // adds no second request
  ASSERT_EQ(emu::standins::InstallBdsStandIn(gImageHandle, gST), EFI_SUCCESS);
  NewBootLog();

  EFI_BDS_ARCH_PROTOCOL *Bds = &emu::standins::StandIns().Bds.Protocol;
  emu::RunResult R = coretest::RunFirmware([&] { Bds->Entry(Bds); });
  EXPECT_EQ(R.Kind, emu::Outcome::BdsReport);
  EXPECT_TRUE(S().BootRan);
  EXPECT_EQ(S().BootStatus, EFI_SUCCESS);
  std::string Log = NewBootLog();
  const std::string Uuid = "6A3E9F12-54B7-4C08-9D21-7E5B0C43A8F6";
  const std::vector<std::string> Lines = {
      "LoadChunkListFile: Found ChunkListFile of size ",
      "[RVT] Chunklist verification passed.\n",
      "[RVT] DevicePath: VirtualDisk(",
      "[Q1] " + Uuid + " \\System\\QuillanVersion.bin \n",
      "[C1] " + Uuid + " \\System\\QuillanVersion.bin \n",
      " 0x51 0x75 0x69 0x6c", // "Quil"
      "[RVT] StartImage failed: Success\n",
      "[RVT] Failed DevicePath: VirtualDisk(",
  };
  for (const std::string &Line : Lines)
    EXPECT_TRUE(Contains(Log, Line)) << Line << " in\n" << Log;
  EXPECT_FALSE(Contains(Log, "Error")) << Log;

  std::vector<std::string> Report = emu::standins::DescribeRecovery();
  ASSERT_EQ(Report.size(), 5u);
  EXPECT_EQ(Report[0].rfind("RAM disk 1 made: ", 0), 0u) << Report[0];
  EXPECT_EQ(Report[1], "RAM disk 1 destroyed");
  EXPECT_EQ(Report[2].rfind("QIM image 1 mounted: 2 files from VirtualDisk(", 0), 0u) << Report[2];
  EXPECT_EQ(Report[3].rfind("booter ran from VirtualDisk(", 0), 0u) << Report[3];
  EXPECT_TRUE(Contains(Report[3], "/VenMedia(9C41D7E2-35B8-4A6F-B10E-6D82F417A953,01000000)/"
                                  "\\System\\boot.efi, returned Success"))
      << Report[3];
  EXPECT_EQ(Report[4], "recovery boot: Success");
  EXPECT_EQ(Mounts.size(), 1u);
  EXPECT_EQ(Volume.OpenFiles(), 0u);
  EXPECT_TRUE(S().RamDisks.Disks.empty());
  EXPECT_EQ(S().Korva.Mounts.size(), 1u) << "the mount outlives the RAM disk";
  EXPECT_EQ(S().Faults, std::vector<std::string>{});
}

// The report gives only a status the boot returned: "not run" before BDS
// asks for it, and no status while it runs (a run that ends inside it has
// none).
TEST_F(BdsRecoveryBootTest, TheReportHasNoStatusTheBootDidNotReturn) {
  EXPECT_EQ(emu::standins::DescribeRecovery(), std::vector<std::string>{"recovery boot: not run"});
  std::vector<std::string> During;
  S().Chunks.OnGetStatus = [&](uint64_t) {
    if (During.empty())
      During = emu::standins::DescribeRecovery();
  };
  ASSERT_EQ(emu::standins::InstallBdsStandIn(gImageHandle, gST), EFI_SUCCESS);
  EFI_BDS_ARCH_PROTOCOL *Bds = &emu::standins::StandIns().Bds.Protocol;
  EXPECT_EQ(coretest::RunFirmware([&] { Bds->Entry(Bds); }).Kind, emu::Outcome::BdsReport);
  ASSERT_FALSE(During.empty());
  EXPECT_EQ(During.back(), "recovery boot: did not return");
  EXPECT_EQ(emu::standins::DescribeRecovery().back(), "recovery boot: Success");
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
