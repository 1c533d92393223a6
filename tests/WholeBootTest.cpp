// Whole boots of the boot volume the build makes, each in a process of its
// own (the test runner forks every test): the earlier-phase stand-in hands
// the volume to the real core, which dispatches every stand-in group and
// driver from it and hands over to BDS, whose boot application leaves the
// boot services. Then a boot volume that cannot be read, one whose boot
// target the security protocol refuses, and dxe-emu's report of two boots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/DxeMain.h"
#include "core/Event.h"
#include "core/HostView.h"
#include "core/Image.h"
#include "core/MemoryInternal.h"
#include "emu/DispatchReport.h"
#include "emu/board/BoardDevices.h"
#include "emu/machine/Machine.h"
#include "emu/prephase/Prephase.h"
#include "emu/standins/ImageServices.h"
#include "emu/standins/RecoveryStandIns.h"
#include "emu/standins/PlatformPolicyStandIns.h"
#include "emu/standins/NetworkClient.h"
#include "emu/standins/AcpiTables.h"
#include "emu/standins/PciBus.h"
#include "emu/standins/PlatformBootStandIns.h"
#include "emu/standins/PlatformDataStandIn.h"
#include "emu/standins/StandIns.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Memory.h"
#include "tests/support/HostCommand.h"
#include "tests/support/TempFolder.h"
#include "tools/common/Guid.h"
#include "tools/fvbuild/FvBuild.h"
#include "uefi/PiHob.h"

namespace {

using fvbuild::Bytes;

constexpr uint32_t kProgress = 0x00000001, kErrorMajor = 0x80000002;
constexpr uint32_t kDriverInitBegin = 0x03040002;
constexpr uint32_t kNoArchProtocol = 0x03041000;
constexpr uint32_t kExitBootServices = 0x03101019;

Bytes ReadAll(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

std::string Text(const EFI_GUID &G) {
  return host::GuidText(G);
}

// The dispatcher's entries with their names as the dispatch table gives
// them, in discovery order.
struct Row {
  CORE_INSPECT_DISCOVERED_FILE File;
  std::string Name;
};
std::vector<Row> Rows() {
  std::vector<Row> Out;
  std::vector<std::string> Lines = emu::DescribeDispatch();
  size_t Line = 2; // behind the title and the column names
  CORE_INSPECT_DISCOVERED_FILE File;
  for (UINTN Index = 0; InspectDiscoveredFile(Index, &File); ++Index, ++Line) {
    std::string Name = Line < Lines.size() ? Lines[Line].substr(2, 24) : "";
    Name.erase(Name.find_last_not_of(' ') + 1);
    Out.push_back({File, Name});
  }
  return Out;
}

// The names of the images in the order their entries were called (the
// progress code before each entry carries its handle).
std::vector<std::string> StartOrder(const std::vector<Row> &All) {
  std::vector<std::string> Out;
  for (const emu::StatusCodeRecord &C : emu::Machine::Current().StatusCodes()) {
    if (C.Type != kProgress || C.Value != kDriverInitBegin || C.Data.size() != sizeof(EFI_HANDLE))
      continue;
    EFI_HANDLE Handle;
    memcpy(&Handle, C.Data.data(), sizeof Handle);
    for (const Row &R : All)
      if (R.File.ImageHandle == Handle)
        Out.push_back(R.Name);
  }
  return Out;
}

bool HasStatusCode(uint32_t Type, uint32_t Value) {
  for (const emu::StatusCodeRecord &C : emu::Machine::Current().StatusCodes())
    if (C.Type == Type && C.Value == Value)
      return true;
  return false;
}

// The file of the given type in a built volume (the first one).
EFI_GUID FileOfType(const Bytes &Volume, uint8_t Type) {
  for (size_t At : fvbuild::FileOffsets(Volume)) {
    EFI_FFS_FILE_HEADER Header;
    memcpy(&Header, Volume.data() + At, sizeof Header);
    if (Header.Type == Type)
      return Header.Name;
  }
  ADD_FAILURE() << "no file of type " << (int)Type;
  return {};
}

class WholeBootTest : public ::testing::Test {
protected:
  void SetUp() override {
    Volume = ReadAll(BOOT_VOLUME);
    ASSERT_FALSE(Volume.empty());
  }
  // Boots the default board with the volume file, as dxe-emu does.
  emu::RunResult Boot(const std::string &VolumePath) {
    Board.FirmwareVolumes = {VolumePath};
    emu::Machine &M = emu::Machine::Create(Board.TscHz);
    emu::InstallBoardDevices(M, Board);
    emu::standins::ConfigurePciBus(Board.PciMmioBase, Board.PciMmioSize);
    return emu::standins::AfterOsHandOff(emu::BootBoard(M, Board, DxeMain, &Hand));
  }
  // Where the earlier phase placed the volume.
  const uint8_t *PlacedVolume() const {
    for (const uint8_t *Hob = (const uint8_t *)Hand.HobList;
         ((const EFI_HOB_GENERIC_HEADER *)Hob)->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
         Hob += ((const EFI_HOB_GENERIC_HEADER *)Hob)->HobLength) {
      if (((const EFI_HOB_GENERIC_HEADER *)Hob)->HobType == EFI_HOB_TYPE_FV)
        return (const uint8_t *)((const EFI_HOB_FIRMWARE_VOLUME *)Hob)->BaseAddress;
    }
    return nullptr;
  }

  emu::Board Board;
  emu::HandOff Hand;
  Bytes Volume;
};

TEST_F(WholeBootTest, TheDefaultBootDispatchesEveryGroupAndHandsOverToTheOs) {
  emu::RunResult R = Boot(BOOT_VOLUME);
  EXPECT_EQ(R.Kind, emu::Outcome::OsHandOff) << R.Message;
  EXPECT_NE(R.Message.find("called ExitBootServices and handed over"), std::string::npos);
  EXPECT_TRUE(HasStatusCode(kProgress, kExitBootServices));
  EXPECT_FALSE(HasStatusCode(kErrorMajor, kNoArchProtocol)) << "an architectural protocol missing";

  std::vector<Row> All = Rows();
  std::map<std::string, std::string> States;
  for (const Row &Each : All)
    States[Each.Name] = emu::DispatchState(Each.File);
  for (size_t I = 0; I < emu::standins::kStandInGroupCount; ++I) {
    std::string Name = std::string(emu::standins::kStandInGroups[I].Name) + " stand-ins";
    EXPECT_EQ(States[Name], "started") << Name;
  }
  EXPECT_EQ(States["Boot target"], "volume produced");
  for (const auto &[Name, State] : States)
    EXPECT_TRUE(State == "started" || State == "volume produced") << Name << ": " << State;

  // The a-priori file's CPU first; the crypto group just after the
  // architectural one it names with AFTER; BDS once the twelve protocols
  // it waits for are there; a driver without an expression after BDS (the
  // thirteenth).
  std::vector<std::string> Order = StartOrder(All);
  ASSERT_FALSE(Order.empty());
  EXPECT_EQ(Order.front(), "Cpu stand-ins");
  auto Position = [&](const std::string &Name) {
    return std::find(Order.begin(), Order.end(), Name) - Order.begin();
  };
  EXPECT_EQ(Position("Crypto stand-ins"), Position("Architectural stand-ins") + 1);
  EXPECT_LT(Position("Architectural stand-ins"), Position("Bds stand-ins"));
  EXPECT_LT(Position("Bds stand-ins"), Position("RecoveryImageBoot"));
  EXPECT_EQ(Order.size(), All.size() - 1); // every file but the boot-target volume

  // Flash is read in place and never written.
  const uint8_t *Placed = PlacedVolume();
  ASSERT_NE(Placed, nullptr);
  EXPECT_EQ(memcmp(Placed, Volume.data(), Volume.size()), 0);

  // The core's loaded image names the DXE_CORE file it was found in.
  ASSERT_NE(gDxeCoreImage.Info.FilePath, nullptr);
  EXPECT_EQ(GetDevicePathSize(gDxeCoreImage.Info.FilePath), 24u);
  EFI_GUID CoreFile;
  memcpy(&CoreFile, (const uint8_t *)gDxeCoreImage.Info.FilePath + 4, sizeof CoreFile);
  EXPECT_EQ(Text(CoreFile), Text(emu::kDxeCoreFileGuid));
  EXPECT_EQ(Text(CoreFile), Text(FileOfType(Volume, EFI_FV_FILETYPE_DXE_CORE)));
  EXPECT_NE(gDxeCoreImage.Info.DeviceHandle, nullptr);
}

// One byte of a file header flipped: the volume fails its check, nothing is
// dispatched, the missing protocols are reported and, with no BDS to hand
// over to, the core idles until the machine halts.
TEST_F(WholeBootTest, AVolumeWithAFlippedFileHeaderByteDispatchesNothing) {
  Bytes Broken = Volume;
  Broken[fvbuild::FileOffsets(Broken)[0]] ^= 0x01;
  std::string Path = fwtest::WriteTempFile("whole-boot", Broken);
  emu::RunResult R = Boot(Path);
  unlink(Path.c_str());
  EXPECT_EQ(R.Kind, emu::Outcome::Halt) << R.Message;
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(HasStatusCode(kErrorMajor, kNoArchProtocol));
  EXPECT_FALSE(HasStatusCode(kProgress, kDriverInitBegin));
}

// The security protocol refuses the boot-target volume: no BDS, and the
// dispatch table says why. The timer still ticks, so the idling core runs
// until the board's time limit.
TEST_F(WholeBootTest, WithTheBootTargetRefusedThereIsNoBds) {
  EFI_GUID BootTarget = FileOfType(Volume, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE);
  emu::standins::StandIns().Security.FileVerdicts = {{BootTarget, EFI_SECURITY_VIOLATION}};
  Board.TimeLimitPs = emu::kPsPerSecond / 10;
  emu::RunResult R = Boot(BOOT_VOLUME);
  EXPECT_EQ(R.Kind, emu::Outcome::TimeLimit) << R.Message;
  EXPECT_TRUE(HasStatusCode(kErrorMajor, kNoArchProtocol));
  std::map<std::string, std::string> States;
  for (const Row &Each : Rows())
    States[Each.Name] = emu::DispatchState(Each.File);
  EXPECT_EQ(States["Boot target"], "volume refused: Security Violation");
  EXPECT_EQ(States.count("Bds stand-ins"), 0u);
  EXPECT_EQ(States["Cpu stand-ins"], "started");
  EXPECT_FALSE(emu::standins::StandIns().Bds.Entered);
}

// The platform policy driver on the default board: started after the
// producers its entry uses (variables, SMBIOS) and the SMC key I/O it
// forwards FAC0 through; BDS signals the PCI-patch group once before
// ReadyToBoot, and the variables its entry and ReadyToBoot write are kept.
TEST_F(WholeBootTest, ThePlatformDriverStartsAfterItsProducers) {
  emu::RunResult R = Boot(BOOT_VOLUME);
  ASSERT_EQ(R.Kind, emu::Outcome::OsHandOff) << R.Message;
  std::vector<std::string> Order = StartOrder(Rows());
  auto Position = [&](const std::string &Name) {
    return std::find(Order.begin(), Order.end(), Name) - Order.begin();
  };
  ASSERT_LT(Position("PlatformPolicyDxe"), (long)Order.size());
  for (const char *Producer :
       {"Architectural stand-ins", "PlatformPolicy stand-ins", "SmcIo stand-ins"})
    EXPECT_LT(Position(Producer), Position("PlatformPolicyDxe")) << Producer;

  const emu::standins::BdsStandIn &Bds = emu::standins::StandIns().Bds;
  EXPECT_EQ(Bds.PciPatchSignalled, 1u);
  EXPECT_TRUE(Bds.ReadyToBootSignalled);
  std::vector<std::u16string> Names;
  for (const emu::standins::StoredVariable &V : emu::standins::StandIns().Variables.Store)
    Names.push_back(V.Name);
  for (const char16_t *Name : {u"AcpiGlobalVariable", u"NvmeDetected"})
    EXPECT_NE(std::find(Names.begin(), Names.end(), Name), Names.end());
}

// The OS hand-off on the default board (another OS; the NVS area asks for
// the link power cycle): the graphics' host-bridge step, every listed
// link power-cycled with its devices' configuration back, the hooks, the
// SMC keys and the NVS fields; then the maker's OS, which takes the short
// path.
TEST_F(WholeBootTest, ThePlatformsExitBootServicesWork) {
  std::string Error;
  ASSERT_TRUE(emu::standins::ConfigurePlatformData(Board, &Error)) << Error; // its topology
  emu::RunResult R = Boot(BOOT_VOLUME);
  ASSERT_EQ(R.Kind, emu::Outcome::OsHandOff) << R.Message;
  emu::PlatformPci &P = *emu::InstalledBoardDevices().ChipsetPci;
  EXPECT_EQ(P.Graphics->Writes().size(), 2u);
  size_t Cycled = 0;
  for (const auto &L : P.Links) {
    if (L->Config().Kind != emu::PcieLinkKind::Switch)
      continue;
    ++Cycled;
    EXPECT_EQ(L->PowerCycles(), 1u);
    EXPECT_TRUE(L->ConfigurationBack());
    EXPECT_FALSE(L->Disabled());
  }
  EXPECT_EQ(Cycled, 2u);
  const emu::SmcKeyStore &Keys = *emu::InstalledBoardDevices().SmcKeys;
  EXPECT_EQ(Keys.Value(emu::SmcKeyName("MSPC")), std::vector<uint8_t>{7});
  EXPECT_EQ(Keys.Value(emu::SmcKeyName("HE0N")), std::vector<uint8_t>{8});
  EXPECT_EQ(emu::standins::PlatformBoot().Calls,
            (std::vector<std::string>{"hook 0 (1, 2, 0, 0, 0)", "notify 0", "notify 1"}));
  uint64_t Msr = 0;
  emu::Machine::Current().Cpu().ReadMsr(0x2E7, &Msr);
  EXPECT_EQ(Msr & 1, 1u);
}

// The loader's map key is accepted before the exit-boot-services group
// runs: the callbacks must leave the map as that key described it.
UINTN gLoaderMapKey = 0;
EFI_EXIT_BOOT_SERVICES gCoreExitBootServices = nullptr;

// ---- What the exit-boot-services callbacks ask of the boot services ---------------------
//
// The key moves only when a pool needs a page or gives one back, so an
// allocation in a callback often leaves it where it was: the callbacks'
// calls are watched instead. Every member of the group is wrapped just
// before the loader's ExitBootServices goes to the core, and the services
// that allocate or free memory, or hand out a buffer of the core's pool,
// note each call made while a member runs. A service that is no allocator
// may still allocate inside the core (HandleProtocol leaves an open
// record), so each member's run is also measured in the core's own
// accounting: the pages its map holds and the bytes in its pool blocks.

struct WatchedCallback {
  EFI_EVENT_NOTIFY Function;
  VOID *Context;
  unsigned Runs = 0;
};
struct ServiceCall {
  const char *Service;
  const WatchedCallback *Callback;
};

// What the core holds, as dxe-emu's memory summary reads it.
struct CoreMemoryUse {
  uint64_t AllocatedPages = 0; // pages of the map that are not free
  uint64_t PoolBytes = 0;      // in allocated pool blocks, their headers included
  bool operator==(const CoreMemoryUse &) const = default;
};
CoreMemoryUse ReadCoreMemoryUse() {
  CoreMemoryUse Use;
  UINTN Size = 0, Key, DescriptorSize = 0;
  UINT32 Version;
  EXPECT_EQ(gInspectServices.GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version),
            EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> Map(Size);
  EXPECT_EQ(gInspectServices.GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map.data(), &Key,
                                          &DescriptorSize, &Version),
            EFI_SUCCESS);
  for (size_t At = 0; DescriptorSize != 0 && At + DescriptorSize <= Size; At += DescriptorSize) {
    const auto *D = (const EFI_MEMORY_DESCRIPTOR *)(Map.data() + At);
    if (D->Type != EfiConventionalMemory)
      Use.AllocatedPages += D->NumberOfPages;
  }
  Use.PoolBytes = InspectPoolBytesInUse();
  return Use;
}
struct MemoryChange {
  const WatchedCallback *Callback; // NULL: the whole group
  CoreMemoryUse Before, After;
};

// The head of the core's list of notify-signal events, where the group's
// members are: found at BDS entry through an event made and closed there
// (a new event goes first, right behind the head).
LIST_ENTRY *gSignalEvents = nullptr;
std::deque<WatchedCallback> gWatchedCallbacks; // stays in place as it grows
const WatchedCallback *gRunningCallback = nullptr;
std::vector<ServiceCall> gServiceCalls;
std::vector<MemoryChange> gMemoryChanges;
EFI_BOOT_SERVICES gCoreServices; // the slots as the core filled them

void EFIAPI RunWatchedCallback(EFI_EVENT Event, VOID *Context) {
  WatchedCallback &Callback = *(WatchedCallback *)Context;
  ++Callback.Runs;
  const WatchedCallback *Outer = gRunningCallback; // a member at a higher TPL may run inside
  gRunningCallback = &Callback;
  CoreMemoryUse Before = ReadCoreMemoryUse();
  Callback.Function(Event, Callback.Context);
  CoreMemoryUse After = ReadCoreMemoryUse();
  if (!(After == Before))
    gMemoryChanges.push_back({&Callback, Before, After});
  gRunningCallback = Outer;
}

template <typename> struct Watched;
template <typename... A> struct Watched<EFI_STATUS(EFIAPI *)(A...)> {
  template <auto Member, const char *Name> static EFI_STATUS EFIAPI Call(A... Args) {
    if (gRunningCallback != nullptr)
      gServiceCalls.push_back({Name, gRunningCallback});
    return (gCoreServices.*Member)(Args...);
  }
};
template <auto Member, const char *Name> void WatchSlot(EFI_BOOT_SERVICES &Bs) {
  Bs.*Member = Watched<std::remove_reference_t<decltype(Bs.*Member)>>::template Call<Member, Name>;
}
constexpr char kAllocatePages[] = "AllocatePages", kFreePages[] = "FreePages",
               kAllocatePool[] = "AllocatePool", kFreePool[] = "FreePool",
               kLocateHandleBuffer[] = "LocateHandleBuffer",
               kProtocolsPerHandle[] = "ProtocolsPerHandle",
               kOpenProtocolInformation[] = "OpenProtocolInformation";

// Makes no firmware allocation: the loader's key is already taken.
void WatchExitBootServicesCallbacks(EFI_BOOT_SERVICES &Bs) {
  for (LIST_ENTRY *Node = gSignalEvents->ForwardLink; Node != gSignalEvents;
       Node = Node->ForwardLink) {
    EventRecord *Event = BASE_CR(Node, EventRecord, SignalLink);
    if (!Event->ExFlag || !CompareGuid(&Event->EventGroup, &gEfiEventExitBootServicesGuid) ||
        Event->NotifyFunction == RunWatchedCallback)
      continue;
    gWatchedCallbacks.push_back({Event->NotifyFunction, Event->NotifyContext});
    Event->NotifyFunction = RunWatchedCallback;
    Event->NotifyContext = &gWatchedCallbacks.back();
  }
  if (Bs.FreePool == gCoreServices.FreePool) {
    WatchSlot<&EFI_BOOT_SERVICES::AllocatePages, kAllocatePages>(Bs);
    WatchSlot<&EFI_BOOT_SERVICES::FreePages, kFreePages>(Bs);
    WatchSlot<&EFI_BOOT_SERVICES::AllocatePool, kAllocatePool>(Bs);
    WatchSlot<&EFI_BOOT_SERVICES::FreePool, kFreePool>(Bs);
    WatchSlot<&EFI_BOOT_SERVICES::LocateHandleBuffer, kLocateHandleBuffer>(Bs);
    WatchSlot<&EFI_BOOT_SERVICES::ProtocolsPerHandle, kProtocolsPerHandle>(Bs);
    WatchSlot<&EFI_BOOT_SERVICES::OpenProtocolInformation, kOpenProtocolInformation>(Bs);
  }
}

// The core's accounting is also compared across the whole group, which
// catches a member the watch could not wrap.
EFI_STATUS EFIAPI RecordLoaderMapKey(EFI_HANDLE ImageHandle, UINTN MapKey) {
  gLoaderMapKey = MapKey;
  WatchExitBootServicesCallbacks(*emu::standins::StandIns().BootServices);
  CoreMemoryUse Before = ReadCoreMemoryUse();
  EFI_STATUS Status = gCoreExitBootServices(ImageHandle, MapKey);
  CoreMemoryUse After = ReadCoreMemoryUse();
  if (Status == EFI_SUCCESS && !(After == Before))
    gMemoryChanges.push_back({nullptr, Before, After});
  return Status;
}

void EFIAPI IgnoreEvent(EFI_EVENT, VOID *) {}

// The image that holds Address: its debug file's name without the
// extension ("PlatformPolicyDxe") and its base; empty for native code.
std::string ImageHolding(const void *Address, const uint8_t **Base) {
  UINT32 Capacity;
  const EFI_DEBUG_IMAGE_INFO_TABLE_HEADER &Table = *InspectDebugImageInfoTable(&Capacity);
  for (UINT32 I = 0; I < Capacity; ++I) {
    const EFI_DEBUG_IMAGE_INFO_NORMAL *Entry = Table.EfiDebugImageInfoTable[I].NormalImage;
    if (Entry == nullptr)
      continue;
    const uint8_t *Start = (const uint8_t *)Entry->LoadedImageProtocolInstance->ImageBase;
    const char *Name = InspectImageDebugName(Start);
    if (Name == nullptr || Address < Start ||
        (const uint8_t *)Address >= Start + Entry->LoadedImageProtocolInstance->ImageSize)
      continue;
    std::string File = Name;
    File = File.substr(File.find_last_of("/\\") + 1);
    *Base = Start;
    return File.substr(0, File.rfind(".pdb"));
  }
  return "";
}

// A callback as a report names it: the image it lies in and its offset
// there (the image's PDB names the function), or its address in native code.
std::string CallbackName(const WatchedCallback &Callback) {
  char Where[64];
  const uint8_t *Base = nullptr;
  std::string Image = ImageHolding((const void *)Callback.Function, &Base);
  if (Image.empty())
    snprintf(Where, sizeof Where, "native code at %p", (const void *)Callback.Function);
  else
    snprintf(Where, sizeof Where, "%s+%#llx", Image.c_str(),
             (unsigned long long)((const uint8_t *)Callback.Function - Base));
  return Where;
}

// The board `make boot` boots, with its recovery boot before the loader.
// No exit-boot-services callback allocates or frees, through the boot
// services or inside the core: a failure names the service or the change
// of the core's accounting, and the callback.
TEST_F(WholeBootTest, TheMapAfterExitBootServicesIsTheOneTheLoadersKeyDescribed) {
  std::string Error;
  ASSERT_TRUE(emu::LoadBoardFile(DEFAULT_BOARD, &Board, &Error)) << Error;
  emu::standins::ConfigureNetworkClient(Board);
  emu::standins::ConfigureRecoveryStandIns(Board);
  ASSERT_TRUE(emu::standins::ConfigurePlatformData(Board, &Error)) << Error;
  ASSERT_TRUE(emu::standins::ConfigureAcpiTables(Board, &Error)) << Error;
  emu::standins::ConfigurePlatformPolicyStandIns(Board);
  emu::standins::ConfigurePlatformBootStandIns(Board);
  emu::standins::StandIns().Bds.AtEntry = [] {
    EFI_BOOT_SERVICES *Bs = emu::standins::StandIns().BootServices;
    EFI_EVENT Marker;
    ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreEvent, nullptr,
                                &gEfiEventExitBootServicesGuid, &Marker),
              EFI_SUCCESS);
    gSignalEvents = ((EventRecord *)Marker)->SignalLink.BackLink;
    ASSERT_EQ(Bs->CloseEvent(Marker), EFI_SUCCESS);
    gCoreServices = *Bs;
    gCoreExitBootServices = Bs->ExitBootServices;
    Bs->ExitBootServices = RecordLoaderMapKey;
  };
  emu::RunResult R = Boot(BOOT_VOLUME);
  ASSERT_EQ(R.Kind, emu::Outcome::OsHandOff) << R.Message;
  EXPECT_NE(R.Message.find("called ExitBootServices and handed over"), std::string::npos)
      << R.Message;
  ASSERT_NE(gLoaderMapKey, 0u);
  EXPECT_EQ(gMemoryMapKey, gLoaderMapKey);

  // Every member ran once, the platform driver's two among them.
  size_t Platform = 0;
  for (const WatchedCallback &Callback : gWatchedCallbacks) {
    const uint8_t *Base;
    EXPECT_EQ(Callback.Runs, 1u) << CallbackName(Callback);
    Platform += ImageHolding((const void *)Callback.Function, &Base) == "PlatformPolicyDxe";
  }
  EXPECT_EQ(Platform, 2u);
  std::string Calls;
  for (const ServiceCall &Call : gServiceCalls)
    Calls += std::string("\n  ") + Call.Service + " called by the exit-boot-services callback " +
             CallbackName(*Call.Callback);
  EXPECT_TRUE(gServiceCalls.empty())
      << "memory services called after the loader's map key was accepted:" << Calls;
  std::string Changes;
  for (const MemoryChange &Change : gMemoryChanges)
    Changes += "\n  " + std::to_string(Change.Before.AllocatedPages) + " -> " +
               std::to_string(Change.After.AllocatedPages) + " pages, " +
               std::to_string(Change.Before.PoolBytes) + " -> " +
               std::to_string(Change.After.PoolBytes) + " pool bytes across " +
               (Change.Callback == nullptr
                    ? std::string("the exit-boot-services group")
                    : "the exit-boot-services callback " + CallbackName(*Change.Callback));
  EXPECT_TRUE(gMemoryChanges.empty())
      << "the core's memory changed after the loader's map key was accepted:" << Changes;
}

TEST_F(WholeBootTest, TheMakersOsTakesTheShortPath) {
  Board.MakerOsBoots = true;
  emu::standins::ConfigurePlatformBootStandIns(Board);
  emu::RunResult R = Boot(BOOT_VOLUME);
  ASSERT_EQ(R.Kind, emu::Outcome::OsHandOff) << R.Message;
  emu::PlatformPci &P = *emu::InstalledBoardDevices().ChipsetPci;
  EXPECT_GT(P.Graphics->Writes().size(), 100u); // the full bring-up at the OS-boot notification
  for (const auto &L : P.Links)
    EXPECT_EQ(L->Disables(), 0u);
  EXPECT_EQ(emu::standins::PlatformBoot().Calls,
            (std::vector<std::string>{"os boot hook", "os boot notify installed"}));
  EXPECT_EQ(emu::InstalledBoardDevices().SmcKeys->Value(emu::SmcKeyName("MSPC")),
            std::vector<uint8_t>{0});
}

// dxe-emu on the board `make boot` boots: the dispatch table after the
// boot log, the same for two boots, and the outcome last.
std::vector<std::string> DispatchTable(const std::string &Output) {
  std::vector<std::string> Table;
  std::istringstream In(Output);
  std::string Line;
  bool Inside = false;
  while (std::getline(In, Line)) {
    if (Line.find("dxe-emu: dispatch table") == 0)
      Inside = true;
    else if (Inside && Line.rfind("dxe-emu:   ", 0) != 0)
      break;
    if (Inside)
      Table.push_back(Line);
  }
  return Table;
}

TEST(WholeBootCommand, TwoBootsPrintTheSameDispatchTableAndTheOsHandOff) {
  std::string Command =
      std::string(DXE_EMU) + " boot --board " + DEFAULT_BOARD + " --fv " + BOOT_VOLUME + " 2>&1";
  int First = 0, Second = 0;
  std::string A = fwtest::RunCommand(Command, &First);
  std::string B = fwtest::RunCommand(Command, &Second);
  EXPECT_EQ(First, (int)emu::Outcome::OsHandOff) << A;
  EXPECT_EQ(Second, First);
  std::vector<std::string> TableA = DispatchTable(A), TableB = DispatchTable(B);
  ASSERT_GT(TableA.size(), 2u) << A;
  EXPECT_EQ(TableA, TableB);
  EXPECT_NE(A.find("dxe-emu:   Bds stand-ins"), std::string::npos) << A;
  EXPECT_NE(A.find("volume produced"), std::string::npos);
  // The pages and pool the core held when it handed over to the BDS: some
  // of each, the pool within the pages, the same in both boots.
  auto BdsMemory = [](const std::string &Out) {
    const std::string Lead = "dxe-emu: at the hand-off to the BDS the core had ";
    size_t At = Out.find(Lead);
    unsigned long long Pages = 0, Pool = 0;
    if (At != std::string::npos)
      sscanf(Out.c_str() + At + Lead.size(), "%llu KiB of pages allocated, %llu KiB", &Pages,
             &Pool);
    return std::make_pair(Pages, Pool);
  };
  auto [Pages, Pool] = BdsMemory(A);
  EXPECT_GT(Pool, 0u) << A;
  EXPECT_LT(Pool, Pages);
  EXPECT_EQ(BdsMemory(B), std::make_pair(Pages, Pool));
  // The table follows the boot log; the outcome is the last line.
  EXPECT_LT(A.find("dxe-emu: boot log"), A.find("dxe-emu: dispatch table"));
  std::string Last = A.substr(A.find_last_of('\n', A.size() - 2) + 1);
  EXPECT_EQ(Last.rfind("dxe-emu: OS hand-off: the boot application ", 0), 0u) << Last;
}

// `make boot`'s run with --dump-smbios: the summary lists the SMBIOS
// records by type and the variables the platform driver wrote, and
// dmidecode reads the dump without a complaint.
TEST(WholeBootCommand, TheDefaultBootsSmbiosDumpIsReadByDmidecode) {
  fwtest::TempFolder Scratch("whole-boot-smbios");
  std::string Dump = Scratch.Path("smbios.bin");
  int Status = -1;
  std::string Out =
      fwtest::RunCommand(std::string(DXE_EMU) + " boot --board " + DEFAULT_BOARD + " --fv " +
                             BOOT_VOLUME + " --dump-smbios " + Dump + " 2>&1",
                         &Status);
  EXPECT_EQ(Status, (int)emu::Outcome::OsHandOff) << Out;
  EXPECT_NE(Out.find("dxe-emu: SMBIOS 3.0: 8 records: type 0 x1, type 1 x1, type 2 x1, type 3 "
                     "x1, type 4 x1, type 7 x3\n"),
            std::string::npos)
      << Out;
  EXPECT_NE(Out.find("dxe-emu:   AcpiGlobalVariable E2CB4C03-5B2A-4BA6-851E-F5C26568B969 "
                     "attributes 0x3, 8 bytes: "),
            std::string::npos)
      << Out;
  EXPECT_NE(Out.find("dxe-emu:   NvmeDetected 421AB1AE-C1C5-4375-8E3E-004F1998B771 attributes "
                     "0x3, 4 bytes: 02000000\n"),
            std::string::npos)
      << Out;

  std::string Read = fwtest::RunCommand(std::string(DMIDECODE) + " --from-dump " + Dump, &Status);
  ASSERT_EQ(Status, 0) << Read;
  for (const char *Complaint :
       {"Wrong", "Invalid", "OUT OF SPEC", "BAD INDEX", "broken", "Unknown Type"})
    EXPECT_EQ(Read.find(Complaint), std::string::npos) << Complaint << " in\n" << Read;
  for (const char *Line : {"SMBIOS 3.0", "Socket Designation: U3E1", "Max Speed: 3600 MHz"})
    EXPECT_NE(Read.find(Line), std::string::npos) << Line << " in\n" << Read;
  size_t Caches = 0;
  for (size_t At = Read.find("Cache Information"); At != std::string::npos;
       At = Read.find("Cache Information", At + 1))
    ++Caches;
  EXPECT_EQ(Caches, 3u) << Read;
}

// `make boot`'s run: the default board's boot action has BDS ask the
// recovery driver for a verified boot of the recovery folder, the driver
// mounts the image, both policy checks name the image's volume UUID, the test booter
// runs from the mounted image and its status comes back; the report says so.
TEST(WholeBootCommand, TheDefaultBoardsRecoveryBootRunsTheBooterFromTheImage) {
  std::string Command =
      std::string(DXE_EMU) + " boot --board " + DEFAULT_BOARD + " --fv " + BOOT_VOLUME + " 2>&1";
  int Status = 0;
  std::string Out = fwtest::RunCommand(Command, &Status);
  EXPECT_EQ(Status, (int)emu::Outcome::OsHandOff) << Out;
  const std::string Uuid = "6A3E9F12-54B7-4C08-9D21-7E5B0C43A8F6";
  const std::string Booter = "/\\System\\boot.efi";
  // In the boot log's order.
  const std::vector<std::string> Lines = {
      "[RVT] Chunklist verification passed.\n",
      "[RVT] DevicePath: ",
      "[Q1] " + Uuid + " \\System\\QuillanVersion.bin \n",
      "[C1] " + Uuid + " \\System\\QuillanVersion.bin \n",
      "[RVT] StartImage failed: Success\n",
      "[RVT] Failed DevicePath: ",
      "dxe-emu: booter ran from ",
      Booter + ", returned Success\n",
      "dxe-emu: recovery boot: Success\n",
  };
  size_t At = 0;
  for (const std::string &Line : Lines) {
    size_t Found = Out.find(Line, At);
    ASSERT_NE(Found, std::string::npos) << Line << " after offset " << At << " in\n" << Out;
    At = Found + Line.size();
  }
  EXPECT_EQ(Out.find("[RVT] Error"), std::string::npos) << Out;
}

} // namespace
