// Finding handles and interfaces: LocateHandle and LocateHandleBuffer in
// every search type, registrations (one new handle per call, their place
// kept across removals, shared with LocateProtocol), LocateProtocol, and
// LocateDevicePath on nested and malformed paths.
#include "core/Event.h"
#include "core/Memory.h"
#include "core/tests/HandleTestSupport.h"
#include "lib/support/Memory.h"
#include "uefi/Guids.h"

namespace {

using namespace handletest;

class LocateTest : public HandleTest {
protected:
  // A registration on Guid whose event nobody waits for.
  VOID *Register(const EFI_GUID &Guid, EFI_EVENT *EventOut = nullptr) {
    EFI_EVENT Event;
    EXPECT_EQ(CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
    VOID *Registration = nullptr;
    EXPECT_EQ(RegisterProtocolNotify(&Guid, Event, &Registration), EFI_SUCCESS);
    if (EventOut != nullptr)
      *EventOut = Event;
    return Registration;
  }
  void AddTo(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface = nullptr) {
    ASSERT_EQ(InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface),
              EFI_SUCCESS);
  }
};

// The handle a registration reports next (NULL when none).
EFI_HANDLE NextByRegistration(VOID *Registration) {
  EFI_HANDLE Handle = nullptr;
  UINTN Size = sizeof Handle;
  EFI_STATUS Status = LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Handle);
  EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND) << Status;
  return Status == EFI_SUCCESS ? Handle : nullptr;
}

TEST_F(LocateTest, HandlesComeInCreationOrderAndByProtocolInInstallOrder) {
  EFI_HANDLE H1 = NewHandle(kGuidA), H2 = NewHandle(kGuidB), H3 = NewHandle(kGuidA);
  AddTo(H2, kGuidA);
  EXPECT_EQ(Handles(AllHandles), (std::vector<EFI_HANDLE>{H1, H2, H3}));
  EXPECT_EQ(Handles(ByProtocol, &kGuidA), (std::vector<EFI_HANDLE>{H1, H3, H2}));

  // Sizing: the size needed comes back, and what fits is filled.
  UINTN Size = 0;
  EXPECT_EQ(LocateHandle(ByProtocol, &kGuidA, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 3 * sizeof(EFI_HANDLE));
  EFI_HANDLE Buffer[3] = {};
  Size = 2 * sizeof(EFI_HANDLE) + 4;
  EXPECT_EQ(LocateHandle(ByProtocol, &kGuidA, nullptr, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 3 * sizeof(EFI_HANDLE));
  EXPECT_EQ(Buffer[0], H1);
  EXPECT_EQ(Buffer[1], H3);
  EXPECT_EQ(Buffer[2], nullptr);

  // Nothing matches: EFI_NOT_FOUND and the size left alone.
  Size = 5;
  EXPECT_EQ(LocateHandle(ByProtocol, &kGuidC, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Size, 5u);

  ASSERT_EQ(UninstallProtocolInterface(H1, &kGuidA, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Handles(AllHandles), (std::vector<EFI_HANDLE>{H2, H3}));
  EXPECT_EQ(Handles(ByProtocol, &kGuidA), (std::vector<EFI_HANDLE>{H3, H2}));
}

TEST_F(LocateTest, LocateRefusesBadArguments) {
  NewHandle(kGuidA);
  VOID *Registration = Register(kGuidB);
  EFI_HANDLE Buffer[4];
  struct Case {
    const char *Name;
    UINT32 Type;
    const EFI_GUID *Guid;
    VOID *Key;
    bool NullSize;
    UINTN Size;
    bool NullBuffer;
    EFI_STATUS Expected;
    EFI_STATUS ExpectedBuffered; // LocateHandleBuffer's answer
  } const Cases[] = {
      {"no size", AllHandles, nullptr, nullptr, true, 0, false, EFI_INVALID_PARAMETER, EFI_SUCCESS},
      {"no buffer for a size", AllHandles, nullptr, nullptr, false, 8, true, EFI_INVALID_PARAMETER,
       EFI_SUCCESS},
      {"search type 3", 3, &kGuidA, nullptr, false, sizeof Buffer, false, EFI_INVALID_PARAMETER,
       EFI_INVALID_PARAMETER},
      {"search type 0x80000000", 0x80000000, &kGuidA, nullptr, false, sizeof Buffer, false,
       EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"by protocol without one", ByProtocol, nullptr, nullptr, false, sizeof Buffer, false,
       EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"unknown protocol", ByProtocol, &kGuidC, nullptr, false, sizeof Buffer, false, EFI_NOT_FOUND,
       EFI_NOT_FOUND},
      {"registration missing", ByRegisterNotify, nullptr, nullptr, false, sizeof Buffer, false,
       EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      // A value that is no registration is refused, never read.
      {"made-up registration", ByRegisterNotify, nullptr, (VOID *)0x40, false, sizeof Buffer, false,
       EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"registration with nothing new", ByRegisterNotify, nullptr, Registration, false,
       sizeof Buffer, false, EFI_NOT_FOUND, EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    UINTN Size = C.Size;
    EXPECT_EQ(LocateHandle((EFI_LOCATE_SEARCH_TYPE)C.Type, C.Guid, C.Key,
                           C.NullSize ? nullptr : &Size, C.NullBuffer ? nullptr : Buffer),
              C.Expected);
    if (C.NullSize || C.NullBuffer)
      continue;
    UINTN Count = 7;
    EFI_HANDLE *List = (EFI_HANDLE *)&Count;
    EXPECT_EQ(LocateHandleBuffer((EFI_LOCATE_SEARCH_TYPE)C.Type, C.Guid, C.Key, &Count, &List),
              C.ExpectedBuffered);
    EXPECT_EQ(Count, 0u);
    EXPECT_EQ(List, nullptr);
  }
  EFI_HANDLE *List;
  UINTN Count;
  EXPECT_EQ(LocateHandleBuffer(AllHandles, nullptr, nullptr, nullptr, &List),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, nullptr),
            EFI_INVALID_PARAMETER);
}

// A registration reports each handle of the protocol once, one per call,
// in the order the interfaces were installed. It starts at the head of the
// protocol's list, so interfaces installed before it come first: the
// owner of a registration signals its event once after registering to
// pick those up.
TEST_F(LocateTest, RegistrationReportsEachHandleOnce) {
  EFI_HANDLE Earlier = NewHandle(kGuidA);
  VOID *Registration = Register(kGuidA);
  EFI_HANDLE H1 = NewHandle(kGuidA), H2 = NewHandle(kGuidB), H3 = NewHandle(kGuidA);
  AddTo(H2, kGuidA);

  // A buffer too small leaves the registration where it was.
  UINTN Size = 0;
  EXPECT_EQ(LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  EXPECT_EQ(NextByRegistration(Registration), Earlier);
  EXPECT_EQ(NextByRegistration(Registration), H1);
  EXPECT_EQ(NextByRegistration(Registration), H3);
  EXPECT_EQ(Handles(ByRegisterNotify, nullptr, Registration), std::vector<EFI_HANDLE>{H2});
  EXPECT_EQ(NextByRegistration(Registration), nullptr);
  EXPECT_EQ(NextByRegistration(Registration), nullptr);

  // The last one reported leaves; the next new one is still reported.
  ASSERT_EQ(UninstallProtocolInterface(H2, &kGuidA, nullptr), EFI_SUCCESS);
  EFI_HANDLE H4 = NewHandle(kGuidA);
  EXPECT_EQ(NextByRegistration(Registration), H4);
  EXPECT_EQ(NextByRegistration(Registration), nullptr);
}

TEST_F(LocateTest, RegistrationKeepsItsPlaceWhenTheLastReportedGoes) {
  VOID *Registration = Register(kGuidA);
  EFI_HANDLE H1 = NewHandle(kGuidA), H2 = NewHandle(kGuidA);
  EXPECT_EQ(NextByRegistration(Registration), H1);
  ASSERT_EQ(UninstallProtocolInterface(H1, &kGuidA, nullptr), EFI_SUCCESS);
  EFI_HANDLE H3 = NewHandle(kGuidA);
  EXPECT_EQ(NextByRegistration(Registration), H2);
  EXPECT_EQ(NextByRegistration(Registration), H3);
}

// LocateProtocol with a registration walks the same place: each interface
// goes to one of the two, not to both.
TEST_F(LocateTest, LocateProtocolSharesTheRegistrationsPlace) {
  EFI_EVENT Event;
  VOID *Registration = Register(kGuidA, &Event);
  int X = 0, Y = 0, Z = 0;
  EFI_HANDLE H1 = NewHandle(kGuidA, &X);
  NewHandle(kGuidA, &Y);
  EFI_HANDLE H3 = NewHandle(kGuidA, &Z);
  EXPECT_EQ(NextByRegistration(Registration), H1);
  VOID *Interface = nullptr;
  // The registration's GUID decides, not the one passed.
  EXPECT_EQ(LocateProtocol(&kGuidB, Registration, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Y);
  EXPECT_EQ(NextByRegistration(Registration), H3);
  EXPECT_EQ(LocateProtocol(&kGuidA, Registration, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Interface, nullptr);

  // Closing the event ends the registration.
  ASSERT_EQ(CloseEvent(Event), EFI_SUCCESS);
  NewHandle(kGuidA);
  UINTN Size = 0;
  EXPECT_EQ(LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateProtocol(&kGuidA, Registration, &Interface), EFI_INVALID_PARAMETER);
}

TEST_F(LocateTest, LocateProtocolGivesTheOldestInterface) {
  int X = 0, Y = 0;
  VOID *Interface = &X;
  EXPECT_EQ(LocateProtocol(&kGuidA, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Interface, nullptr);
  NewHandle(kGuidA, &X);
  NewHandle(kGuidA, &Y);
  EXPECT_EQ(LocateProtocol(&kGuidA, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &X);
  EXPECT_EQ(LocateProtocol(nullptr, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(LocateProtocol(&kGuidA, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(LocateTest, RegisterProtocolNotifyRefusesMissingArguments) {
  EFI_EVENT Event;
  ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
  VOID *Registration;
  EXPECT_EQ(RegisterProtocolNotify(nullptr, Event, &Registration), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterProtocolNotify(&kGuidA, nullptr, &Registration), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterProtocolNotify(&kGuidA, Event, nullptr), EFI_INVALID_PARAMETER);
}

// ---- LocateDevicePath ----------------------------------------------------------------

DevicePathBuilder Root() {
  return DevicePathBuilder().Node(ACPI_DEVICE_PATH, ACPI_DP, 12);
}

TEST_F(LocateTest, LocateDevicePathFindsTheLongestLeadingMatch) {
  std::vector<uint8_t> RootPath = Root().Bytes();
  std::vector<uint8_t> BridgePath = Root().Pci(0, 0x1C).Bytes();
  std::vector<uint8_t> NicPath = Root().Pci(0, 0x1C).Pci(0, 0).Bytes();
  EFI_HANDLE RootHandle = nullptr, Bridge = nullptr, Nic = nullptr;
  // The root also carries kGuidB; all three carry kGuidA.
  ASSERT_EQ(InstallMultipleProtocolInterfaces(&RootHandle, &gEfiDevicePathProtocolGuid,
                                              AsPath(RootPath), &kGuidA, nullptr, &kGuidB, nullptr,
                                              nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(InstallMultipleProtocolInterfaces(&Nic, &gEfiDevicePathProtocolGuid, AsPath(NicPath),
                                              &kGuidA, nullptr, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(InstallMultipleProtocolInterfaces(&Bridge, &gEfiDevicePathProtocolGuid,
                                              AsPath(BridgePath), &kGuidA, nullptr, nullptr),
            EFI_SUCCESS);

  struct Case {
    const char *Name;
    std::vector<uint8_t> Query;
    const EFI_GUID *Guid;
    EFI_STATUS Expected;
    EFI_HANDLE Device;
    size_t Matched; // bytes of the query before the remaining path
  } Cases[] = {
      {"below the NIC", Root().Pci(0, 0x1C).Pci(0, 0).Controller(1).Bytes(), &kGuidA, EFI_SUCCESS,
       Nic, 12 + 6 + 6},
      {"the NIC itself", NicPath, &kGuidA, EFI_SUCCESS, Nic, 12 + 6 + 6},
      {"a sibling of the NIC", Root().Pci(0, 0x1C).Pci(3, 0).Bytes(), &kGuidA, EFI_SUCCESS, Bridge,
       12 + 6},
      {"beside the bridge", Root().Pci(0, 2).Bytes(), &kGuidA, EFI_SUCCESS, RootHandle, 12},
      {"only the root has the protocol", NicPath, &kGuidB, EFI_SUCCESS, RootHandle, 12},
      {"another root", DevicePathBuilder().Node(ACPI_DEVICE_PATH, ACPI_DP, 16).Bytes(), &kGuidA,
       EFI_NOT_FOUND, nullptr, 0},
      {"no handle has the protocol", NicPath, &kGuidC, EFI_NOT_FOUND, nullptr, 0},
      // Only the first instance takes part.
      {"first of two instances", Root().Pci(0, 0x1C).Pci(0, 0).EndInstance().Pci(0, 5).Bytes(),
       &kGuidA, EFI_SUCCESS, Nic, 12 + 6 + 6},
      {"second of two instances", Root().Pci(7, 7).EndInstance().Pci(0, 0x1C).Bytes(), &kGuidA,
       EFI_SUCCESS, RootHandle, 12},
      // A zero-length node would hold the walk in place for ever.
      {"zero-length node", Root().Pci(0, 0x1C).Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 0).Bytes(),
       &kGuidA, EFI_INVALID_PARAMETER, nullptr, 0},
      {"node shorter than its header", Root().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 2).Bytes(),
       &kGuidA, EFI_INVALID_PARAMETER, nullptr, 0},
  };
  for (Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EFI_DEVICE_PATH_PROTOCOL *Path = AsPath(C.Query);
    EFI_HANDLE Device = (EFI_HANDLE)0x1;
    EXPECT_EQ(LocateDevicePath(C.Guid, &Path, &Device), C.Expected);
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Device, C.Device);
      EXPECT_EQ((UINT8 *)Path - C.Query.data(), (ptrdiff_t)C.Matched);
    } else {
      EXPECT_EQ(Path, AsPath(C.Query));
    }
  }

  // Device is needed only to report a match.
  EFI_DEVICE_PATH_PROTOCOL *Path = AsPath(NicPath);
  EXPECT_EQ(LocateDevicePath(&kGuidA, &Path, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Path, AsPath(NicPath));
  EXPECT_EQ(LocateDevicePath(&kGuidC, &Path, nullptr), EFI_NOT_FOUND);
  EFI_HANDLE Device;
  EXPECT_EQ(LocateDevicePath(nullptr, &Path, &Device), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateDevicePath(&kGuidA, nullptr, &Device), EFI_INVALID_PARAMETER);
  Path = nullptr;
  EXPECT_EQ(LocateDevicePath(&kGuidA, &Path, &Device), EFI_INVALID_PARAMETER);
}

TEST_F(LocateTest, LocateDevicePathEdgeHandles) {
  // A handle whose path is only an end node matches every path (with
  // nothing matched); the earlier of two equal paths wins; a handle whose
  // path is malformed or NULL matches nothing and stops nothing.
  std::vector<uint8_t> EndOnly = DevicePathBuilder().Bytes();
  std::vector<uint8_t> Bad = Root().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 0).Bytes();
  std::vector<uint8_t> First = Root().Pci(0, 1).Bytes();
  std::vector<uint8_t> Second = Root().Pci(0, 1).Bytes();
  EFI_HANDLE Handles[5] = {};
  std::vector<uint8_t> *Paths[5] = {&Bad, nullptr, &EndOnly, &First, &Second};
  for (int I = 0; I < 5; ++I) {
    // One by one: InstallMultipleProtocolInterfaces would refuse the copy.
    ASSERT_EQ(InstallProtocolInterface(&Handles[I], &gEfiDevicePathProtocolGuid,
                                       EFI_NATIVE_INTERFACE,
                                       Paths[I] != nullptr ? AsPath(*Paths[I]) : nullptr),
              EFI_SUCCESS);
  }

  std::vector<uint8_t> Query = Root().Pci(0, 1).Pci(0, 0).Bytes();
  EFI_DEVICE_PATH_PROTOCOL *Path = AsPath(Query);
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(LocateDevicePath(&gEfiDevicePathProtocolGuid, &Path, &Device), EFI_SUCCESS);
  EXPECT_EQ(Device, Handles[3]);
  EXPECT_EQ((UINT8 *)Path - Query.data(), 12 + 6);

  std::vector<uint8_t> Elsewhere = DevicePathBuilder().Pci(4, 4).Bytes();
  Path = AsPath(Elsewhere);
  ASSERT_EQ(LocateDevicePath(&gEfiDevicePathProtocolGuid, &Path, &Device), EFI_SUCCESS);
  EXPECT_EQ(Device, Handles[2]);
  EXPECT_EQ(Path, AsPath(Elsewhere));
}

} // namespace
