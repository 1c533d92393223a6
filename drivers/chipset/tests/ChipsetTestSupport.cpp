// The chipset driver's test fixture.
#include "drivers/chipset/tests/ChipsetTestSupport.h"

#include <cstring>

#include "emu/board/BoardDevices.h"
#include "emu/prephase/ChipsetHobs.h"
#include "emu/standins/AcpiTables.h"
#include "emu/standins/ChipsetStandIns.h"
#include "emu/standins/EmmcStandIn.h"
#include "emu/standins/PciBus.h"
#include "emu/standins/PlatformDataStandIn.h"
#include "lib/entry/ImageEntry.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace chipsettest {

namespace {

// Names the driver's image handle: a handle needs a protocol to exist.
constexpr EFI_GUID kTestImageGuid = {
    0x6c1b2f0e, 0x93a4, 0x4d57, {0xb0, 0x2e, 0x71, 0x5c, 0x0a, 0x84, 0x3d, 0xe9}};
// Only the address matters: it is the interface installed under kTestImageGuid on the driver's
// handle, and its value is never read.
UINT64 gImageMarker;

// Signal's own event needs a notify function to be created; the group's other members do the work.
void EFIAPI Nothing(EFI_EVENT, VOID *) {}

} // namespace

void ChipsetTest::StartBoard(bool StandIns) {
  emu::ChipsetHobsConfig Hobs = Chipset.Hobs;
  // The HOB configuration is captured by value, so edits to Chipset.Hobs after this call do not
  // reach the HOBs.
  Board.ExtraHobs = [Hobs](emu::HobBuilder &B) { emu::AddChipsetHobs(B, Hobs); };
  StartCore(STARTUP_STEP_ARCH_WATCH);
  emu::InstalledBoardDevices().Chipset->Reconfigure(Chipset.Model,
                                                    emu::SerialIoModes(Chipset.Hobs));
  emu::standins::ConfigureChipsetStandIns(Chipset.StandIns);
  emu::standins::ConfigureAcpiTables(AcpiRoot, AcpiProtocol, AcpiBoardTables);
  emu::standins::ConfigureEmmcStandIn(Chipset.EmmcDriver);
  if (!StandIns)
    return;
  ASSERT_EQ(emu::standins::InstallPciBusStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(emu::standins::InstallPlatformDataStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(emu::standins::InstallAcpiTableStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(emu::standins::InstallChipsetStandIns(gImageHandle, gST), EFI_SUCCESS);
}

void ChipsetTest::InstallEmmcDriver() {
  ASSERT_EQ(emu::standins::InstallEmmcStandIn(gImageHandle, gST), EFI_SUCCESS);
}

EFI_STATUS ChipsetTest::StartDriver() {
  // DriverImage starts null, so this creates the handle the entry runs on.
  EXPECT_EQ(
      gBS->InstallMultipleProtocolInterfaces(&DriverImage, &kTestImageGuid, &gImageMarker, nullptr),
      EFI_SUCCESS);
  // The core's globals stay the core's: the driver's entry sets the
  // shared ones to its own handle, as its image would for itself.
  EFI_HANDLE CoreImage = gImageHandle;
  EFI_STATUS Status = RunImageEntry(DriverImage, gST, ChipsetDxeEntry, FALSE);
  // Puts gImageHandle back to the core's handle after the entry made it DriverImage.
  SetSystemTableGlobals(CoreImage, gST);
  return Status;
}

void ChipsetTest::Signal(const EFI_GUID &Group) {
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &Group, &Event),
            EFI_SUCCESS);
  // Signalling one event of the group queues the notify of every event in it; closing ours keeps
  // it out of later signals.
  ASSERT_EQ(gBS->SignalEvent(Event), EFI_SUCCESS);
  ASSERT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);
}

void ChipsetTest::CompletePciEnumeration() {
  ASSERT_EQ(emu::standins::InstallPciEnumerationComplete(), EFI_SUCCESS);
}

emu::ChipsetModel &ChipsetTest::Pch() {
  return *emu::InstalledBoardDevices().Chipset;
}

CHIPSET_NVS_AREA *ChipsetTest::Nvs() {
  CHIPSET_NVS_AREA_PROTOCOL *Protocol = nullptr;
  // Null before the driver has published the protocol.
  if (EFI_ERROR(gBS->LocateProtocol(&gChipsetNvsAreaProtocolGuid, nullptr, (VOID **)&Protocol)))
    return nullptr;
  return Protocol->Area;
}

std::vector<S3_BOOT_SCRIPT_RECORD> ChipsetTest::Records() {
  void *Table = nullptr;
  std::vector<S3_BOOT_SCRIPT_RECORD> Out;
  // No table published yet gives an empty list.
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&gS3BootScriptTableGuid, &Table)))
    return Out;
  auto *T = (const S3_BOOT_SCRIPT_TABLE *)Table;
  Out.resize(T->RecordCount);
  if (!Out.empty())
    std::memcpy(Out.data(), (const uint8_t *)T + T->HeaderLength, Out.size() * sizeof Out[0]);
  return Out;
}

} // namespace chipsettest
