// The BDS stand-in's boot: ReadyToBoot, the board's boot actions in their
// order, then the boot target through the real core: the boot volume's
// application, which leaves the boot services (again with a fresh map key
// when its first is stale) and hands over; or the default boot file of the
// board's disk, whatever it does after ExitBootServices (returns, resets)
// or without it.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/CoreTestFixture.h"
#include "core/tests/pe/ImageProbe.h"
#include "emu/devices/SerialPeers.h"
#include "emu/board/BoardDevices.h"
#include "emu/standins/HostFiles.h"
#include "emu/standins/RecoveryStandIns.h"
#include "emu/standins/StandIns.h"
#include "lib/support/SystemTable.h"
#include "tests/support/TempFolder.h"
#include "tools/fvbuild/FvBuild.h"
#include "uefi/Guids.h"

namespace emu::standins {
namespace {

using fvbuild::Bytes;

Bytes ReadAll(const char *Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

constexpr EFI_GUID kBootApplicationFile = {
    0x0E721E45, 0x6799, 0x46C8, {0xBC, 0x60, 0x07, 0x4D, 0xAB, 0x81, 0x67, 0x24}};

std::vector<std::string> gLog;
void EFIAPI LogReadyToBoot(EFI_EVENT, VOID *) {
  gLog.push_back("ReadyToBoot");
}
void EFIAPI LogExitBootServices(EFI_EVENT, VOID *) {
  gLog.push_back("ExitBootServices");
}

// The foreign boot file's work, in the probe image's entry.
std::function<EFI_STATUS(EFI_SYSTEM_TABLE *)> gForeignEntry;
EFI_STATUS EFIAPI ProbeEntered(IMAGE_PROBE_PROTOCOL *, EFI_HANDLE, EFI_SYSTEM_TABLE *St) {
  return gForeignEntry(St);
}
IMAGE_PROBE_PROTOCOL gProbe = {ProbeEntered};

EFI_STATUS ExitBootServicesNow(EFI_SYSTEM_TABLE *St, EFI_HANDLE Image) {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  St->BootServices->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  std::vector<uint8_t> Map(Size + 4 * DescriptorSize);
  Size = Map.size();
  St->BootServices->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map.data(), &Key, &DescriptorSize,
                                 &Version);
  return St->BootServices->ExitBootServices(Image, Key);
}

class BootTargetTest : public coretest::CoreTest {
protected:
  // The core through its volume steps with the volume in a HOB, a
  // scripted terminal on COM1, the disk folder when given, every
  // stand-in group started, and the order of events logged.
  void Start(const Bytes &Volume, const std::string &DiskFolder = "") {
    Board.HandOffSize = 4ULL << 20;
    Board.ExtraHobs = [Volume](emu::HobBuilder &B) {
      if (Volume.empty())
        return;
      uint64_t Base = B.AllocatePages((Volume.size() + 0xFFF) / 0x1000, EfiBootServicesData);
      memcpy((void *)Base, Volume.data(), Volume.size());
      B.AddFirmwareVolume(Base, Volume.size());
    };
    StartCore(STARTUP_STEP_SECTION_EXTRACTION);
    auto Peer = std::make_unique<emu::ScriptedPeer>();
    Terminal = Peer.get();
    emu::InstalledBoardDevices().Com1->SetPeer(std::move(Peer));
    ConfigureBoardFileSystem(DiskFolder);
    ASSERT_EQ(InstallAllStandIns(gImageHandle, gST), EFI_SUCCESS);
    EFI_EVENT Event;
    ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogReadyToBoot, nullptr,
                                 &gEfiEventReadyToBootGuid, &Event),
              EFI_SUCCESS);
    ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogExitBootServices, nullptr,
                                 &gEfiEventExitBootServicesGuid, &Event),
              EFI_SUCCESS);
    for (const char *Name : {"action 1", "action 2"})
      StandIns().Bds.BootActions.push_back([Name] { gLog.push_back(Name); });
    // The probe image (the disk's boot file) reports here, in place of
    // the recovery stand-ins' booter hook, which answers the same protocol.
    BooterHookStandIn &Hook = RecoveryStandIns().Booter;
    EFI_GUID ProbeGuid = IMAGE_PROBE_PROTOCOL_GUID;
    ASSERT_EQ(gBS->ReinstallProtocolInterface(Hook.Handle, &ProbeGuid, &Hook.Protocol, &gProbe),
              EFI_SUCCESS);
  }
  // A volume holding the boot application.
  static Bytes BootVolume() {
    fvbuild::Volume V;
    fvbuild::File &F = V.Files.emplace_back();
    F.Name = kBootApplicationFile;
    F.Type = EFI_FV_FILETYPE_APPLICATION;
    F.Sections = {fvbuild::Leaf(EFI_SECTION_PE32, ReadAll(BOOTAPPLICATION_IMAGE))};
    Bytes Image;
    std::string Error;
    EXPECT_TRUE(fvbuild::BuildVolume(V, &Image, &Error)) << Error;
    return Image;
  }
  // A disk folder whose default boot file is the probe application (made
  // before the core starts).
  std::string DiskWithBootFile() {
    std::string Boot = BootDisk.Path("EFI/BOOT");
    EXPECT_EQ(std::system(("mkdir -p " + Boot).c_str()), 0);
    Bytes Image = ReadAll(IMAGE_PROBE_APP_IMAGE);
    std::ofstream(Boot + "/BOOTX64.EFI", std::ios::binary)
        .write((const char *)Image.data(), (std::streamsize)Image.size());
    return BootDisk.Folder();
  }
  RunResult Boot() {
    EFI_BDS_ARCH_PROTOCOL *Bds = &StandIns().Bds.Protocol;
    return AfterOsHandOff(coretest::RunFirmware([&] { Bds->Entry(Bds); }));
  }

  emu::ScriptedPeer *Terminal = nullptr;
  fwtest::TempFolder BootDisk{"boot-disk"};
};

TEST_F(BootTargetTest, TheBootApplicationLeavesTheBootServicesAndHandsOver) {
  Start(BootVolume());
  EFI_SYSTEM_TABLE *St = gST;
  RunResult R = Boot();
  EXPECT_EQ(R.Kind, Outcome::OsHandOff) << R.Message;
  EXPECT_EQ(R.Message, "the boot application 0E721E45-6799-46C8-BC60-074DAB816724 called "
                       "ExitBootServices and handed over");
  EXPECT_EQ(gLog,
            (std::vector<std::string>{"ReadyToBoot", "action 1", "action 2", "ExitBootServices"}));
  EXPECT_EQ(St->BootServices, nullptr);
  EXPECT_NE(Terminal->Sent().find("Boot application: taking the memory map"), std::string::npos);
  EXPECT_TRUE(StandIns().Bds.OwnBootApplication);
}

// The map changes between the application's GetMemoryMap and its
// ExitBootServices: the first call is refused, the second, with a fresh
// key, succeeds.
EFI_GET_MEMORY_MAP gRealGetMemoryMap = nullptr;
int gMapsTaken = 0;
EFI_STATUS EFIAPI GetMemoryMapThenAllocate(UINTN *Size, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key,
                                           UINTN *DescriptorSize, UINT32 *Version) {
  EFI_STATUS Status = gRealGetMemoryMap(Size, Map, Key, DescriptorSize, Version);
  if (Map != nullptr && gMapsTaken++ == 0) {
    EFI_PHYSICAL_ADDRESS Page;
    gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Page);
  }
  return Status;
}

TEST_F(BootTargetTest, AStaleMapKeyIsTakenAgain) {
  Start(BootVolume());
  gRealGetMemoryMap = gBS->GetMemoryMap;
  gBS->GetMemoryMap = GetMemoryMapThenAllocate;
  RunResult R = Boot();
  EXPECT_EQ(R.Kind, Outcome::OsHandOff) << R.Message;
  EXPECT_NE(R.Message.find("again with a fresh map key"), std::string::npos) << R.Message;
  EXPECT_EQ(gMapsTaken, 2);
}

// A disk's default boot file comes before the volume's application, and
// whatever it does after ExitBootServices is the OS hand-off.
TEST_F(BootTargetTest, TheDisksDefaultBootFileReturningAfterExitBootServices) {
  Start(BootVolume(), DiskWithBootFile());
  gForeignEntry = [](EFI_SYSTEM_TABLE *St) {
    EFI_STATUS Status = ExitBootServicesNow(St, gImageHandle);
    return Status == EFI_SUCCESS ? EFI_ABORTED : Status;
  };
  RunResult R = Boot();
  EXPECT_EQ(R.Kind, Outcome::OsHandOff) << R.Message;
  EXPECT_EQ(R.Message, "the disk's \\EFI\\BOOT\\BOOTX64.EFI called ExitBootServices, then "
                       "returned (Aborted)");
  EXPECT_FALSE(StandIns().Bds.OwnBootApplication);
}

TEST_F(BootTargetTest, TheDisksDefaultBootFileResettingAfterExitBootServices) {
  Start(BootVolume(), DiskWithBootFile());
  gForeignEntry = [](EFI_SYSTEM_TABLE *St) {
    EFI_RUNTIME_SERVICES *Rt = St->RuntimeServices;
    if (ExitBootServicesNow(St, gImageHandle) == EFI_SUCCESS)
      Rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    return EFI_DEVICE_ERROR;
  };
  RunResult R = Boot();
  EXPECT_EQ(R.Kind, Outcome::OsHandOff) << R.Message;
  EXPECT_EQ(R.Message.rfind("the disk's \\EFI\\BOOT\\BOOTX64.EFI called ExitBootServices, then "
                            "asked for a cold reset (",
                            0),
            0u)
      << R.Message;
}

TEST_F(BootTargetTest, ABootFileReturningWithoutExitBootServicesIsReportedByBds) {
  Start(Bytes{}, DiskWithBootFile());
  gForeignEntry = [](EFI_SYSTEM_TABLE *) { return EFI_UNSUPPORTED; };
  RunResult R = Boot();
  EXPECT_EQ(R.Kind, Outcome::BdsReport);
  EXPECT_EQ(R.Message, "BDS: the disk's \\EFI\\BOOT\\BOOTX64.EFI returned (Unsupported) without "
                       "calling ExitBootServices");
  EXPECT_NE(gST->BootServices, nullptr);
}

// A boot file that is no image: the boot failed, in the status's words.
TEST_F(BootTargetTest, ABootFileThatCannotBeLoadedFailsTheBoot) {
  std::string Disk = DiskWithBootFile();
  std::ofstream(Disk + "/EFI/BOOT/BOOTX64.EFI", std::ios::binary) << "not an image";
  Start(BootVolume(), Disk);
  RunResult R = Boot();
  EXPECT_EQ(R.Kind, Outcome::BootFailed) << R.Message;
  EXPECT_EQ(R.Message.rfind("BDS: the disk's \\EFI\\BOOT\\BOOTX64.EFI could not be loaded (", 0),
            0u)
      << R.Message;
  EXPECT_EQ(R.Message.find("0x"), std::string::npos) << R.Message;
}

TEST_F(BootTargetTest, WithNoBootTargetBdsSaysSo) {
  Start(Bytes{});
  RunResult R = Boot();
  EXPECT_EQ(R.Kind, Outcome::BdsReport);
  EXPECT_NE(R.Message.find("BDS: no boot target"), std::string::npos) << R.Message;
  EXPECT_EQ(gLog, (std::vector<std::string>{"ReadyToBoot", "action 1", "action 2"}));
}

} // namespace
} // namespace emu::standins
