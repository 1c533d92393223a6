// The component-name members and the link-info member.
#include <string>

#include "drivers/net/NicDriver.h"
#include "drivers/net/tests/NicTestSupport.h"
#include "emu/standins/PciBus.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace nictest {
namespace {

// Turns a possibly null CHAR16 string into a u16string, with "(null)" as the marker for a null
// pointer, so a missing name and a real name can be compared with a single EXPECT_EQ.
std::u16string Text(const CHAR16 *S) {
  return S == nullptr ? u"(null)" : std::u16string(S);
}

// Adds nothing to NicTest; the driver-name tests need only its common setup.
class NicNamesTest : public NicTest {};

TEST_F(NicNamesTest, DriverNameUnderEachProtocolAndLanguage) {
  struct Case {
    const CHAR8 *Language;
    EFI_STATUS First;  // EFI_COMPONENT_NAME_PROTOCOL: any language
    EFI_STATUS Second; // EFI_COMPONENT_NAME2_PROTOCOL: "en-" languages only
  };
  // Each language is asked under both protocols. The first protocol names the driver for every
  // entry, including a null language. The second answers only "en-US" and "en-GB": it refuses
  // "eng", "fra" and bare "en" as unsupported, and rejects a null language as an invalid
  // parameter.
  const Case Cases[] = {
      {"eng", EFI_SUCCESS, EFI_UNSUPPORTED}, {"fra", EFI_SUCCESS, EFI_UNSUPPORTED},
      {"en-US", EFI_SUCCESS, EFI_SUCCESS},   {"en-GB", EFI_SUCCESS, EFI_SUCCESS},
      {"en", EFI_SUCCESS, EFI_UNSUPPORTED},  {nullptr, EFI_SUCCESS, EFI_INVALID_PARAMETER},
  };
  // The same name is expected from both protocols whenever the call succeeds.
  const std::u16string Expected = u"hALVEX Pelorin Driver 1.6.14.4 EFIx64";
  for (const Case &C : Cases) {
    // SCOPED_TRACE cannot take a null char pointer, so the null language case is labelled "NULL".
    SCOPED_TRACE(C.Language == nullptr ? "NULL" : C.Language);
    // Name starts null before each call, so the check below also proves that a failing call writes
    // no name.
    CHAR16 *Name = nullptr;
    EXPECT_EQ(gNicComponentName.GetDriverName(&gNicComponentName, C.Language, &Name), C.First);
    EXPECT_EQ(Text(Name), C.First == EFI_SUCCESS ? Expected : u"(null)");
    Name = nullptr;
    EXPECT_EQ(gNicComponentName2.GetDriverName(&gNicComponentName2, C.Language, &Name), C.Second);
    EXPECT_EQ(Text(Name), C.Second == EFI_SUCCESS ? Expected : u"(null)");
  }
  // A null output pointer is refused even with the one language each protocol lists.
  EXPECT_EQ(gNicComponentName.GetDriverName(&gNicComponentName, "eng", nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gNicComponentName2.GetDriverName(&gNicComponentName2, "en-US", nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(std::string(gNicComponentName.SupportedLanguages), "eng");
  EXPECT_EQ(std::string(gNicComponentName2.SupportedLanguages), "en-US");
}

// ---- Controller names ------------------------------------------------------------

// The controller as Start leaves it, made by hand: the device path and PCI
// I/O opened by the driver, a child with the record's NII that holds PCI
// I/O as a child.
class NicControllerNameTest : public NicTest {
protected:
  // Installs the driver binding on a fresh handle and points both of the binding's handle fields
  // at it, so opens made under DriverHandle count as this driver's. Then it allocates a zeroed
  // device record with the driver's signature and a controller name.
  void SetUp() override {
    NicTest::SetUp();
    ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&DriverHandle, &gEfiDriverBindingProtocolGuid,
                                                     &gNicDriverBinding, nullptr),
              EFI_SUCCESS);
    // DriverHandle is only known once the install has created it (it starts null), so the
    // binding's handle fields are filled in afterwards.
    gNicDriverBinding.ImageHandle = DriverHandle;
    gNicDriverBinding.DriverBindingHandle = DriverHandle;
    // The controller is the emulated PCI bus handle that carries the fixture's PciIo.
    Controller = emu::standins::FindPciIo(PciIo)->Handle;
    ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, sizeof(NicDevice), (VOID **)&Device),
              EFI_SUCCESS);
    *Device = {};
    Device->Signature = NIC_DEVICE_SIGNATURE;
    ASSERT_EQ(NicSetControllerName(Device, u"Halvex 5Gbit Network Adapter"), EFI_SUCCESS);
  }

  // Opens device path and PCI I/O BY_DRIVER with DriverHandle as agent, as Start would. Without
  // these opens the controller counts as unmanaged, as the first test shows.
  void Manage() {
    VOID *Interface;
    ASSERT_EQ(gBS->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &Interface, DriverHandle,
                                Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
    ASSERT_EQ(gBS->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &Interface, DriverHandle,
                                Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
  }

  // A handle carrying Nii; with AsChild, holding the controller's PCI I/O
  // as this driver's child.
  EFI_HANDLE MakeChild(EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii, bool AsChild) {
    // A null handle makes the install create a new one.
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(
                  &Child, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, Nii, nullptr),
              EFI_SUCCESS);
    if (AsChild) {
      VOID *Interface;
      // The BY_CHILD_CONTROLLER open records Child as a child of the driver's PCI I/O open; this
      // is the link that separates "Ours" from "Stranger" below. EXPECT is used rather than ASSERT
      // because gtest's ASSERT needs a void function.
      EXPECT_EQ(gBS->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &Interface, DriverHandle,
                                  Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
                EFI_SUCCESS);
    }
    return Child;
  }

  // How many opens of the controller's device path this driver has left.
  // (The core's own look-ups are recorded too: each device path installed
  // after the controller's is checked against it.)
  UINTN DevicePathOpens() {
    // OpenProtocolInformation allocates the entry array, so it is freed here after the driver's
    // entries are counted.
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    EXPECT_EQ(
        gBS->OpenProtocolInformation(Controller, &gEfiDevicePathProtocolGuid, &Entries, &Count),
        EFI_SUCCESS);
    UINTN Ours = 0;
    for (UINTN I = 0; I < Count; ++I)
      Ours += Entries[I].AgentHandle == DriverHandle ? 1 : 0;
    gBS->FreePool(Entries);
    return Ours;
  }

  EFI_HANDLE DriverHandle = nullptr;
  EFI_HANDLE Controller = nullptr;
  NicDevice *Device = nullptr;
};

// No Manage call, so the driver holds no open on the controller. Both protocols refuse, with or
// without a child, leave Name null, and leave no device-path open behind.
TEST_F(NicControllerNameTest, AnUnmanagedControllerHasNoNameAndIsNotLeftOpen) {
  EFI_HANDLE Child = MakeChild(&Device->Nii, false);
  CHAR16 *Name = nullptr;
  EXPECT_EQ(
      gNicComponentName.GetControllerName(&gNicComponentName, Controller, Child, "eng", &Name),
      EFI_UNSUPPORTED);
  EXPECT_EQ(gNicComponentName2.GetControllerName(&gNicComponentName2, Controller, nullptr, "en-US",
                                                 &Name),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Name, nullptr);
  EXPECT_EQ(DevicePathOpens(), 0u);
}

// Builds three children. Ours is a real child holding the record's NII. Unsigned is a child whose
// zeroed record lacks the signature. Stranger carries the NII of a signed copy but was never
// opened as a child.
TEST_F(NicControllerNameTest, OnlyOurChildWithOurRecordIsNamed) {
  Manage();
  EFI_HANDLE Ours = MakeChild(&Device->Nii, true);
  // A child of ours whose NII is not in a record of ours, and a handle
  // with our NII that is not our child: neither is read as a record.
  NicDevice *Foreign = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, sizeof(NicDevice), (VOID **)&Foreign),
            EFI_SUCCESS);
  *Foreign = {};
  EFI_HANDLE Unsigned = MakeChild(&Foreign->Nii, true);
  // The copy has the same signature and name pointer as Device but sits at another address, so
  // only the child relationship tells it apart.
  NicDevice Copy = *Device;
  EFI_HANDLE Stranger = MakeChild(&Copy.Nii, false);

  struct Case {
    const char *Name;
    EFI_HANDLE Child;
    EFI_STATUS Status;
  };
  // Neither a null child nor the controller handle itself gets a name: only a child handle is
  // named.
  const Case Cases[] = {
      {"our child", Ours, EFI_SUCCESS},
      {"no child", nullptr, EFI_UNSUPPORTED},
      {"a record without our signature", Unsigned, EFI_UNSUPPORTED},
      {"not our child", Stranger, EFI_UNSUPPORTED},
      {"the controller itself", Controller, EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The language is not what decides here. "fra" and a null language get the same status as
    // "eng" under both protocols, unlike GetDriverName above.
    for (const CHAR8 *Language : {"eng", "fra", (const CHAR8 *)nullptr}) {
      CHAR16 *Name = nullptr;
      EXPECT_EQ(gNicComponentName.GetControllerName(&gNicComponentName, Controller, C.Child,
                                                    Language, &Name),
                C.Status);
      CHAR16 *Name2 = nullptr;
      EXPECT_EQ(gNicComponentName2.GetControllerName(&gNicComponentName2, Controller, C.Child,
                                                     Language, &Name2),
                C.Status);
      if (C.Status == EFI_SUCCESS) {
        EXPECT_EQ(Text(Name), u"Halvex 5Gbit Network Adapter");
        EXPECT_EQ(Text(Name2), u"Halvex 5Gbit Network Adapter");
      }
    }
  }
  // A null output pointer is rejected even for the child that would be named.
  EXPECT_EQ(
      gNicComponentName.GetControllerName(&gNicComponentName, Controller, Ours, "eng", nullptr),
      EFI_INVALID_PARAMETER);
  // Still only the driver's own open of the device path.
  EXPECT_EQ(DevicePathOpens(), 1u);

  // Without a name the record has none to give.
  NicFreeControllerName(Device);
  // After the name is freed, the same child and language that succeeded above give
  // EFI_UNSUPPORTED.
  CHAR16 *Name = nullptr;
  EXPECT_EQ(gNicComponentName.GetControllerName(&gNicComponentName, Controller, Ours, "eng", &Name),
            EFI_UNSUPPORTED);
}

// ---- Link information ---------------------------------------------------------------

class NicLinkInfoTest : public NicTest {
protected:
  // The record takes a copy of the fixture's Adapter. Its HwContext points at the fixture's Hw,
  // and Hw.Adapter points back at the record's copy, not at the fixture's adapter. GetLinkInfo is
  // installed so the calls go through the protocol member.
  void SetUp() override {
    NicTest::SetUp();
    RunningController();
    Device.Signature = NIC_DEVICE_SIGNATURE;
    Device.Adapter = Adapter;
    Device.Adapter.HwContext = &Hw;
    Hw.Adapter = &Device.Adapter;
    Device.LinkInfo.GetLinkInfo = NicGetLinkInfo;
  }

  // The answer is the status alone: a caller may name no block at all.
  EFI_STATUS MediaState(bool WithBlock = true) {
    // With WithBlock false, both the block pointer and the size pointer are passed as null.
    VOID *Block = &Scratch;
    UINTN Size = sizeof Scratch;
    return Device.LinkInfo.GetLinkInfo(&Device.LinkInfo, &gEfiAdapterInfoMediaStateGuid,
                                       WithBlock ? &Block : nullptr, WithBlock ? &Size : nullptr);
  }

  NicDevice Device = {};
  UINT64 Scratch = 0;
};

// The link state persists across steps, so their order matters. While the link is down the answer
// is EFI_NO_MEDIA. The first query after it comes up gives EFI_NOT_READY, and later queries give
// EFI_SUCCESS. Setting LinkUpSeen and LinkChanged forces one more EFI_NOT_READY while the link
// stays up. Steps without a block follow the same pattern.
TEST_F(NicLinkInfoTest, MediaStateReportsAChangeOnceAfterTheLinkComesUp) {
  struct Step {
    const char *Name;
    bool Link;
    bool UndiSawLink; // GET_STATUS or INITIALIZE saw the link come up just before
    EFI_STATUS Status;
    // Defaults to true, so only the last three steps go without a block.
    bool WithBlock = true;
  };
  const Step Steps[] = {
      {"no link", false, false, EFI_NO_MEDIA},
      {"link comes up", true, false, EFI_NOT_READY},
      {"link stays", true, false, EFI_SUCCESS},
      {"still", true, false, EFI_SUCCESS},
      {"link drops", false, false, EFI_NO_MEDIA},
      {"back", true, false, EFI_NOT_READY},
      {"stays", true, false, EFI_SUCCESS},
      {"the UNDI layer saw a change", true, true, EFI_NOT_READY},
      {"and then", true, false, EFI_SUCCESS},
      {"no block, link", true, false, EFI_SUCCESS, false},
      {"no block, link drops", false, false, EFI_NO_MEDIA, false},
      {"no block, back", true, false, EFI_NOT_READY, false},
  };
  for (const Step &S : Steps) {
    SCOPED_TRACE(S.Name);
    // Sets the emulated link before each query.
    Nic->SetLink(S.Link);
    if (S.UndiSawLink) {
      Device.Adapter.LinkUpSeen = 1;
      Device.Adapter.LinkChanged = 1;
    }
    EXPECT_EQ(MediaState(S.WithBlock), S.Status);
  }
}

TEST_F(NicLinkInfoTest, LinkSpeedBlockAndItsArguments) {
  struct Case {
    const char *Name;
    UINT16 LinkSpeed;
    UINTN Size;
    EFI_STATUS Status;
    UINT64 Code;
  };
  // Speeds 10, 100 and 1000 map to codes 1, 2 and 3; 5000 and 0 give code 0. A size of 24 or more
  // is accepted. 23 gives EFI_BUFFER_TOO_SMALL, and nothing is written in that case.
  const Case Cases[] = {
      {"10 Mb/s", 10, 24, EFI_SUCCESS, 1},     {"100 Mb/s", 100, 24, EFI_SUCCESS, 2},
      {"1000 Mb/s", 1000, 24, EFI_SUCCESS, 3}, {"5000 Mb/s has no code", 5000, 24, EFI_SUCCESS, 0},
      {"unknown", 0, 64, EFI_SUCCESS, 0},      {"23 bytes", 1000, 23, EFI_BUFFER_TOO_SMALL, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Device.Adapter.LinkSpeed = C.LinkSpeed;
    UINT64 Buffer[8];
    // The fill pattern shows which words the call left untouched.
    std::fill(std::begin(Buffer), std::end(Buffer), 0xEEEEEEEEEEEEEEEEULL);
    VOID *Block = Buffer;
    UINTN Size = C.Size;
    EXPECT_EQ(NicGetLinkInfo(&Device.LinkInfo, &gNicLinkSpeedInfoTypeGuid, &Block, &Size),
              C.Status);
    EXPECT_EQ(Size, C.Size); // never changed
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Buffer[0], 0u);
      EXPECT_EQ(Buffer[1], C.Code);
      // The block is three UINT64s: 0, the speed code, and 0x8000. Buffer[3] still holds the
      // pattern even when Size is 64, so exactly 24 bytes are written.
      EXPECT_EQ(Buffer[2], 0x8000u);
      EXPECT_EQ(Buffer[3], 0xEEEEEEEEEEEEEEEEULL);
    } else {
      EXPECT_EQ(Buffer[0], 0xEEEEEEEEEEEEEEEEULL);
    }
  }

  // A null This, type GUID, block pointer, block or size each gives EFI_INVALID_PARAMETER for the
  // link-speed type.
  UINT64 Buffer[3] = {};
  VOID *Block = Buffer;
  VOID *NullBlock = nullptr;
  UINTN Size = sizeof Buffer;
  NIC_LINK_INFO_PROTOCOL *This = &Device.LinkInfo;
  EXPECT_EQ(NicGetLinkInfo(nullptr, &gNicLinkSpeedInfoTypeGuid, &Block, &Size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(NicGetLinkInfo(This, nullptr, &Block, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NicGetLinkInfo(This, &gNicLinkSpeedInfoTypeGuid, nullptr, &Size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(NicGetLinkInfo(This, &gNicLinkSpeedInfoTypeGuid, &NullBlock, &Size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(NicGetLinkInfo(This, &gNicLinkSpeedInfoTypeGuid, &Block, nullptr),
            EFI_INVALID_PARAMETER);
  // Another information type: answered, and nothing is written.
  Buffer[0] = 7;
  // The PCI I/O GUID serves as a type the call does not handle. It succeeds and writes nothing,
  // and even null block and size pointers are accepted for it.
  EXPECT_EQ(NicGetLinkInfo(This, &gEfiPciIoProtocolGuid, &Block, &Size), EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], 7u);
  EXPECT_EQ(NicGetLinkInfo(This, &gEfiPciIoProtocolGuid, nullptr, nullptr), EFI_SUCCESS);
}

} // namespace
} // namespace nictest
