// RecoveryImageBoot.efi itself, loaded and started by the core: its entry
// (through ImageEntryStub) installs the protocol once, a second copy
// leaves with EFI_ALREADY_STARTED, and a verified boot through the
// image's own protocol prints its lines through software interrupt 0x21
// and starts the booter of the default board's image.
#include <cstring>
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

  // The default board's recovery image, booted by the image: its
  // DebugPrint (no log function given) reaches the boot log, and its
  // policy checks reach the SMC.
  for (const char *Name : {"qim", "chunklist"})
    Volume.Put(u"\\Recovery\\" + std::u16string(Name, Name + strlen(Name)),
               ReadHostFile(std::string(DEFAULT_RECOVERY_FOLDER) + "/" + Name));
  NewBootLog();
  EXPECT_EQ(Qim->VerifiedQimBoot(Qim, Volume.Handle(), u"\\Recovery\\", nullptr, nullptr, nullptr,
                                 nullptr),
            EFI_SUCCESS);
  std::string Log = NewBootLog();
  EXPECT_NE(Log.find("[RVT] Chunklist verification passed.\n"), std::string::npos) << Log;
  // Recovery mode 2, set above: the checks report the network pseudo-volume.
  EXPECT_NE(Log.find("[C1] 68D7AFF4-8079-4281-9A1E-A04A51FB12E0 \\System\\QuillanVersion.bin "
                     "cmd-opt-R\n"),
            std::string::npos)
      << Log;
  EXPECT_NE(Log.find("[RVT] StartImage failed: Success\n"), std::string::npos) << Log;
  EXPECT_EQ(S().Booter.Runs.size(), 1u);
  EXPECT_EQ(Coprocessor().Requests().size(), 2u);
  EXPECT_TRUE(S().RamDisks.Disks.empty());
  EXPECT_EQ(S().RamDisks.Events.size(), 2u);
  EXPECT_EQ(S().Faults, std::vector<std::string>{});
  EXPECT_EQ(Volume.OpenFiles(), 0u);
}

} // namespace
