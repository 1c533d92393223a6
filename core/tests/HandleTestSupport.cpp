// The handle-database tests' fixture, readers and small native drivers.
#include "core/tests/HandleTestSupport.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "core/DxeMain.h"
#include "core/Memory.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Memory.h"
#include "uefi/Guids.h"

namespace handletest {

// Cleared by HandleTest::SetUp and appended to only by DriverSupported, DriverStart and
// DriverStop, so a test compares just the driver calls made since its own start-up.
Log gDriverLog;

// The GUIDs below differ from one another only in Data2 and the last byte of Data4, so each names
// a distinct protocol.
const EFI_GUID kBusGuid = {
    0x5a1b2c3d, 0x0001, 0x4e5f, {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0x01}};
const EFI_GUID kChildGuid = {
    0x5a1b2c3d, 0x0002, 0x4e5f, {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0x02}};
const EFI_GUID kGuidA = {
    0x5a1b2c3d, 0x000a, 0x4e5f, {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0x0a}};
const EFI_GUID kGuidB = {
    0x5a1b2c3d, 0x000b, 0x4e5f, {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0x0b}};
const EFI_GUID kGuidC = {
    0x5a1b2c3d, 0x000c, 0x4e5f, {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0x0c}};
const EFI_GUID kCoreImageGuid = {
    0x5a1b2c3d, 0x00ff, 0x4e5f, {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xff}};

// Copies kBusGuid and sets Data2 to 0x100 + N; for example, N = 3 gives Data2 0x103. An N up to
// 0xFEFF keeps Data2 above 0xFF, apart from every fixed GUID here. A larger N wraps the 16-bit
// field, and N = 0xFF01 gives back kBusGuid itself.
EFI_GUID CaseGuid(uint16_t N) {
  EFI_GUID Guid = kBusGuid;
  Guid.Data2 = (uint16_t)(0x100 + N);
  return Guid;
}

void HandleTest::SetUp() {
  // Memory is all the database needs. Later start-up steps install the
  // core's own handles (the core image), which would stand among the
  // handles and opens these tests count.
  StartCore(STARTUP_STEP_MEMORY);
  // The log is a global that outlives each test, so it is emptied here after start-up.
  gDriverLog.clear();
}

void HandleTest::TearDown() {
  // No service may leave the TPL raised or the database locked.
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  EXPECT_EQ(gProtocolDatabaseLock.State, CORE_LOCK_RELEASED);
}

// A null handle asks InstallProtocolInterface for a new handle. A failed install marks the test
// failed, but the test goes on with whatever handle the call returned.
EFI_HANDLE HandleTest::NewHandle(const EFI_GUID &Guid, void *Interface) {
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
  return Handle;
}

// Installs a handle carrying kCoreImageGuid with a null interface only while gDxeCoreImageHandle
// is null. Every later call returns that same handle.
EFI_HANDLE EnsureCoreImageHandle() {
  if (gDxeCoreImageHandle == nullptr) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(InstallProtocolInterface(&Handle, &kCoreImageGuid, EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
    gDxeCoreImageHandle = Handle;
  }
  return gDxeCoreImageHandle;
}

// std::dec after the attributes puts the stream back to decimal, so Count and any later output
// print in decimal.
std::ostream &operator<<(std::ostream &Out, const OpenInfo &Info) {
  return Out << "{agent " << Info.Agent << ", controller " << Info.Controller << ", attr 0x"
             << std::hex << Info.Attributes << std::dec << ", count " << Info.Count << "}";
}

// On success each entry is copied into an OpenInfo and the core's buffer is released with
// FreePool, so callers never hold pool memory.
std::vector<OpenInfo> Opens(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  std::vector<OpenInfo> Result;
  if (OpenProtocolInformation(Handle, &Guid, &Entries, &Count) != EFI_SUCCESS)
    return Result;
  for (UINTN I = 0; I < Count; ++I)
    Result.push_back({Entries[I].AgentHandle, Entries[I].ControllerHandle, Entries[I].Attributes,
                      Entries[I].OpenCount});
  FreePool(Entries);
  return Result;
}

// Copies the handle buffer into a vector and frees the core's buffer with FreePool, so the result
// can be kept after later database changes.
std::vector<EFI_HANDLE> Handles(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, void *Key) {
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  std::vector<EFI_HANDLE> Result;
  if (LocateHandleBuffer(Type, Guid, Key, &Count, &Buffer) != EFI_SUCCESS)
    return Result;
  Result.assign(Buffer, Buffer + Count);
  FreePool(Buffer);
  return Result;
}

// Casts the opaque handle to the core's HandleRecord with no check, so Handle must be one the core
// created.
UINT64 KeyOf(EFI_HANDLE Handle) {
  return ((HandleRecord *)Handle)->Key;
}

// ---- Device paths -----------------------------------------------------------------

DevicePathBuilder &DevicePathBuilder::Node(uint8_t Type, uint8_t SubType, uint16_t Length) {
  // Writes Type, SubType and the 16-bit length low byte first, then fills up to Length with bytes
  // 0x40 + offset. For example, Length 6 adds 0x44 and 0x45.
  Bytes_.push_back(Type);
  Bytes_.push_back(SubType);
  Bytes_.push_back((uint8_t)Length);
  Bytes_.push_back((uint8_t)(Length >> 8));
  for (uint16_t I = 4; I < Length; ++I)
    Bytes_.push_back((uint8_t)(0x40 + I));
  return *this;
}

// The two filler bytes of a 6-byte node are overwritten with Function, then Device, in that order.
DevicePathBuilder &DevicePathBuilder::Pci(uint8_t Function, uint8_t Device) {
  Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6);
  Bytes_[Bytes_.size() - 2] = Function;
  Bytes_[Bytes_.size() - 1] = Device;
  return *this;
}

// Number is copied in host byte order into the last 4 bytes of an 8-byte node.
DevicePathBuilder &DevicePathBuilder::Controller(uint32_t Number) {
  Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, 8);
  std::memcpy(&Bytes_[Bytes_.size() - 4], &Number, 4);
  return *this;
}

// An end-of-instance node between nodes makes Bytes() yield a multi-instance path.
DevicePathBuilder &DevicePathBuilder::EndInstance() {
  return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4);
}

// Works on a copy, so the builder can keep adding nodes after this call. An empty builder yields
// just the 4-byte end node.
std::vector<uint8_t> DevicePathBuilder::Bytes() const {
  std::vector<uint8_t> Path = Bytes_;
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

// ---- Test drivers ---------------------------------------------------------------------

namespace {

// Valid only because Binding is TestDriver's first member: the binding pointer the core passes
// back is the driver's own address.
TestDriver *DriverOf(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return (TestDriver *)This;
}

EFI_STATUS EFIAPI DriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *) {
  TestDriver *Driver = DriverOf(This);
  // Controllers without the managed protocol are passed over silently, so
  // the log shows only the offers that matter to a test.
  if (OpenProtocol(Controller, &Driver->Manages, nullptr, nullptr, nullptr,
                   EFI_OPEN_PROTOCOL_TEST_PROTOCOL) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  // Logged before the BY_DRIVER open, so the offer shows even when that open then fails.
  gDriverLog.push_back("Supported " + Driver->Name);
  VOID *Interface;
  EFI_STATUS Status =
      OpenProtocol(Controller, &Driver->Manages, &Interface, This->DriverBindingHandle, Controller,
                   EFI_OPEN_PROTOCOL_BY_DRIVER);
  // An open refused because the controller is already held, by this driver or another, returns
  // that error as it is.
  if (EFI_ERROR(Status))
    return Status;
  // Closed again so Supported leaves no open record. Supports decides the answer only after the
  // open succeeded.
  CloseProtocol(Controller, &Driver->Manages, This->DriverBindingHandle, Controller);
  return Driver->Supports ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Each child gets a path of its own: InstallMultipleProtocolInterfaces
// refuses a device path that a handle already carries.
std::vector<uint8_t> ChildPath(EFI_HANDLE Controller) {
  // Shared by all drivers and never reset between tests, so every child path in the process ends
  // in a different Controller number.
  static uint32_t Next = 1;
  EFI_DEVICE_PATH_PROTOCOL *Parent = nullptr;
  std::vector<uint8_t> Path;
  if (HandleProtocol(Controller, &gEfiDevicePathProtocolGuid, (VOID **)&Parent) == EFI_SUCCESS &&
      Parent != nullptr) {
    UINTN Size = GetDevicePathSize(Parent);
    // Drops the parent's 4-byte end node before appending a Controller node and a new end. A
    // controller without a path gives a 12-byte child path (8 + 4).
    Path.assign((uint8_t *)Parent, (uint8_t *)Parent + Size - END_DEVICE_PATH_LENGTH);
  }
  std::vector<uint8_t> Node = DevicePathBuilder().Controller(Next++).Bytes();
  Path.insert(Path.end(), Node.begin(), Node.end());
  return Path;
}

EFI_STATUS EFIAPI DriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL *) {
  TestDriver *Driver = DriverOf(This);
  gDriverLog.push_back("Start " + Driver->Name);
  VOID *Interface;
  EFI_STATUS Status =
      OpenProtocol(Controller, &Driver->Manages, &Interface, This->DriverBindingHandle, Controller,
                   EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status))
    return Status;
  if (EFI_ERROR(Driver->StartResult)) {
    // A driver that fails to start leaves nothing open.
    CloseProtocol(Controller, &Driver->Manages, This->DriverBindingHandle, Controller);
    return Driver->StartResult;
  }
  for (int I = 0; I < Driver->ChildCount; ++I) {
    // The path is stored in ChildPaths so its bytes stay alive while installed. The child's
    // kChildGuid interface is the TestDriver itself.
    Driver->ChildPaths.push_back(ChildPath(Controller));
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(InstallMultipleProtocolInterfaces(&Child, &kChildGuid, Driver,
                                                &gEfiDevicePathProtocolGuid,
                                                Driver->ChildPaths.back().data(), nullptr),
              EFI_SUCCESS);
    // The BY_CHILD_CONTROLLER open records the parent–child link from which the core finds the
    // children to pass to Stop.
    EXPECT_EQ(OpenProtocol(Controller, &Driver->Manages, &Interface, This->DriverBindingHandle,
                           Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
    Driver->Children.push_back(Child);
  }
  // Runs after all children exist and the controller is held.
  if (Driver->OnStart != nullptr)
    Driver->OnStart(Driver, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                             UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  TestDriver *Driver = DriverOf(This);
  // Logged before StopResult is checked, so a failing stop still leaves "Stop X n" in the log.
  gDriverLog.push_back("Stop " + Driver->Name + " " + std::to_string(NumberOfChildren));
  if (EFI_ERROR(Driver->StopResult))
    return Driver->StopResult;
  // A stop with no children releases the controller's BY_DRIVER open, unless StopKeepsOpen leaves
  // it in place.
  if (NumberOfChildren == 0) {
    if (!Driver->StopKeepsOpen)
      CloseProtocol(Controller, &Driver->Manages, This->DriverBindingHandle, Controller);
    return EFI_SUCCESS;
  }
  for (UINTN I = 0; I < NumberOfChildren; ++I) {
    EFI_HANDLE Child = ChildHandleBuffer[I];
    // Recorded before the lookup, so StoppedChildren also lists a handle this driver never made.
    // Such a handle ends the loop with EFI_DEVICE_ERROR after earlier children were already
    // removed.
    Driver->StoppedChildren.push_back(Child);
    auto It = std::find(Driver->Children.begin(), Driver->Children.end(), Child);
    if (It == Driver->Children.end())
      return EFI_DEVICE_ERROR;
    // Children and ChildPaths are kept parallel, so the index is taken before erasing and both
    // drop the same position.
    size_t Index = It - Driver->Children.begin();
    CloseProtocol(Controller, &Driver->Manages, This->DriverBindingHandle, Child);
    // Uninstalls with the same path bytes used at install, since the interface pointers must
    // match.
    EXPECT_EQ(UninstallMultipleProtocolInterfaces(Child, &kChildGuid, Driver,
                                                  &gEfiDevicePathProtocolGuid,
                                                  Driver->ChildPaths[Index].data(), nullptr),
              EFI_SUCCESS);
    Driver->Children.erase(It);
    Driver->ChildPaths.erase(Driver->ChildPaths.begin() + Index);
  }
  return EFI_SUCCESS;
}

} // namespace

// ImageHandle and DriverBindingHandle start null; Install fills them.
TestDriver::TestDriver(std::string DriverName, UINT32 Version)
    : Binding{DriverSupported, DriverStart, DriverStop, Version, nullptr, nullptr},
      Name(std::move(DriverName)) {}

// The handle exists only after installation, so the binding's handle fields are set afterwards.
// Callbacks receive &Binding, so the TestDriver must stay in place while installed.
EFI_HANDLE TestDriver::Install(EFI_HANDLE ImageHandle) {
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                     &Binding),
            EFI_SUCCESS);
  Binding.DriverBindingHandle = Handle;
  Binding.ImageHandle = ImageHandle != nullptr ? ImageHandle : Handle;
  return Handle;
}

namespace {

// The next image of List after Previous (the first for NULL).
EFI_STATUS NextImage(const std::vector<EFI_HANDLE> &List, EFI_HANDLE *Image) {
  // A null *Image starts at the first entry; otherwise the search moves to the entry after *Image.
  // The last entry, or an *Image not in List, yields EFI_NOT_FOUND. For example, List {A, B}
  // answers A, then B, then EFI_NOT_FOUND.
  auto It = *Image == nullptr ? List.begin() : std::find(List.begin(), List.end(), *Image);
  if (*Image != nullptr && It != List.end())
    ++It;
  if (It == List.end())
    return EFI_NOT_FOUND;
  *Image = *It;
  return EFI_SUCCESS;
}

// The controller argument is ignored, so one image list answers for every controller. OnGetDriver
// runs before each answer.
EFI_STATUS EFIAPI PlatformGetDriver(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL *This, EFI_HANDLE,
                                    EFI_HANDLE *DriverImageHandle) {
  TestPlatformOverride *Self = (TestPlatformOverride *)This;
  if (Self->OnGetDriver != nullptr)
    Self->OnGetDriver(Self);
  return NextImage(Self->Images, DriverImageHandle);
}

EFI_STATUS EFIAPI BusGetDriver(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *This,
                               EFI_HANDLE *DriverImageHandle) {
  return NextImage(((TestBusOverride *)This)->Images, DriverImageHandle);
}

UINT32 EFIAPI FamilyGetVersion(EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL *This) {
  // Returns the Version given at construction, whatever controller is being connected.
  return ((TestFamilyOverride *)This)->Version;
}

} // namespace

// Only GetDriver is set; the protocol's other two members stay null.
TestPlatformOverride::TestPlatformOverride() : Protocol{PlatformGetDriver, nullptr, nullptr} {}
TestBusOverride::TestBusOverride() : Protocol{BusGetDriver} {}
TestFamilyOverride::TestFamilyOverride(UINT32 FamilyVersion)
    : Protocol{FamilyGetVersion}, Version(FamilyVersion) {}

} // namespace handletest
