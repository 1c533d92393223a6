// Installing the stand-ins through the real core's boot services, as the
// shims will: every group's protocols are found, the slots they own are
// theirs, and BDS ends the boot through the core's services.
#include <string>

#include "PlatformData.h"
#include "SignedImage.h"
#include "SmcIo.h"
#include "core/ArchProtocols.h"
#include "core/DxeMain.h"
#include "emu/bridge/Bridge.h"
#include "emu/machine/Ram.h"
#include "emu/prephase/Prephase.h"
#include "emu/standins/tests/StandInTestSupport.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace emu::standins {
namespace {

using namespace emu::standins::test;

// The board's earlier phase hands over as on a boot (RAM, HOB list,
// diagnostics record); the core then runs its start-up steps to LastStep.
void StartCore(UINTN LastStep) {
  Board B;
  Machine &M = Machine::Current();
  std::string Error;
  ASSERT_TRUE(MapRam(B.RamBase, B.RamSize, &Error)) << Error;
  InstallExceptionBridge();
  AddFirmwareCodeRange(B.RamBase, B.RamBase + B.RamSize);
  HandOff H;
  ASSERT_TRUE(BuildBoardHandOff(M, B, DxeMain, &H, &Error)) << Error;
  RunStartupSteps(H.HobList, LastStep);
}

bool gReadyToBootSeen = false;
void EFIAPI OnReadyToBoot(EFI_EVENT, VOID *) {
  gReadyToBootSeen = true;
}

// The core publishes its system table (gST) at STARTUP_STEP_LIBRARY_GLOBALS; the groups install
// once its services are all up.
TEST(StandInInstall, EveryGroupInstallsThroughTheBootServices) {
  PowerOn();
  StartCore(STARTUP_STEP_EVENT_SERVICES);
  ASSERT_NE(gST, nullptr);
  ASSERT_EQ(InstallAllStandIns(gImageHandle, gST), EFI_SUCCESS);
  for (const ArchProtocolEntry *Row = gArchProtocolTable; Row->ProtocolGuid != nullptr; ++Row) {
    VOID *Interface = nullptr;
    EXPECT_EQ(gBS->LocateProtocol(Row->ProtocolGuid, nullptr, &Interface), EFI_SUCCESS)
        << Row->Name;
  }
  for (const EFI_GUID *Guid :
       {&gEfiSecurity2ArchProtocolGuid, &gEfiPciIoProtocolGuid, &gSmcIoProtocolGuid,
        &gPlatformDataProtocolGuid, &gEfiHashServiceBindingProtocolGuid, &gRsaVerifyProtocolGuid,
        &gTrustedKeyStoreProtocolGuid}) {
    VOID *Interface = nullptr;
    EXPECT_EQ(gBS->LocateProtocol(Guid, nullptr, &Interface), EFI_SUCCESS);
  }
  VOID *Cpu = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gEfiCpuArchProtocolGuid, nullptr, &Cpu), EFI_SUCCESS);
  EXPECT_EQ(Cpu, &StandIns().Cpu.Protocol);
  EXPECT_EQ(InstallCpuStandIn(gImageHandle, gST), EFI_ALREADY_STARTED);

  // The slots are the stand-ins' now.
  UINT32 Crc = 0;
  EXPECT_EQ(gBS->CalculateCrc32("123456789", 9, &Crc), EFI_SUCCESS);
  EXPECT_EQ(Crc, 0xCBF43926u);
  UINT8 Value = 7;
  EXPECT_EQ(gRT->SetVariable(u"Probe", &gEfiGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1,
                             &Value),
            EFI_SUCCESS);
  UINT64 Count = 0;
  EXPECT_EQ(gBS->GetNextMonotonicCount(&Count), EFI_SUCCESS);
  EFI_TIME Now;
  EXPECT_EQ(gRT->GetTime(&Now, nullptr), EFI_SUCCESS);

  // BDS: ReadyToBoot reaches the group's members, and the run ends.
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr,
                               &gEfiEventReadyToBootGuid, &Event),
            EFI_SUCCESS);
  EFI_BDS_ARCH_PROTOCOL *Bds = &StandIns().Bds.Protocol;
  RunResult R = RunFirmware([&] { Bds->Entry(Bds); });
  EXPECT_EQ(R.Kind, Outcome::BdsReport);
  EXPECT_TRUE(gReadyToBootSeen);
  EXPECT_GT(StandIns().Bds.HandlesConnected, 0u);
}

} // namespace
} // namespace emu::standins
