// The driver's entry (once per boot), its protocol as a caller finds it,
// and the recovery mode.
#include "drivers/recovery/tests/RecoveryTestSupport.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

using namespace recoverytest;

class EntryTest : public RecoveryTest {};

// Locating the protocol must yield the driver's global gQimBootProtocol itself, with the revision
// and function pointers a caller would use.
TEST_F(EntryTest, TheProtocolIsInstalledOnceOnAHandleOfItsOwn) {
  QIM_BOOT_PROTOCOL *Qim = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gQimBootProtocolGuid, nullptr, (VOID **)&Qim), EFI_SUCCESS);
  EXPECT_EQ(Qim, &gQimBootProtocol);
  EXPECT_EQ(Qim->Revision, 0x20000u);
  EXPECT_EQ(Qim->VerifiedQimBoot, VerifiedQimBoot);
  EXPECT_NE(Qim->MountAndBootQim, nullptr);
  EXPECT_EQ(Qim->SetRecoveryMode, SetRecoveryMode);
  EXPECT_EQ(gRecovery.ImageHandle, DriverImage);
  VOID *Interface;
  // The protocol lives on a handle of its own, so asking the image handle for it must fail.
  EXPECT_NE(gBS->HandleProtocol(DriverImage, &gQimBootProtocolGuid, &Interface), EFI_SUCCESS)
      << "not on the image handle";

  // A second copy of the driver leaves at once, without its mask protocol.
  EFI_HANDLE Second = nullptr;
  // Static storage keeps the interface pointer valid after the test returns, since the Second
  // handle is never uninstalled here.
  static UINT8 Tag;
  // An arbitrary GUID, used only to create a fresh handle to stand for a second copy of the
  // driver.
  const EFI_GUID SecondTag = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Second, &SecondTag, &Tag, nullptr),
            EFI_SUCCESS);
  InstallModuleDebugMask(Second);
  ASSERT_EQ(gBS->HandleProtocol(Second, &gEfiDebugMaskProtocolGuid, &Interface), EFI_SUCCESS);
  // Entering again returns EFI_ALREADY_STARTED and removes the mask from Second, while DriverImage
  // keeps its own mask and stays recorded.
  EXPECT_EQ(RecoveryImageBootEntry(Second, gST), EFI_ALREADY_STARTED);
  EXPECT_EQ(gBS->HandleProtocol(Second, &gEfiDebugMaskProtocolGuid, &Interface), EFI_UNSUPPORTED);
  EXPECT_EQ(gBS->HandleProtocol(DriverImage, &gEfiDebugMaskProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(gRecovery.ImageHandle, DriverImage);
  EXPECT_EQ(HandlesWith(gQimBootProtocolGuid), 1u);
}

TEST_F(EntryTest, SetRecoveryModeTakesZeroToTwo) {
  struct Case {
    UINTN Mode;
    EFI_STATUS Status;
    UINT32 After;
  };
  // Rows run in order, so each expected After is what the earlier rows left: a rejected 3 keeps 2,
  // and 0x100000001 must be refused rather than cut to 1 in the 32-bit field.
  const Case Cases[] = {
      {2, EFI_SUCCESS, 2},
      {3, EFI_INVALID_PARAMETER, 2},
      {1, EFI_SUCCESS, 1},
      {0, EFI_SUCCESS, 0},
      {~(UINTN)0, EFI_INVALID_PARAMETER, 0},
      {0x100000001ULL, EFI_INVALID_PARAMETER, 0},
  };
  EXPECT_EQ(gRecovery.RecoveryMode, 0u);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Mode);
    EXPECT_EQ(gQimBootProtocol.SetRecoveryMode(&gQimBootProtocol, C.Mode), C.Status);
    EXPECT_EQ(gRecovery.RecoveryMode, C.After);
  }
}

} // namespace
