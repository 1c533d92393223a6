// ConnectController and DisconnectController with small native drivers:
// the order drivers are offered a controller (caller, platform, family and
// bus overrides, then version), drivers added while ordering or starting,
// recursive connects of children, Stop with the right children, failing
// drivers, the security check, and connecting what an image changed.
#include <memory>

#include "core/Memory.h"
#include "core/tests/HandleTestSupport.h"
#include "lib/support/DevicePath.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/Security2.h"

namespace {

using namespace handletest;

class DriverModelTest : public HandleTest {
protected:
  // A driver of Version for the controllers carrying Guid, kept alive (and
  // installed) to the end of the test.
  TestDriver &AddDriver(const char *Name, UINT32 Version, const EFI_GUID &Guid = kBusGuid,
                        bool Install = true) {
    Drivers.push_back(std::make_unique<TestDriver>(Name, Version));
    Drivers.back()->Manages = Guid;
    if (Install)
      Drivers.back()->Install();
    return *Drivers.back();
  }
  std::vector<std::unique_ptr<TestDriver>> Drivers;
};

std::vector<uint8_t> gEndNode = DevicePathBuilder().Bytes();

TEST_F(DriverModelTest, NoDriverBindingAtAll) {
  EFI_HANDLE Controller = NewHandle(kBusGuid);
  EXPECT_EQ(ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // Not even when the caller asks for no child.
  EXPECT_EQ(ConnectController(Controller, nullptr, AsPath(gEndNode), FALSE), EFI_NOT_FOUND);
}

TEST_F(DriverModelTest, ConnectOutcomesWithoutAStart) {
  EFI_HANDLE Controller = NewHandle(kBusGuid);
  AddDriver("picky", 1).Supports = false;
  EXPECT_EQ(ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // An end node asks for no child: nothing to start is then a success.
  EXPECT_EQ(ConnectController(Controller, nullptr, AsPath(gEndNode), FALSE), EFI_SUCCESS);
  EXPECT_EQ(gDriverLog, (Log{"Supported picky", "Supported picky"}));

  // Refused before any driver is asked.
  gDriverLog.clear();
  std::vector<uint8_t> Bad = DevicePathBuilder().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 0).Bytes();
  EXPECT_EQ(ConnectController(Controller, nullptr, AsPath(Bad), FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConnectController(nullptr, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConnectController((EFI_HANDLE)0x50, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gDriverLog, Log{});
}

// Versions 1, 1, 2 in handle order are offered third, second, first: the
// greatest is swapped into place, equal versions do not keep their order.
TEST_F(DriverModelTest, HigherVersionsAreOfferedFirst) {
  EFI_HANDLE Controller = NewHandle(kBusGuid);
  for (auto [Name, Version] : {std::pair{"first", 1u}, {"second", 1u}, {"third", 2u}})
    AddDriver(Name, Version).Supports = false;
  EXPECT_EQ(ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(gDriverLog, (Log{"Supported third", "Supported second", "Supported first"}));
}

// Two drivers that both take the controller (through different protocols)
// are started in one call, the higher version first.
TEST_F(DriverModelTest, EveryDriverThatTakesTheControllerIsStarted) {
  EFI_HANDLE Controller = NewHandle(kGuidA);
  EFI_HANDLE Same = Controller;
  ASSERT_EQ(InstallProtocolInterface(&Same, &kGuidB, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  AddDriver("low", 1, kGuidA);
  AddDriver("high", 5, kGuidB);
  EXPECT_EQ(ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(gDriverLog, (Log{"Supported high", "Start high", "Supported low", "Start low"}));
  // Started drivers refuse the controller when offered it again.
  gDriverLog.clear();
  EXPECT_EQ(ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(gDriverLog, (Log{"Supported high", "Supported low"}));
}

// The caller's list, then the platform override, the driver families
// (highest family version first), the bus's own choice, and only then the
// rest by version.
TEST_F(DriverModelTest, OverridesComeBeforeVersions) {
  EFI_HANDLE Controller = NewHandle(kBusGuid);
  for (auto [Name, Version] : {std::pair{"plain-high", 10u},
                               {"caller", 1u},
                               {"plain-low", 2u},
                               {"family-low", 1u},
                               {"bus", 1u},
                               {"family-high", 1u}})
    AddDriver(Name, Version).Supports = false;
  TestDriver &Caller = *Drivers[1], &FamilyLow = *Drivers[3], &Bus = *Drivers[4],
             &FamilyHigh = *Drivers[5];
  // The platform names an image; its binding sits on a handle of its own.
  EFI_HANDLE PlatformImage = NewHandle(kGuidC);
  AddDriver("platform", 1, kBusGuid, false).Supports = false;
  Drivers.back()->Install(PlatformImage);

  TestPlatformOverride Platform;
  Platform.Images = {PlatformImage};
  NewHandle(gEfiPlatformDriverOverrideProtocolGuid, &Platform.Protocol);
  TestFamilyOverride Three(3), Seven(7);
  EFI_HANDLE Handle = FamilyLow.Handle();
  ASSERT_EQ(InstallProtocolInterface(&Handle, &gEfiDriverFamilyOverrideProtocolGuid,
                                     EFI_NATIVE_INTERFACE, &Three.Protocol),
            EFI_SUCCESS);
  Handle = FamilyHigh.Handle();
  ASSERT_EQ(InstallProtocolInterface(&Handle, &gEfiDriverFamilyOverrideProtocolGuid,
                                     EFI_NATIVE_INTERFACE, &Seven.Protocol),
            EFI_SUCCESS);
  TestBusOverride BusOverride;
  BusOverride.Images = {Bus.Handle()};
  Handle = Controller;
  ASSERT_EQ(InstallProtocolInterface(&Handle, &gEfiBusSpecificDriverOverrideProtocolGuid,
                                     EFI_NATIVE_INTERFACE, &BusOverride.Protocol),
            EFI_SUCCESS);

  EFI_HANDLE CallerList[] = {Caller.Handle(), nullptr};
  EXPECT_EQ(ConnectController(Controller, CallerList, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(gDriverLog, (Log{"Supported caller", "Supported platform", "Supported family-high",
                             "Supported family-low", "Supported bus", "Supported plain-high",
                             "Supported plain-low"}));

  // A driver named twice is offered once, in its first place.
  gDriverLog.clear();
  EFI_HANDLE Twice[] = {Bus.Handle(), Caller.Handle(), Bus.Handle(), nullptr};
  EXPECT_EQ(ConnectController(Controller, Twice, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(gDriverLog,
            (Log{"Supported bus", "Supported caller", "Supported platform", "Supported family-high",
                 "Supported family-low", "Supported plain-high", "Supported plain-low"}));
}

// A binding that appears while the list is ordered (here from inside an
// override) starts the attempt over, so it is offered too; one that a
// driver's Start installs waits for the next connect.
TEST_F(DriverModelTest, BindingsAddedMidwayAreOfferedWhenSeen) {
  EFI_HANDLE Controller = NewHandle(kGuidA);
  EFI_HANDLE Same = Controller;
  ASSERT_EQ(InstallProtocolInterface(&Same, &kGuidB, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  Same = Controller;
  ASSERT_EQ(InstallProtocolInterface(&Same, &kGuidC, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);

  static TestDriver *Late = nullptr, *FromStart = nullptr;
  Late = &AddDriver("late", 1, kGuidB, false);
  FromStart = &AddDriver("from-start", 1, kGuidC, false);
  TestDriver &First = AddDriver("first", 2, kGuidA);
  First.OnStart = [](TestDriver *, EFI_HANDLE) { FromStart->Install(); };

  TestPlatformOverride Platform;
  Platform.OnGetDriver = [](TestPlatformOverride *) {
    if (Late->Handle() == nullptr)
      Late->Install();
  };
  NewHandle(gEfiPlatformDriverOverrideProtocolGuid, &Platform.Protocol);

  EXPECT_EQ(ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(gDriverLog, (Log{"Supported first", "Start first", "Supported late", "Start late"}));
  gDriverLog.clear();
  EXPECT_EQ(ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // After each start the walk begins again at the top.
  EXPECT_EQ(gDriverLog, (Log{"Supported first", "Supported late", "Supported from-start",
                             "Start from-start", "Supported first", "Supported late"}));
}

// Overrides that answer every call with the handle they were given would
// be asked for ever: an answer that makes no progress ends their list.
struct StuckPlatformOverride {
  EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL Protocol;
  EFI_HANDLE Image;
  int Calls = 0;
};
EFI_STATUS EFIAPI StuckPlatformGetDriver(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL *This, EFI_HANDLE,
                                         EFI_HANDLE *DriverImageHandle) {
  StuckPlatformOverride *Self = (StuckPlatformOverride *)This;
  ++Self->Calls;
  *DriverImageHandle = Self->Image;
  return EFI_SUCCESS;
}
struct StuckBusOverride {
  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL Protocol;
  int Calls = 0;
};
EFI_STATUS EFIAPI StuckBusGetDriver(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *This,
                                    EFI_HANDLE *DriverImageHandle) {
  ++((StuckBusOverride *)This)->Calls;
  *DriverImageHandle = nullptr; // "success", and no driver at all
  return EFI_SUCCESS;
}

TEST_F(DriverModelTest, OverridesThatMakeNoProgressEndTheirList) {
  EFI_HANDLE Controller = NewHandle(kBusGuid);
  TestDriver &Low = AddDriver("low", 1);
  AddDriver("high", 2);
  StuckPlatformOverride Platform{{StuckPlatformGetDriver, nullptr, nullptr}, Low.Handle()};
  NewHandle(gEfiPlatformDriverOverrideProtocolGuid, &Platform.Protocol);
  StuckBusOverride Bus{{StuckBusGetDriver}};
  EFI_HANDLE Same = Controller;
  ASSERT_EQ(InstallProtocolInterface(&Same, &gEfiBusSpecificDriverOverrideProtocolGuid,
                                     EFI_NATIVE_INTERFACE, &Bus.Protocol),
            EFI_SUCCESS);
  EXPECT_EQ(ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The platform's one driver first, then the rest.
  EXPECT_EQ(gDriverLog, (Log{"Supported low", "Start low", "Supported high"}));
  EXPECT_EQ(Platform.Calls, 2);
  EXPECT_EQ(Bus.Calls, 1);
}

TEST_F(DriverModelTest, AFailingStartLeavesNothingOpenAndTheNextDriverIsTried) {
  struct Case {
    const char *Name;
    bool WithGoodDriver;
    EFI_STATUS Expected;
    Log ExpectedLog;
  } const Cases[] = {
      {"alone", false, EFI_NOT_FOUND, {"Supported failing", "Start failing"}},
      {"with a lower driver that works",
       true,
       EFI_SUCCESS,
       {"Supported failing", "Start failing", "Supported good", "Start good"}},
  };
  uint16_t N = 0;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EFI_GUID Guid = CaseGuid(++N);
    EFI_HANDLE Controller = NewHandle(Guid);
    AddDriver("failing", 9, Guid).StartResult = EFI_DEVICE_ERROR;
    TestDriver *Good = C.WithGoodDriver ? &AddDriver("good", 1, Guid) : nullptr;
    gDriverLog.clear();
    EXPECT_EQ(ConnectController(Controller, nullptr, nullptr, FALSE), C.Expected);
    EXPECT_EQ(gDriverLog, C.ExpectedLog);
    std::vector<OpenInfo> Expected;
    if (Good != nullptr)
      Expected.push_back({Good->Handle(), Controller, EFI_OPEN_PROTOCOL_BY_DRIVER, 1});
    EXPECT_EQ(Opens(Controller, Guid), Expected);
  }
}

// ---- Children -----------------------------------------------------------------------

class BusTest : public DriverModelTest {
protected:
  void SetUp() override {
    DriverModelTest::SetUp();
    Controller = NewHandle(kBusGuid);
    Bus = &AddDriver("bus", 1);
    Bus->ChildCount = 2;
    Child = &AddDriver("child", 1, kChildGuid);
  }
  EFI_HANDLE Controller = nullptr;
  TestDriver *Bus = nullptr, *Child = nullptr;
};

TEST_F(BusTest, RecursiveConnectConnectsTheChildren) {
  EXPECT_EQ(ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(gDriverLog, (Log{"Supported bus", "Start bus"}));
  ASSERT_EQ(Bus->Children.size(), 2u);
  EXPECT_EQ(Opens(Bus->Children[0], kChildGuid), std::vector<OpenInfo>{});

  gDriverLog.clear();
  EXPECT_EQ(ConnectController(Controller, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(gDriverLog, (Log{"Supported bus", "Supported child", "Start child", "Supported child",
                             "Start child"}));
  for (EFI_HANDLE Handle : Bus->Children)
    EXPECT_EQ(Opens(Handle, kChildGuid),
              (std::vector<OpenInfo>{{Child->Handle(), Handle, EFI_OPEN_PROTOCOL_BY_DRIVER, 1}}));
}

TEST_F(BusTest, DisconnectStopsTheChildrenThenTheController) {
  ASSERT_EQ(ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Children = Bus->Children;
  gDriverLog.clear();
  EXPECT_EQ(DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  // Removing each child stops the child driver on it first.
  EXPECT_EQ(gDriverLog, (Log{"Stop bus 2", "Stop child 0", "Stop child 0", "Stop bus 0"}));
  EXPECT_EQ(Bus->StoppedChildren, Children);
  EXPECT_EQ(Opens(Controller, kBusGuid), std::vector<OpenInfo>{});
  EXPECT_EQ(Handles(ByProtocol, &kChildGuid), std::vector<EFI_HANDLE>{});
  // Nothing manages it now.
  EXPECT_EQ(DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
}

// One child at a time: the driver lets go of the controller itself only
// with its last child.
TEST_F(BusTest, DisconnectingOneChild) {
  ASSERT_EQ(ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Children = Bus->Children;
  gDriverLog.clear();
  EXPECT_EQ(DisconnectController(Controller, Bus->Handle(), Children[1]), EFI_SUCCESS);
  EXPECT_EQ(gDriverLog, (Log{"Stop bus 1"}));
  EXPECT_EQ(Bus->StoppedChildren, std::vector<EFI_HANDLE>{Children[1]});
  EXPECT_EQ(DisconnectController(Controller, nullptr, Children[0]), EFI_SUCCESS);
  EXPECT_EQ(gDriverLog, (Log{"Stop bus 1", "Stop bus 1", "Stop bus 0"}));
  EXPECT_EQ(Opens(Controller, kBusGuid), std::vector<OpenInfo>{});
}

TEST_F(BusTest, DisconnectRefusals) {
  ASSERT_EQ(ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE NotAChild = NewHandle(kGuidA);
  EFI_HANDLE Freed = NewHandle(kGuidA);
  ASSERT_EQ(UninstallProtocolInterface(Freed, &kGuidA, nullptr), EFI_SUCCESS);
  struct Case {
    const char *Name;
    EFI_HANDLE Controller, Driver, ChildHandle;
    EFI_STATUS Expected;
  } const Cases[] = {
      {"no controller", nullptr, nullptr, nullptr, EFI_INVALID_PARAMETER},
      {"freed controller", Freed, nullptr, nullptr, EFI_INVALID_PARAMETER},
      {"freed child", Controller, nullptr, Freed, EFI_INVALID_PARAMETER},
      {"a driver that does not manage it", Controller, Child->Handle(), nullptr, EFI_NOT_FOUND},
      {"a handle without a binding", Controller, NotAChild, nullptr, EFI_INVALID_PARAMETER},
      {"a child that is not the driver's", Controller, nullptr, NotAChild, EFI_NOT_FOUND},
      {"a child of the wrong driver", Controller, Child->Handle(), Bus->Children[0], EFI_NOT_FOUND},
  };
  gDriverLog.clear();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(DisconnectController(C.Controller, C.Driver, C.ChildHandle), C.Expected);
  }
  EXPECT_EQ(gDriverLog, Log{});
  EXPECT_EQ(Bus->Children.size(), 2u);
}

TEST_F(BusTest, AStopFailureIsReported) {
  ASSERT_EQ(ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Bus->StopResult = EFI_DEVICE_ERROR;
  gDriverLog.clear();
  EXPECT_EQ(DisconnectController(Controller, nullptr, nullptr), EFI_NOT_FOUND);
  // Children not stopped: the controller is not asked.
  EXPECT_EQ(gDriverLog, (Log{"Stop bus 2"}));
  EXPECT_EQ(Bus->Children.size(), 2u);
}

// ---- Security check ---------------------------------------------------------------

struct TestSecurity2 {
  EFI_SECURITY2_ARCH_PROTOCOL Protocol; // first
  std::vector<std::vector<uint8_t>> Asked;
  std::vector<uint8_t> Refused;
};

EFI_STATUS EFIAPI Authenticate(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                               const EFI_DEVICE_PATH_PROTOCOL *File, VOID *FileBuffer,
                               UINTN FileSize, BOOLEAN BootPolicy) {
  TestSecurity2 *Self = (TestSecurity2 *)This;
  EXPECT_EQ(FileBuffer, nullptr);
  EXPECT_EQ(FileSize, 0u);
  EXPECT_FALSE(BootPolicy);
  UINTN Size = GetDevicePathSize(File);
  Self->Asked.emplace_back((const uint8_t *)File, (const uint8_t *)File + Size);
  return Self->Asked.back() == Self->Refused ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

TEST_F(DriverModelTest, TheSecurityProtocolMayRefuseAController) {
  TestSecurity2 Security{{Authenticate}, {}, DevicePathBuilder().Pci(0, 9).Bytes()};
  NewHandle(gEfiSecurity2ArchProtocolGuid, &Security.Protocol);
  AddDriver("d", 1);
  std::vector<uint8_t> Refused = Security.Refused;
  std::vector<uint8_t> Allowed = DevicePathBuilder().Pci(0, 8).Bytes();
  EFI_HANDLE Bad = nullptr, Good = nullptr;
  ASSERT_EQ(InstallMultipleProtocolInterfaces(&Bad, &kBusGuid, nullptr, &gEfiDevicePathProtocolGuid,
                                              AsPath(Refused), nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(InstallMultipleProtocolInterfaces(
                &Good, &kBusGuid, nullptr, &gEfiDevicePathProtocolGuid, AsPath(Allowed), nullptr),
            EFI_SUCCESS);
  EFI_HANDLE NoPath = NewHandle(kBusGuid);

  EXPECT_EQ(ConnectController(Bad, nullptr, nullptr, FALSE), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(gDriverLog, Log{});
  // Without a device path there is nothing to ask about.
  EXPECT_EQ(ConnectController(NoPath, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Security.Asked.size(), 1u);

  // A connect of one child asks about the child's whole path.
  std::vector<uint8_t> Remaining = DevicePathBuilder().Controller(3).Bytes();
  EXPECT_EQ(ConnectController(Good, nullptr, AsPath(Remaining), FALSE), EFI_SUCCESS);
  ASSERT_EQ(Security.Asked.size(), 2u);
  EXPECT_EQ(Security.Asked[1], DevicePathBuilder().Pci(0, 8).Controller(3).Bytes());
  // A recursive one about the controller's.
  EXPECT_EQ(ConnectController(Good, nullptr, AsPath(Remaining), TRUE), EFI_NOT_FOUND);
  ASSERT_EQ(Security.Asked.size(), 3u);
  EXPECT_EQ(Security.Asked[2], Allowed);
}

// ---- What an image changed ------------------------------------------------------------

TEST_F(DriverModelTest, HandlesChangedSinceAKeyAreConnected) {
  AddDriver("d", 1);
  EFI_HANDLE Before = NewHandle(kBusGuid);
  UINT64 Key = GetHandleDatabaseKey();
  // A further protocol on an old handle does not count as a change.
  EFI_HANDLE Same = Before;
  ASSERT_EQ(InstallProtocolInterface(&Same, &kGuidA, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EFI_HANDLE New = NewHandle(kBusGuid);
  ConnectHandlesChangedSince(Key);
  EXPECT_EQ(gDriverLog, (Log{"Supported d", "Start d"}));
  EXPECT_EQ(Opens(Before, kBusGuid), std::vector<OpenInfo>{});
  EXPECT_EQ(Opens(New, kBusGuid).size(), 1u);

  // An uninstall changes the handle: it is connected next time.
  Key = GetHandleDatabaseKey();
  ASSERT_EQ(UninstallProtocolInterface(Before, &kGuidA, nullptr), EFI_SUCCESS);
  gDriverLog.clear();
  ConnectHandlesChangedSince(Key);
  EXPECT_EQ(gDriverLog, (Log{"Supported d", "Start d"}));
  EXPECT_EQ(Opens(Before, kBusGuid).size(), 1u);
}

} // namespace
