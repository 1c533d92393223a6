// What the handle-database tests share: a fixture that starts the core and
// checks that every test ends at TPL_APPLICATION, readers of the database
// through its own services, device-path builders, and small native drivers
// (driver binding, overrides) that use the core's boot services as a real
// driver does.
//
//   TestDriver Bus("bus", 0x10);
//   Bus.ChildCount = 2;                 // Start makes two children
//   Bus.Install();
//   EXPECT_EQ(ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
//   EXPECT_EQ(gDriverLog, (Log{"Supported bus", "Start bus"}));
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/DriverModel.h"
#include "core/Handle.h"
#include "core/Memory.h"
#include "core/tests/CoreTestFixture.h"
#include "uefi/Protocol/DriverOverride.h"

namespace handletest {

using Log = std::vector<std::string>;
// What the test drivers did, in order: "Supported X", "Start X",
// "Stop X 0", "Stop X 2", ...
extern Log gDriverLog;

// Protocols of the tests. kBusGuid is what the test drivers manage; the
// others are plain payloads.
extern const EFI_GUID kBusGuid;
extern const EFI_GUID kChildGuid;
extern const EFI_GUID kGuidA;
extern const EFI_GUID kGuidB;
extern const EFI_GUID kGuidC;
// A protocol GUID of its own for case N of a table, so that the drivers of
// one case never take the controllers of another.
EFI_GUID CaseGuid(uint16_t N);

// Starts the core (memory only) for each test and, at the end, checks
// that no service left the TPL raised.
class HandleTest : public coretest::CoreTest {
protected:
  void SetUp() override;
  void TearDown() override;

  // A new handle carrying Guid (interface Interface).
  EFI_HANDLE NewHandle(const EFI_GUID &Guid = kGuidA, void *Interface = nullptr);
};

// The core image handle as start-up would make it: HandleProtocol counts
// its opens against it. Made here while start-up does not yet.
EFI_HANDLE EnsureCoreImageHandle();

// ---- Reading the database through its services --------------------------------

struct OpenInfo {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 Count;
  bool operator==(const OpenInfo &) const = default;
};
std::ostream &operator<<(std::ostream &Out, const OpenInfo &Info);
// The open records of the interface, oldest first (empty when none or
// when OpenProtocolInformation fails).
std::vector<OpenInfo> Opens(EFI_HANDLE Handle, const EFI_GUID &Guid);

// LocateHandleBuffer's answer (empty on failure).
std::vector<EFI_HANDLE> Handles(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid = nullptr,
                                void *Key = nullptr);
// The handle's key, read straight from its record.
UINT64 KeyOf(EFI_HANDLE Handle);

// ---- Device paths ----------------------------------------------------------------

// A device path built node by node: DevicePathBuilder().Pci(0, 0x1C).Pci(0, 0).Bytes()
class DevicePathBuilder {
public:
  DevicePathBuilder &Pci(uint8_t Function, uint8_t Device);
  DevicePathBuilder &Controller(uint32_t Number);
  DevicePathBuilder &Node(uint8_t Type, uint8_t SubType, uint16_t Length);
  DevicePathBuilder &EndInstance();
  // The path with its end node.
  std::vector<uint8_t> Bytes() const;

private:
  std::vector<uint8_t> Bytes_;
};
inline EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<uint8_t> &Bytes) {
  return (EFI_DEVICE_PATH_PROTOCOL *)Bytes.data();
}

// ---- Small native drivers ----------------------------------------------------------

// A driver model driver for the controllers that carry Manages (others it
// refuses without a log line). Supported tries an open BY_DRIVER (so a controller it or another
// driver already manages is refused) and closes it again; Start keeps it open and, as a bus driver,
// makes ChildCount children (kChildGuid and a device path of their own), each opening the managed
// protocol BY_CHILD_CONTROLLER; Stop undoes either.
struct TestDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding; // first: This is the driver
  std::string Name;
  bool Supports = true;
  EFI_STATUS StartResult = EFI_SUCCESS;
  EFI_STATUS StopResult = EFI_SUCCESS;
  bool StopKeepsOpen = false;
  // The protocol it opens BY_DRIVER on the controllers it manages.
  EFI_GUID Manages = kBusGuid;
  int ChildCount = 0;
  std::vector<EFI_HANDLE> Children;
  // Every child handle each Stop was given, in order.
  std::vector<EFI_HANDLE> StoppedChildren;
  std::vector<std::vector<uint8_t>> ChildPaths;
  // Runs in Start after the driver took the controller.
  void (*OnStart)(TestDriver *Driver, EFI_HANDLE Controller) = nullptr;

  TestDriver(std::string Name, UINT32 Version);
  // Installs the binding on a new handle (which is also its image handle
  // unless ImageHandle is given); returns that handle.
  EFI_HANDLE Install(EFI_HANDLE ImageHandle = nullptr);
  EFI_HANDLE Handle() const { return Binding.DriverBindingHandle; }
};

// A platform or bus-specific override that names image handles in order.
struct TestPlatformOverride {
  EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL Protocol; // first
  std::vector<EFI_HANDLE> Images;
  // Called on each GetDriver before it answers (may install handles).
  void (*OnGetDriver)(TestPlatformOverride *Self) = nullptr;
  TestPlatformOverride();
};
struct TestBusOverride {
  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL Protocol; // first
  std::vector<EFI_HANDLE> Images;
  TestBusOverride();
};
struct TestFamilyOverride {
  EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL Protocol; // first
  UINT32 Version;
  explicit TestFamilyOverride(UINT32 Version);
};

// Takes every page and pool byte the core has, and gives them back.
class MemoryHog {
public:
  MemoryHog() {
    for (UINTN Pages = 1 << 15; Pages > 0; Pages /= 2) {
      EFI_PHYSICAL_ADDRESS Address;
      while (AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Address) == EFI_SUCCESS)
        Taken.push_back({Address, Pages});
    }
    for (UINTN Size = 4096; Size >= 8; Size /= 2) {
      VOID *Buffer;
      while (AllocatePool(EfiBootServicesData, Size, &Buffer) == EFI_SUCCESS)
        Pools.push_back(Buffer);
    }
  }
  ~MemoryHog() {
    for (VOID *Buffer : Pools)
      FreePool(Buffer);
    for (auto [Address, Pages] : Taken)
      FreePages(Address, Pages);
  }

private:
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> Taken;
  std::vector<VOID *> Pools;
};

} // namespace handletest
