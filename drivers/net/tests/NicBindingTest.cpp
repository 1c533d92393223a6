// The driver's entry, Supported, Start and Stop through the real core,
// the interface numbers, Unload and ExitBootServices.
#include <string>
#include <vector>

#include "NiiPointer.h"
#include "VendorVariable.h"
#include "core/MemoryInternal.h"
#include "emu/standins/StandIns.h"
#include "drivers/net/tests/NicDriverTestSupport.h"
#include "lib/support/DevicePath.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace nictest {
namespace {

// Virtual time is counted in picoseconds; this is one millisecond of it.
constexpr uint64_t kMs = emu::kPsPerMs;

// A null name is shown as "(null)", so a missing answer fails the comparison with readable text
// instead of crashing.
std::u16string Text(const CHAR16 *S) {
  return S == nullptr ? u"(null)" : std::u16string(S);
}

// Opens of Protocol on Handle by drivers (their own or for a child), by
// any agent; lookups through HandleProtocol are not counted.
UINTN Opens(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  // A handle or protocol the core does not know counts as no opens.
  if (gBS->OpenProtocolInformation(Handle, &Protocol, &Entries, &Count) != EFI_SUCCESS)
    return 0;
  UINTN Held = 0;
  // Only opens that hold the protocol count. Lookups with GET_PROTOCOL or BY_HANDLE_PROTOCOL
  // attributes are left out, so a driver that merely peeked does not show up.
  for (UINTN I = 0; I < Count; ++I)
    Held += (Entries[I].Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE |
                                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) != 0;
  // The core allocated the entry array; the caller owns it and must free it.
  gBS->FreePool(Entries);
  return Held;
}

bool Has(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  VOID *Interface = nullptr;
  return gBS->HandleProtocol(Handle, &Protocol, &Interface) == EFI_SUCCESS;
}

// Bytes in use in the core's boot-services data pool. An unchanged value before and after a case
// shows nothing was left allocated.
UINTN BootPoolUsed() {
  return LookupPoolHead(EfiBootServicesData)->Used;
}

// A handle that stands for some other driver: an agent of opens.
constexpr EFI_GUID kAgentGuid = {
    0x6B1D3E2A, 0x55C4, 0x4D0B, {0x9A, 0x71, 0x0C, 0x3E, 0x58, 0x21, 0x94, 0xA6}};
// Only its address matters: it is the interface pointer installed under kAgentGuid.
UINT8 gAgentInterface;
// A new handle carrying a private protocol, so it can serve as the agent handle of OpenProtocol
// and CloseProtocol calls the way another driver's image handle would.
EFI_HANDLE NewAgent() {
  EFI_HANDLE Agent = nullptr;
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&Agent, &kAgentGuid, &gAgentInterface, nullptr),
            EFI_SUCCESS);
  return Agent;
}

// ---- Entry ---------------------------------------------------------------------------

struct EntryCase {
  const char *Name;
  // The exact bytes of SkipXgbe; a case with no bytes writes no variable at all.
  std::vector<UINT8> Skip; // the variable's bytes; empty: no variable
  EFI_STATUS Status;
};

// gtest prints a failing parameter with this, showing the case's name.
std::ostream &operator<<(std::ostream &Out, const EntryCase &C) {
  return Out << C.Name;
}

class NicEntryTest : public NicDriverTest, public ::testing::WithParamInterface<EntryCase> {};

// Only a SkipXgbe variable of exactly one byte holding 1 keeps the driver out with
// EFI_UNSUPPORTED. Zero, two, a two-byte {1, 0} or no variable all let it load.
TEST_P(NicEntryTest, SkipXgbeOfOneByteOneKeepsTheDriverOut) {
  const EntryCase &C = GetParam();
  // The variable is written non-volatile with boot and runtime access, under the vendor GUID the
  // entry reads it from.
  if (!C.Skip.empty())
    ASSERT_EQ(gRT->SetVariable((CHAR16 *)u"SkipXgbe", (EFI_GUID *)&gVendorVariableGuid,
                               EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                   EFI_VARIABLE_RUNTIME_ACCESS,
                               C.Skip.size(), (VOID *)C.Skip.data()),
              EFI_SUCCESS);
  EXPECT_EQ(RunEntry(), C.Status);
  // Whether the entry succeeded decides every check below: each protocol, the Unload hook, the PXE
  // descriptor and the exit event are present together or absent together.
  bool Loaded = C.Status == EFI_SUCCESS;
  EXPECT_EQ(Has(ImageHandle, gEfiDriverBindingProtocolGuid), Loaded);
  EXPECT_EQ(Has(ImageHandle, gEfiComponentNameProtocolGuid), Loaded);
  EXPECT_EQ(Has(ImageHandle, gEfiComponentName2ProtocolGuid), Loaded);
  // A refused entry leaves no debug mask behind: it lives in the image.
  EXPECT_EQ(Has(ImageHandle, gEfiDebugMaskProtocolGuid), Loaded);
  EXPECT_EQ(LoadedImage.Unload != nullptr, Loaded);
  EXPECT_EQ(PxeStruct != nullptr, Loaded);
  EXPECT_EQ(ExitBootServicesEvent != nullptr, Loaded);
  if (Loaded) {
    EXPECT_EQ(gNicDriverBinding.ImageHandle, ImageHandle);
    EXPECT_EQ(gNicDriverBinding.DriverBindingHandle, ImageHandle);
    // The binding version the entry fills in; a change shows up here.
    EXPECT_EQ(gNicDriverBinding.Version, 0x01060E04u);
    // The PXE descriptor must sit on a 16-byte boundary.
    EXPECT_EQ((UINTN)PxeStruct % 16, 0u);
  }
}

// Spaces in the case names become underscores, the only separator gtest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(Variables, NicEntryTest,
                         ::testing::Values(EntryCase{"one byte 1", {1}, EFI_UNSUPPORTED},
                                           EntryCase{"one byte 0", {0}, EFI_SUCCESS},
                                           EntryCase{"one byte 2", {2}, EFI_SUCCESS},
                                           EntryCase{"two bytes", {1, 0}, EFI_SUCCESS},
                                           EntryCase{"absent", {}, EFI_SUCCESS}),
                         [](const ::testing::TestParamInfo<EntryCase> &I) {
                           std::string Name = I.param.Name;
                           for (char &Ch : Name)
                             if (Ch == ' ')
                               Ch = '_';
                           return Name;
                         });

// A refusal from the core during the entry: the entry returns it and
// leaves nothing behind (no half-installed driver without its
// ExitBootServices quiesce).
EFI_CREATE_EVENT gRealCreateEvent = nullptr;
// Only the ExitBootServices event is refused, with EFI_OUT_OF_RESOURCES; any other event goes
// through the saved real CreateEvent.
EFI_STATUS EFIAPI CreateEventRefusingExitBootServices(UINT32 Type, EFI_TPL Tpl,
                                                      EFI_EVENT_NOTIFY Notify, VOID *Context,
                                                      EFI_EVENT *Event) {
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES)
    return EFI_OUT_OF_RESOURCES;
  return gRealCreateEvent(Type, Tpl, Notify, Context, Event);
}

class NicEntryFailureTest : public NicDriverTest {};

// Each case makes one step of the entry fail: the exit event is refused, or a protocol the entry
// installs already sits on the image handle. The entry must return that failure and leave only the
// squatter behind.
TEST_F(NicEntryFailureTest, AFailedStepUndoesTheEntryAndIsItsResult) {
  // Its address stands in for some other interface occupying the GUID.
  static UINT8 Squatter;
  struct Case {
    const char *Name;
    const EFI_GUID *Taken; // already on the image handle; NULL: none
    bool RefuseEvent;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"the exit event is refused", nullptr, true, EFI_OUT_OF_RESOURCES},
      {"the binding is taken", &gEfiDriverBindingProtocolGuid, false, EFI_INVALID_PARAMETER},
      {"a name protocol is taken", &gEfiComponentName2ProtocolGuid, false, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The squatter is installed before the entry runs, so the entry's own install of that GUID
    // collides with it.
    if (C.Taken != nullptr)
      ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&ImageHandle, C.Taken, &Squatter, nullptr),
                EFI_SUCCESS);
    // The real CreateEvent is saved on every pass and restored right after the entry, so later
    // cases and the final load use the core's own.
    gRealCreateEvent = gBS->CreateEvent;
    if (C.RefuseEvent)
      gBS->CreateEvent = CreateEventRefusingExitBootServices;
    EFI_STATUS Status = RunEntry();
    gBS->CreateEvent = gRealCreateEvent;
    EXPECT_EQ(Status, C.Status);
    // After a failed entry the only one of these four protocols left on the image handle is the
    // squatter's.
    for (const EFI_GUID *G : {&gEfiDriverBindingProtocolGuid, &gEfiComponentNameProtocolGuid,
                              &gEfiComponentName2ProtocolGuid, &gEfiDebugMaskProtocolGuid})
      EXPECT_EQ(Has(ImageHandle, *G), G == C.Taken);
    EXPECT_EQ(LoadedImage.Unload, nullptr);
    EXPECT_EQ(ExitBootServicesEvent, nullptr);
    EXPECT_EQ(PxeStruct, nullptr);
    // The squatter comes off again so the next case starts from an empty image handle.
    if (C.Taken != nullptr)
      ASSERT_EQ(gBS->UninstallMultipleProtocolInterfaces(ImageHandle, C.Taken, &Squatter, nullptr),
                EFI_SUCCESS);
  }
  // With nothing in the way the driver loads.
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_NE(ExitBootServicesEvent, nullptr);
}

class NicDescriptorTest : public NicDriverTest {};

// Besides the fixed fields, the descriptor's bytes must sum to zero. IFcnt 0 right after the entry
// shows the count field starts at zero with no interface connected.
TEST_F(NicDescriptorTest, TheDescriptorAsTheEntryBuildsIt) {
  Load();
  const PXE_SW_UNDI &P = *PxeStruct;
  EXPECT_EQ(P.Signature, SIGNATURE_32('!', 'P', 'X', 'E'));
  EXPECT_EQ(P.Len, 0x20);
  EXPECT_EQ(P.Rev, 2);
  EXPECT_EQ(P.IFcnt, 0);
  EXPECT_EQ(P.MajorVer, 3);
  EXPECT_EQ(P.MinorVer, 1);
  EXPECT_EQ(P.IFcntExt, 0);
  EXPECT_EQ(P.Implementation, 0x4000C7FAu);
  EXPECT_EQ(P.EntryPoint, (UINT64)(UINTN)UndiApiEntry);
  EXPECT_EQ(P.BusCnt, 1);
  EXPECT_EQ(P.BusType[0], SIGNATURE_32('P', 'C', 'I', 'R'));
  EXPECT_EQ(PxeByteSum(&P), 0);
}

// ---- Supported ---------------------------------------------------------------------

class NicSupportedTest : public NicDriverTest {};

// Supported accepts vendor 0x1D6A with the listed device IDs only. 0xD100, 0x08B1 and 0xFFFF are
// refused, and so is a listed device ID under another vendor.
TEST_F(NicSupportedTest, HalvexDevicesOfTheDriversIdsOnly) {
  Load();
  struct Case {
    UINT16 Vendor;
    UINT16 Device;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {0x1D6A, 0x0001, EFI_SUCCESS},     {0x1D6A, 0x07B1, EFI_SUCCESS},
      {0x1D6A, 0x80B1, EFI_SUCCESS},     {0x1D6A, 0x87B1, EFI_SUCCESS},
      {0x1D6A, 0x88B1, EFI_SUCCESS},     {0x1D6A, 0x89B1, EFI_SUCCESS},
      {0x1D6A, 0x91B1, EFI_SUCCESS},     {0x1D6A, 0x92B1, EFI_SUCCESS},
      {0x1D6A, 0xD107, EFI_SUCCESS},     {0x1D6A, 0xD100, EFI_UNSUPPORTED},
      {0x1D6A, 0x08B1, EFI_UNSUPPORTED}, {0x1D6A, 0xFFFF, EFI_UNSUPPORTED},
      {0x8086, 0x07B1, EFI_UNSUPPORTED}, {0x0000, 0x0001, EFI_UNSUPPORTED},
  };
  EFI_HANDLE Controller = ControllerHandle();
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << std::hex << C.Vendor << ":" << C.Device);
    // Vendor and device IDs are the 16-bit words at offsets 0 and 2 of PCI configuration space.
    Nic->Set(0x00, 2, C.Vendor);
    Nic->Set(0x02, 2, C.Device);
    EXPECT_EQ(gNicDriverBinding.Supported(&gNicDriverBinding, Controller, nullptr), C.Status);
    // Supported may open PCI I/O to read the IDs, but it must close it again on every answer.
    EXPECT_EQ(Opens(Controller, gEfiPciIoProtocolGuid), 0u); // not left open
  }
  // A controller another driver holds is not looked at, nor left open.
  EFI_HANDLE Agent = NewAgent();
  VOID *Interface = nullptr;
  // The agent holds PCI I/O by driver, so Supported's own by-driver open is denied and it must
  // answer EFI_ACCESS_DENIED.
  ASSERT_EQ(gBS->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &Interface, Agent, Controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(gNicDriverBinding.Supported(&gNicDriverBinding, Controller, nullptr),
            EFI_ACCESS_DENIED);
  // The single open left is the agent's own.
  EXPECT_EQ(Opens(Controller, gEfiPciIoProtocolGuid), 1u);
}

// ---- Start -----------------------------------------------------------------------------

// The board's controller (device 0x80B1, no exact name) and a second one
// (0xD107 with the vendor's subsystem: the 10 Gbit name).
class NicTwoControllerTest : public NicDriverTest {
protected:
  // The first controller boots flashless and gets its firmware from the driver; the second starts
  // from its boot loader. Their MACs differ, so each interface's address and child path can be
  // told apart.
  NicTwoControllerTest() {
    Config.DeviceId = 0x80B1;
    Config.FirmwareMac = {0x00, 0x1D, 0x6A, 0x00, 0x00, 0xA1};
    SecondController = true;
    SecondConfig.DeviceId = 0xD107;
    SecondConfig.Mode = emu::NicBootMode::BootLoader;
    SecondConfig.FirmwareMac = {0x00, 0x1D, 0x6A, 0x00, 0x00, 0xB2};
  }
};

// The child's path: the controller's, a MAC node with the permanent
// address, the end.
std::vector<uint8_t> ExpectedChildPath(EFI_HANDLE Controller, const UINT8 *Mac) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid, (VOID **)&Path),
            EFI_SUCCESS);
  UINTN Size = GetDevicePathSize(Path);
  // The controller's path without its 4-byte end node.
  std::vector<uint8_t> Bytes((const uint8_t *)Path, (const uint8_t *)Path + Size - 4);
  MAC_ADDR_DEVICE_PATH Node = {};
  // The MAC node length is its structure size; the interface type stays 0 from the
  // zero-initialisation.
  Node.Header = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, {sizeof Node, 0}};
  memcpy(&Node.MacAddress, Mac, 6);
  Bytes.insert(Bytes.end(), (const uint8_t *)&Node, (const uint8_t *)&Node + sizeof Node);
  // A new end-of-entire-path node closes the child's path.
  Bytes.insert(Bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Bytes;
}

// Checks one started controller: its NII fields and slot in NicDeviceList, the child's path, the
// three protocols on the child, and the name both component-name protocols give for it.
void ExpectInterface(NicDevice *Device, EFI_HANDLE Controller, UINT16 IfNum,
                     const std::array<uint8_t, 6> &Mac, const char16_t *Name) {
  ASSERT_NE(Device, nullptr);
  EXPECT_EQ(Device->Nii.IfNum, IfNum);
  EXPECT_EQ(Device->Nii.Revision, 0x00010001u);
  // The NII Id points at the driver's PXE descriptor.
  EXPECT_EQ(Device->Nii.Id, (UINT64)(UINTN)PxeStruct);
  EXPECT_EQ(std::string(Device->Nii.StringId, 4), "UNDI");
  EXPECT_EQ(Device->Nii.Type, 1);
  EXPECT_EQ(Device->Nii.MajorVer, 3);
  EXPECT_EQ(Device->Nii.MinorVer, 1);
  EXPECT_TRUE(Device->Nii.Ipv6Supported);
  EXPECT_EQ(Device->ControllerHandle, Controller);
  EXPECT_EQ(NicDeviceList[IfNum], Device);
  EXPECT_EQ(memcmp(Device->Adapter.PermanentAddress, Mac.data(), 6), 0);

  EFI_HANDLE Child = Device->ChildHandle;
  ASSERT_NE(Child, nullptr);
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Child, &gEfiDevicePathProtocolGuid, (VOID **)&Path), EFI_SUCCESS);
  std::vector<uint8_t> Expected = ExpectedChildPath(Controller, Mac.data());
  // Only as many bytes as the expected path holds are compared, starting at the child's path.
  EXPECT_EQ(std::vector<uint8_t>((const uint8_t *)Path, (const uint8_t *)Path + Expected.size()),
            Expected);
  VOID *Interface = nullptr;
  // The child carries the NII 3.1 protocol, a pointer protocol leading back to the same NII, and
  // the link-information interface, each pointing into the device record.
  ASSERT_EQ(gBS->HandleProtocol(Child, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Interface),
            EFI_SUCCESS);
  EXPECT_EQ(Interface, &Device->Nii);
  ASSERT_EQ(gBS->HandleProtocol(Child, &gNiiPointerProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(((NII_POINTER_PROTOCOL *)Interface)->Nii, &Device->Nii);
  ASSERT_EQ(gBS->HandleProtocol(Child, &gNicLinkInfoProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Device->LinkInfo);

  CHAR16 *Got = nullptr;
  // ComponentName is asked in ISO 639-2 "eng" and ComponentName2 in RFC 4646 "en-US"; both must
  // give the same name.
  EXPECT_EQ(gNicComponentName.GetControllerName(&gNicComponentName, Controller, Child, "eng", &Got),
            EFI_SUCCESS);
  EXPECT_EQ(Text(Got), std::u16string(Name));
  Got = nullptr;
  EXPECT_EQ(
      gNicComponentName2.GetControllerName(&gNicComponentName2, Controller, Child, "en-US", &Got),
      EFI_SUCCESS);
  EXPECT_EQ(Text(Got), std::u16string(Name));
}

// Each Start adds one interface. IFcnt follows the highest interface number in use: 0 for one
// interface, 1 for two. The descriptor's byte sum is restored to zero after each change.
TEST_F(NicTwoControllerTest, EachControllerBecomesANumberedInterfaceOnAChildHandle) {
  Load();
  ASSERT_EQ(Connect(0), EFI_SUCCESS);
  EXPECT_EQ(NicInterfaceCount, 1);
  EXPECT_EQ(PxeStruct->IFcnt, 0);
  EXPECT_EQ(PxeByteSum(PxeStruct), 0);
  ASSERT_EQ(Connect(1), EFI_SUCCESS);
  EXPECT_EQ(NicInterfaceCount, 2);
  EXPECT_EQ(PxeStruct->IFcnt, 1);
  EXPECT_EQ(PxeByteSum(PxeStruct), 0);

  ExpectInterface(DeviceOf(0), ControllerHandle(0), 0, Config.FirmwareMac,
                  u"Halvex Network Adapter");
  ExpectInterface(DeviceOf(1), ControllerHandle(1), 1, SecondConfig.FirmwareMac,
                  u"Halvex 10Gbit Network Adapter");
  // The device mastering the bus, its TSC measured on the way.
  for (emu::NetController *C : {Nic, Nic2.get()}) {
    // Bits 1 and 2 of the PCI command register (offset 4) are memory-space decoding and bus
    // mastering; Start must set both.
    EXPECT_EQ(C->Get(0x04, 2) & 0x6, 0x6);
    EXPECT_TRUE(C->FirmwareRunning());
  }
  // The driver measures the TSC while starting, and the result must be within 1% of the emulated
  // rate.
  EXPECT_NEAR((double)TscTicksPerSecond, (double)kDriverTscHz, kDriverTscHz * 0.01);
  // The flashless controller got its firmware, the other booted its own.
  EXPECT_FALSE(Nic->Chunks().empty());
  EXPECT_TRUE(Nic2->Chunks().empty());
}

// GetControllerName answers only when the controller is one the driver manages and the child
// really belongs to it.
TEST_F(NicTwoControllerTest, ControllerNamesOnlyForChildrenOfManagedControllers) {
  Load();
  ASSERT_EQ(Connect(0), EFI_SUCCESS);
  NicDevice *Device = DeviceOf(0);
  ASSERT_NE(Device, nullptr);
  CHAR16 *Name = nullptr;
  // The second controller is not managed: no name, and its path is not
  // left open by the question.
  EFI_HANDLE Unmanaged = ControllerHandle(1);
  // The second controller was never started, so the question is refused and must not leave its
  // device path open.
  EXPECT_EQ(gNicComponentName.GetControllerName(&gNicComponentName, Unmanaged, Device->ChildHandle,
                                                "eng", &Name),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Opens(Unmanaged, gEfiDevicePathProtocolGuid), 0u);
  // A handle with a copy of our record that is no child of the controller.
  NicDevice Copy = *Device;
  EFI_HANDLE Foreign = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(
                &Foreign, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Copy.Nii, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(gNicComponentName2.GetControllerName(&gNicComponentName2, ControllerHandle(0), Foreign,
                                                 "en-US", &Name),
            EFI_UNSUPPORTED);
  // A refused question leaves the output pointer untouched.
  EXPECT_EQ(Name, nullptr);
  EXPECT_EQ(gNicComponentName.GetControllerName(&gNicComponentName, ControllerHandle(0),
                                                Device->ChildHandle, "fra", &Name),
            EFI_SUCCESS);
  EXPECT_EQ(Text(Name), u"Halvex Network Adapter");
  // The single device-path open on the managed controller is the one Start holds; the name
  // questions add none.
  EXPECT_EQ(Opens(ControllerHandle(0), gEfiDevicePathProtocolGuid), 1u); // Start's own
}

// ---- Start failures -------------------------------------------------------------------

// What a failed Start must have left: nothing. (The pool is compared once
// the case's own arrangement is gone: the core keeps records of lookups in
// interfaces a case installed until they are uninstalled.)
struct Leftovers {
  UINTN PciIoOpens, PathOpens;
  size_t Buffers, Mappings;
  UINT8 Count, IfCnt, Sum;
  uint32_t Command;
  bool Children;
  // The defaulted comparison lets a whole snapshot be compared in one expectation.
  bool operator==(const Leftovers &) const = default;
};

std::ostream &operator<<(std::ostream &Out, const Leftovers &L) {
  return Out << "opens " << L.PciIoOpens << "/" << L.PathOpens << ", buffers " << L.Buffers
             << ", mappings " << L.Mappings << ", count " << (int)L.Count << ", IFcnt "
             << (int)L.IfCnt << ", sum " << (int)L.Sum << ", command " << L.Command << ", children "
             << L.Children;
}

class NicStartFailureTest : public NicDriverTest {
protected:
  Leftovers Look() {
    emu::standins::PciIoDevice *D = PciRecord(*Nic);
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    // Success means at least one handle carries NII; the core allocated the handle array, so it is
    // freed.
    bool Children =
        gBS->LocateHandleBuffer(ByProtocol, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, nullptr,
                                &Count, &Handles) == EFI_SUCCESS;
    if (Children)
      gBS->FreePool(Handles);
    return {Opens(ControllerHandle(), gEfiPciIoProtocolGuid),
            Opens(ControllerHandle(), gEfiDevicePathProtocolGuid),
            D->Buffers.size(),
            D->Mappings.size(),
            NicInterfaceCount,
            PxeStruct->IFcnt,
            PxeByteSum(PxeStruct),
            Nic->Get(0x04, 2),
            Children};
  }
};

// A listener that takes the child's link-info slot as soon as the child
// appears.
UINT8 gLinkInfoSquatter;
VOID *gNiiRegistration = nullptr;
EFI_HANDLE gSquatted = nullptr;
// Called when NII is installed somewhere. Each newly registered handle receives a link-information
// interface, so the driver's own later install of link information on that child collides.
// LocateHandle overwrites Size, so it is reset before each call; the loop ends when no new handle
// is left.
void EFIAPI SquatLinkInfo(EFI_EVENT, VOID *) {
  EFI_HANDLE Handle = nullptr;
  UINTN Size = sizeof Handle;
  while (gBS->LocateHandle(ByRegisterNotify, nullptr, gNiiRegistration, &Size, &Handle) ==
         EFI_SUCCESS) {
    gSquatted = Handle;
    gBS->InstallMultipleProtocolInterfaces(&gSquatted, &gNicLinkInfoProtocolGuid,
                                           &gLinkInfoSquatter, nullptr);
    Size = sizeof Handle;
  }
}

TEST_F(NicStartFailureTest, EveryFailureIsUndoneWhole) {
  Load();
  EFI_HANDLE Controller = ControllerHandle();
  // Once through Start and Stop: the core keeps a record of each protocol
  // it has met, which the measures below are not to count.
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  emu::standins::PciIoDevice *D = PciRecord(*Nic);
  // One dummy per interface number; their addresses serve as device pointers that fill every slot.
  std::vector<VOID *> Dummies(NIC_INTERFACE_LIMIT);
  EFI_HANDLE PathHolder = nullptr;
  std::vector<uint8_t> ChildPath;
  EFI_EVENT Listener = nullptr;
  static UINT8 Pointer;

  struct Case {
    const char *Name;
    EFI_STATUS Status;
    std::function<void()> Arrange;
    std::function<void()> Clear;
  };
  // Each case forces one step of Start to fail and names the status Start must return. Clear
  // undoes the arrangement so the next case starts clean.
  const Case Cases[] = {
      {"attributes refused", EFI_DEVICE_ERROR, [&] { D->AttributeFailures = 1; }, [] {}},
      {"no buffer", EFI_OUT_OF_RESOURCES, [&] { D->AllocateFailures = 1; }, [] {}},
      {"short mapping", EFI_BAD_BUFFER_SIZE, [&] { D->MapLimit = 0x800; },
       [&] { D->MapLimit = 0; }},
      {"mapping refused", EFI_OUT_OF_RESOURCES, [&] { D->MapFailures = 1; }, [] {}},
      {"firmware never starts", EFI_DEVICE_ERROR, [&] { Nic->Knobs().StuckAtDead = true; }, [] {}},
      {"the controller's NII pointer is taken", EFI_INVALID_PARAMETER,
       [&] {
         EFI_HANDLE H = Controller;
         ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&H, &gNiiPointerProtocolGuid, &Pointer,
                                                          nullptr),
                   EFI_SUCCESS);
       },
       [&] {
         ASSERT_EQ(gBS->UninstallMultipleProtocolInterfaces(Controller, &gNiiPointerProtocolGuid,
                                                            &Pointer, nullptr),
                   EFI_SUCCESS);
       }},
      {"the child's path is taken", EFI_ALREADY_STARTED,
       [&] {
         // The exact path Start would give the child, installed first on another handle; the
         // install of a duplicate path is refused with EFI_ALREADY_STARTED.
         ChildPath = ExpectedChildPath(Controller, Config.FirmwareMac.data());
         ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&PathHolder, &gEfiDevicePathProtocolGuid,
                                                          ChildPath.data(), nullptr),
                   EFI_SUCCESS);
       },
       [&] {
         ASSERT_EQ(gBS->UninstallMultipleProtocolInterfaces(PathHolder, &gEfiDevicePathProtocolGuid,
                                                            ChildPath.data(), nullptr),
                   EFI_SUCCESS);
       }},
      {"link information refused", EFI_INVALID_PARAMETER,
       [&] {
         // The listener runs as soon as Start installs NII on its child and takes the
         // link-information slot before the driver can fill it.
         ASSERT_EQ(
             gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SquatLinkInfo, nullptr, &Listener),
             EFI_SUCCESS);
         ASSERT_EQ(gBS->RegisterProtocolNotify(&gEfiNetworkInterfaceIdentifierProtocolGuid_31,
                                               Listener, &gNiiRegistration),
                   EFI_SUCCESS);
       },
       [&] {
         // Closing the event stops further squatting before the squatter's interface is removed
         // from the child handle it took.
         gBS->CloseEvent(Listener);
         ASSERT_EQ(gBS->UninstallMultipleProtocolInterfaces(gSquatted, &gNicLinkInfoProtocolGuid,
                                                            &gLinkInfoSquatter, nullptr),
                   EFI_SUCCESS);
       }},
      {"every interface number in use", EFI_OUT_OF_RESOURCES,
       [&] {
         for (VOID *&Dummy : Dummies) {
           UINT16 IfNum;
           // Each add must succeed, or the case would not fill every number.
           ASSERT_TRUE(PxeAddInterface((NicDevice *)&Dummy, &IfNum));
         }
       },
       [&] {
         // Every number is removed again, including those the dummies used.
         for (UINT16 I = 0; I < NIC_INTERFACE_LIMIT; ++I)
           PxeRemoveInterface(PxeStruct, I);
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case starts from a freshly powered controller.
    Nic->PowerCycle(Config);
    Leftovers Before = Look();
    UINTN PoolBefore = BootPoolUsed();
    C.Arrange();
    // An ASSERT inside Arrange only leaves the lambda, so a fatal failure there is checked here.
    if (::testing::Test::HasFatalFailure())
      return;
    // The state with the arrangement in place; a failed Start must leave exactly this behind.
    Leftovers Arranged = Look();
    // Through the binding: ConnectController reports no driver's failure.
    EXPECT_EQ(gNicDriverBinding.Start(&gNicDriverBinding, Controller, nullptr), C.Status);
    EXPECT_EQ(Look(), Arranged);
    C.Clear();
    // Once the arrangement is cleared, the snapshot and the pool bytes must match the state before
    // it, so Start leaked neither records nor memory.
    EXPECT_EQ(Look(), Before);
    EXPECT_EQ(BootPoolUsed(), PoolBefore);
  }
  // After all of that, a Start that works.
  Nic->PowerCycle(Config);
  EXPECT_EQ(Connect(), EFI_SUCCESS);
  // The earlier failures leave nothing in the way: the interface count is back to one.
  EXPECT_EQ(NicInterfaceCount, 1);
}

// ---- Interface numbers, Stop, Unload ----------------------------------------------------

TEST_F(NicTwoControllerTest, ANewInterfaceTakesTheLowestFreeNumber) {
  // A leaves slot 0 empty while B keeps slot 1; the next interface must fill 0 instead of taking
  // 2.
  Load();
  ASSERT_EQ(Connect(0), EFI_SUCCESS); // A: 0
  ASSERT_EQ(Connect(1), EFI_SUCCESS); // B: 1
  ASSERT_EQ(Disconnect(0), EFI_SUCCESS);
  EXPECT_EQ(NicInterfaceCount, 1);
  // B still holds number 1, so IFcnt, the highest number in use, stays 1 while the count drops to
  // 1.
  EXPECT_EQ(PxeStruct->IFcnt, 1);
  EXPECT_EQ(PxeByteSum(PxeStruct), 0);
  EXPECT_EQ(NicDeviceList[0], nullptr);
  // B still answers under its number; A's number is no interface.
  PXE_CDB Cdb = Run(PXE_OPCODE_GET_STATE, 0, nullptr, 0, nullptr, 0, 1);
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE | PXE_STATFLAGS_GET_STATE_STOPPED);
  Cdb = Run(PXE_OPCODE_GET_STATE, 0, nullptr, 0, nullptr, 0, 0);
  // A number with no device behind it is refused as an invalid CDB.
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_INVALID_CDB);
  // C (the first controller started anew) takes number 0.
  Nic->PowerCycle(Config);
  ASSERT_EQ(Connect(0), EFI_SUCCESS);
  ASSERT_NE(DeviceOf(0), nullptr);
  EXPECT_EQ(DeviceOf(0)->Nii.IfNum, 0);
  EXPECT_EQ(NicInterfaceCount, 2);
  // Two interfaces at numbers 0 and 1: the highest number in use is still 1.
  EXPECT_EQ(PxeStruct->IFcnt, 1);
  EXPECT_EQ(PxeByteSum(PxeStruct), 0);
}

class NicUnloadTest : public NicDriverTest {};

// While another agent holds the child's NII by driver, Unload refuses with EFI_INVALID_PARAMETER
// and changes nothing. Once that open is closed, Unload removes the protocols, the descriptor, the
// exit event, the interface, the controller's opens and all DMA buffers and mappings.
TEST_F(NicUnloadTest, UnloadWaitsForTheLastInterfaceThenRemovesEverything) {
  Load();
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  NicDevice *Device = DeviceOf();
  ASSERT_NE(Device, nullptr);
  EFI_HANDLE Child = Device->ChildHandle;
  // A network stack that holds the interface and cannot be stopped.
  EFI_HANDLE Stack = NewAgent();
  VOID *Nii = nullptr;
  // The agent opens NII by driver on the child itself, as a network stack bound to the interface
  // would.
  ASSERT_EQ(gBS->OpenProtocol(Child, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Nii, Stack,
                              Child, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  ASSERT_NE(LoadedImage.Unload, nullptr);
  EXPECT_EQ(LoadedImage.Unload(ImageHandle), EFI_INVALID_PARAMETER);
  // The driver and the interface are whole, and the interface still works.
  EXPECT_TRUE(Has(ImageHandle, gEfiDriverBindingProtocolGuid));
  EXPECT_NE(PxeStruct, nullptr);
  EXPECT_EQ(NicInterfaceCount, 1);
  EXPECT_TRUE(Has(Child, gNicLinkInfoProtocolGuid));
  EXPECT_EQ(Run(PXE_OPCODE_GET_STATE).StatCode, PXE_STATCODE_SUCCESS);
  // The interface still runs a full bring-up after the refused Unload.
  BringUp();

  ASSERT_EQ(gBS->CloseProtocol(Child, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, Stack, Child),
            EFI_SUCCESS);
  EXPECT_EQ(LoadedImage.Unload(ImageHandle), EFI_SUCCESS);
  for (const EFI_GUID *G : {&gEfiDriverBindingProtocolGuid, &gEfiComponentNameProtocolGuid,
                            &gEfiComponentName2ProtocolGuid, &gEfiDebugMaskProtocolGuid})
    EXPECT_FALSE(Has(ImageHandle, *G));
  EXPECT_EQ(PxeStruct, nullptr);
  EXPECT_EQ(ExitBootServicesEvent, nullptr);
  EXPECT_EQ(NicInterfaceCount, 0);
  EXPECT_EQ(Opens(ControllerHandle(), gEfiPciIoProtocolGuid), 0u);
  EXPECT_FALSE(Has(ControllerHandle(), gNiiPointerProtocolGuid));
  emu::standins::PciIoDevice *D = PciRecord(*Nic);
  EXPECT_TRUE(D->Buffers.empty());
  EXPECT_TRUE(D->Mappings.empty());
}

// ---- The controller stops writing memory -------------------------------------------

class NicQuiesceTest : public NicDriverTest {
protected:
  // A frame for the station, through the link; TRUE when the controller
  // took it into a buffer. Only the machine is used: it also serves after
  // the boot services are gone.
  bool FrameTaken() {
    // A 60-byte frame, 46 data bytes after the header, goes to the station's MAC. Time advances 1
    // ms, and the safe point lets the controller act on it. Delivered on the newest link frame
    // tells whether it reached a receive buffer.
    Nic->Link().Inject(emu::EthernetFrame(Config.FirmwareMac, {2, 0, 0, 0, 0, 1}, 0x0800,
                                          std::vector<uint8_t>(46, 0x5A)));
    emu::Machine &M = emu::Machine::Current();
    M.Time().AdvanceTo(M.Time().NowPs() + kMs);
    M.SafePoint();
    return Nic->Link().Frames().back().Delivered;
  }
};

TEST_F(NicQuiesceTest, AfterExitBootServicesNoFrameReachesMemory) {
  Load();
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  BringUp();
  ASSERT_TRUE(FrameTaken());
  // SHUTDOWN leaves the engines running: they must stop all the same.
  EXPECT_EQ(Run(PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_SUCCESS);
  // ExitBootServices must flush PCI once more than before, so the device sees the engines stopped
  // before the OS takes over.
  uint64_t Flushes = PciRecord(*Nic)->Flushes;
  // The map key from a fresh read of the memory map, as ExitBootServices requires.
  ASSERT_EQ(gBS->ExitBootServices(ImageHandle, coretest::ReadMemoryMap().MapKey), EFI_SUCCESS);
  // Both rings are disabled and bus mastering is off, so the controller can no longer write
  // memory.
  EXPECT_EQ(Nic->Peek(NIC_REG_RX_RING_CONTROL) & NIC_RING_ENABLE, 0u);
  EXPECT_EQ(Nic->Peek(NIC_REG_TX_RING_CONTROL) & NIC_RING_ENABLE, 0u);
  EXPECT_EQ(Nic->Get(0x04, 2) & 0x4, 0u); // no bus mastering
  EXPECT_EQ(PciRecord(*Nic)->Flushes, Flushes + 1);
  EXPECT_FALSE(FrameTaken());
}

// A frame for a controller's interface; TRUE when the controller took it
// into a buffer.
bool FrameTaken(emu::NetController &C) {
  C.Link().Inject(emu::EthernetFrame(C.Config().FirmwareMac, {2, 0, 0, 0, 0, 1}, 0x0800,
                                     std::vector<uint8_t>(46, 0x5A)));
  emu::standins::WaitVirtualTime(kMs);
  return C.Link().Frames().back().Delivered;
}

// The notify must reach the interface in slot 1 and must allocate nothing, since pool use and the
// memory-map key are compared across it.
TEST_F(NicTwoControllerTest, TheExitCallbackReachesEveryInterfaceAndAllocatesNothing) {
  Load();
  ASSERT_EQ(Connect(0), EFI_SUCCESS);
  ASSERT_EQ(Connect(1), EFI_SUCCESS);
  ASSERT_EQ(Disconnect(0), EFI_SUCCESS);
  // One interface left, in slot 1: a walk of the first NicInterfaceCount
  // slots would never reach it.
  ASSERT_EQ(NicInterfaceCount, 1);
  BringUp(1);
  ASSERT_TRUE(FrameTaken(*Nic2));
  UINTN Pool = BootPoolUsed();
  UINTN Key = coretest::ReadMemoryMap().MapKey;
  // Called directly, with no event or context, as the core would call it during ExitBootServices.
  NicExitBootServicesNotify(nullptr, nullptr);
  EXPECT_EQ(BootPoolUsed(), Pool);
  EXPECT_EQ(coretest::ReadMemoryMap().MapKey, Key);
  // The interface is marked inactive, and a further frame is no longer taken into memory.
  EXPECT_EQ(DeviceOf(1)->Adapter.Active, 0);
  EXPECT_FALSE(FrameTaken(*Nic2));
}

TEST_F(NicQuiesceTest, AfterStopNoFrameReachesMemory) {
  Load();
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  BringUp();
  // A frame queued and never collected: its mapping goes back at Stop.
  Nic->Knobs().TxPaused = true;
  std::vector<uint8_t> Frame(60, 0x11);
  // 46 data bytes after a 14-byte header, from a 60-byte buffer.
  PXE_CPB_TRANSMIT Tx = {(UINT64)(UINTN)Frame.data(), 46, 14, 0};
  EXPECT_EQ(Run(PXE_OPCODE_TRANSMIT, 0, &Tx, sizeof Tx).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  EXPECT_TRUE(PciRecord(*Nic)->Mappings.empty());
  EXPECT_TRUE(PciRecord(*Nic)->Buffers.empty());
  EXPECT_FALSE(FrameTaken());
  Nic->ResumeTransmit(); // nothing to send: the engine is off
  // Nothing reaches the wire, because Stop dropped the queued frame along with its mapping.
  EXPECT_TRUE(Nic->Link().Sent().empty());
}

} // namespace
} // namespace nictest
