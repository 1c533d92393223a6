// RecoveryImageBoot.efi itself, loaded and started by the core: its entry
// (through ImageEntryStub) installs the protocol once, a second copy
// leaves with EFI_ALREADY_STARTED, and a verified boot through the
// image's own protocol prints its lines through software interrupt 0x21.
#include <fstream>
#include <iterator>

#include "drivers/recovery/tests/RecoveryTestSupport.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

using namespace recoverytest;

class PeImageTest : public RecoveryTest {
protected:
  void SetUp() override {
    RunNativeEntry = false;
    RecoveryTest::SetUp();
    std::ifstream In(RECOVERYIMAGEBOOT_IMAGE, std::ios::binary);
    File.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    ASSERT_FALSE(File.empty());
  }
  EFI_STATUS LoadAndStart(EFI_HANDLE *Image) {
    EFI_STATUS Status =
        gBS->LoadImage(FALSE, gImageHandle, nullptr, File.data(), File.size(), Image);
    if (Status != EFI_SUCCESS)
      return Status;
    return gBS->StartImage(*Image, nullptr, nullptr);
  }
  std::vector<uint8_t> File;
};

TEST_F(PeImageTest, TheImageInstallsItsProtocolOnceAndBootsThroughIt) {
  EFI_HANDLE First = nullptr, Second = nullptr;
  ASSERT_EQ(LoadAndStart(&First), EFI_SUCCESS);
  QIM_BOOT_PROTOCOL *Qim = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gQimBootProtocolGuid, nullptr, (VOID **)&Qim), EFI_SUCCESS);
  EXPECT_NE(Qim, &gQimBootProtocol) << "the image's own interface";
  EXPECT_EQ(Qim->Revision, 0x20000u);
  VOID *Mask = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(First, &gEfiDebugMaskProtocolGuid, &Mask), EFI_SUCCESS);

  EXPECT_EQ(LoadAndStart(&Second), EFI_ALREADY_STARTED);
  EXPECT_NE(gBS->HandleProtocol(Second, &gEfiDebugMaskProtocolGuid, &Mask), EFI_SUCCESS);
  EXPECT_EQ(HandlesWith(gQimBootProtocolGuid), 1u);

  EXPECT_EQ(Qim->SetRecoveryMode(Qim, 3), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Qim->SetRecoveryMode(Qim, 2), EFI_SUCCESS);

  // The image's DebugPrint (no log function given) reaches the boot log.
  Volume.SetImage(u"\\Recovery\\", Payload(50000), 4096);
  NewBootLog();
  EXPECT_EQ(Qim->VerifiedQimBoot(Qim, Volume.Handle(), u"\\Recovery\\", nullptr, nullptr, nullptr,
                                 nullptr),
            EFI_UNSUPPORTED);
  std::string Log = NewBootLog();
  EXPECT_NE(Log.find("LoadChunkListFile: Found ChunkListFile of size 536 bytes"), std::string::npos)
      << Log;
  EXPECT_NE(Log.find("[RVT] Chunklist verification passed.\n"), std::string::npos) << Log;
  EXPECT_NE(Log.find("[RVT] Error mounting and booting QIM: Unsupported\n"), std::string::npos)
      << Log;
  EXPECT_TRUE(S().RamDisks.Disks.empty());
  EXPECT_EQ(S().RamDisks.Events.size(), 2u);
  EXPECT_EQ(S().Faults, std::vector<std::string>{});
  EXPECT_EQ(Volume.OpenFiles(), 0u);
}

} // namespace
