// The two builds meet: a PE32+ image built by the PE toolchain from
// firmware code, mapped in RAM and entered through its ImageEntryStub with
// a system table whose slots are native EFIAPI functions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emu/bridge/Bridge.h"
#include "emu/machine/Machine.h"
#include "emu/machine/Ram.h"
#include "emu/prephase/HobBuilder.h"
#include "lib/hal/Xsave.h"
#include "uefi/Protocol/DebugMask.h"
#include "tests/pe/TwoBuildsProof.h"
#include "tests/support/PeTestMapper.h"
#include "uefi/Guids.h"

namespace {

constexpr uint64_t kRamBase = 0x50000000, kRamSize = 16 << 20;
const EFI_GUID kProofGuid = TWO_BUILDS_PROOF_PROTOCOL_GUID;
const EFI_GUID kMachineTableGuid = HAL_MACHINE_TABLE_HOB_GUID;
const EFI_HANDLE kImageHandle = (EFI_HANDLE)0x9999;

struct Installed {
  EFI_HANDLE Handle;
  EFI_GUID Guid;
  void *Interface;
};

struct Recorded {
  std::vector<uint64_t> OpenArgs;
  std::vector<Installed> Installs;
  std::u16string Text;
  int PortValue = -1;
  uint64_t Cookie = 0;
  int Located = 0; // LocateProtocol calls: the module entry ran
} gRec;

TWO_BUILDS_PROOF_PROTOCOL gProof;

EFIAPI UINT64 Many(UINT64 A1, UINT64 A2, UINT64 A3, UINT64 A4, UINT64 A5, UINT64 A6, UINT64 A7,
                   UINT64 A8) {
  return A1 | A2 << 8 | A3 << 16 | A4 << 24 | A5 << 32 | A6 << 40 | A7 << 48 | A8 << 56;
}
EFIAPI void Text(const CHAR16 *T) {
  gRec.Text = T;
}
EFIAPI void Port(UINT8 V) {
  gRec.PortValue = V;
}
EFIAPI void Cookie(UINT64 V) {
  gRec.Cookie = V;
}

EFI_STATUS FindProof(const EFI_GUID *Protocol, VOID **Interface) {
  if (memcmp(Protocol, &kProofGuid, sizeof kProofGuid) != 0)
    return EFI_NOT_FOUND;
  *Interface = &gProof;
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  ++gRec.Located;
  return FindProof(Protocol, Interface);
}

EFIAPI EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                               EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  gRec.OpenArgs = {(uint64_t)Handle, (uint64_t)Agent, (uint64_t)Controller, Attributes};
  return FindProof(Protocol, Interface);
}

EFIAPI EFI_STATUS InstallMultiple(EFI_HANDLE *Handle, ...) {
  VA_LIST Args;
  VA_START(Args, Handle);
  for (;;) {
    const EFI_GUID *G = VA_ARG(Args, const EFI_GUID *);
    if (G == nullptr)
      break;
    void *I = VA_ARG(Args, void *);
    gRec.Installs.push_back({*Handle, *G, I});
  }
  VA_END(Args);
  if (*Handle == nullptr)
    *Handle = (EFI_HANDLE)0x4444;
  return EFI_SUCCESS;
}

class ProofPort : public emu::PortDevice {
public:
  uint32_t IoRead(uint16_t, uint8_t) override { return TWO_BUILDS_PROOF_PORT_VALUE; }
  void IoWrite(uint16_t, uint8_t, uint32_t) override {}
};

// The machine, RAM with the mapped image, and a system table whose HOB list
// the test shapes before calling the image's entry.
class TwoBuilds : public ::testing::Test {
protected:
  void SetUp() override {
    gRec = Recorded{};
    emu::Machine &M = emu::Machine::Create();
    M.Ports().Map(TWO_BUILDS_PROOF_PORT, TWO_BUILDS_PROOF_PORT, &Device);
    std::string Error;
    ASSERT_TRUE(emu::MapRam(kRamBase, kRamSize, &Error)) << Error;
    emu::InstallExceptionBridge();
    emu::AddFirmwareCodeRange(kRamBase, kRamBase + kRamSize);

    Bs.LocateProtocol = LocateProtocol;
    Bs.OpenProtocol = OpenProtocol;
    Bs.InstallMultipleProtocolInterfaces = InstallMultiple;
    Config.VendorGuid = gEfiHobListGuid;
    St.BootServices = &Bs;
    St.NumberOfTableEntries = 1;
    St.ConfigurationTable = &Config;
    gProof = {Many, Text, Port, Cookie};

    std::vector<uint8_t> File;
    ASSERT_TRUE(fwtest::ReadImageFile(TWO_BUILDS_PROOF_IMAGE, &File, &Error)) << Error;
    ASSERT_TRUE(fwtest::MapPeImage(File, kRamBase, &Image, &Error)) << Error;
  }

  // A HOB list as the earlier phase leaves it: the machine table's GUID
  // HOB (its data as Shape makes it), then whatever Extra adds.
  void BuildHobList(const std::function<void(emu::HobBuilder &)> &Extra = nullptr) {
    emu::HobBuilder H(kRamBase + kRamSize - (1 << 20), kRamBase + kRamSize);
    uint64_t TableAddress = (uint64_t)emu::Machine::Current().HalTable();
    H.AddGuid(kMachineTableGuid, &TableAddress, sizeof TableAddress);
    if (Extra)
      Extra(H);
    Config.VendorTable = H.Finish();
  }

  EFI_STATUS Enter() {
    auto Entry = (EFI_IMAGE_ENTRY_POINT)Image.EntryPoint;
    return Entry(kImageHandle, &St);
  }

  ProofPort Device;
  EFI_BOOT_SERVICES Bs = {};
  EFI_CONFIGURATION_TABLE Config = {};
  EFI_SYSTEM_TABLE St = {};
  fwtest::MappedImage Image;
};

TEST_F(TwoBuilds, PeImageCallsNativeServicesAndHardware) {
  BuildHobList();
  EXPECT_EQ(Enter(), EFI_SUCCESS);

  EXPECT_EQ(gRec.OpenArgs,
            (std::vector<uint64_t>{0x9999, 0x1111, 0x2222, EFI_OPEN_PROTOCOL_GET_PROTOCOL}));
  // The stub's debug-mask protocol on the image handle, then the entry's.
  ASSERT_EQ(gRec.Installs.size(), 3u);
  EXPECT_EQ(gRec.Installs[0].Handle, kImageHandle);
  EXPECT_EQ(memcmp(&gRec.Installs[0].Guid, &gEfiDebugMaskProtocolGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(gRec.Installs[1].Guid.Data1, 1u);
  EXPECT_EQ(gRec.Installs[1].Interface, (void *)0x10);
  EXPECT_EQ(gRec.Installs[2].Guid.Data1, 12u);
  EXPECT_EQ(gRec.Installs[2].Interface, (void *)0x20);
  EXPECT_EQ(gRec.Text, u"PE image says 42 and hello");
  EXPECT_EQ(gRec.PortValue, TWO_BUILDS_PROOF_PORT_VALUE);
}

TEST_F(TwoBuilds, EntryStubSeedsTheCookieEnablesXsaveAndSetsTheMaskFromTheHob) {
  // The generic-variable HOB carries the module's starting mask: a GUID
  // HOB and one UINT32, 0x1C bytes (the builder rounds to 8, so the last
  // HOB is cut to its length and the list ended behind it).
  const uint32_t HobMask = 0x40;
  uint8_t *MaskHob = nullptr;
  BuildHobList([&](emu::HobBuilder &H) {
    MaskHob = (uint8_t *)H.AddGuid(gEfiGenericVariableGuid, &HobMask, sizeof HobMask);
  });
  ((EFI_HOB_GENERIC_HEADER *)MaskHob)->HobLength = 0x1C;
  *(EFI_HOB_GENERIC_HEADER *)(MaskHob + 0x1C) = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  ASSERT_EQ(Enter(), EFI_SUCCESS);

  // RDRAND's value with bits 8-15 cleared.
  EXPECT_NE(gRec.Cookie, 0u);
  EXPECT_EQ(gRec.Cookie & 0xFF00u, 0u);
  EXPECT_NE(emu::Machine::Current().Cpu().Cr4 & CR4_OSXSAVE, 0u);
  EXPECT_EQ(emu::Machine::Current().Cpu().Xcr0 & XCR0_SSE_AVX_STATE, XCR0_SSE_AVX_STATE);

  ASSERT_FALSE(gRec.Installs.empty());
  auto *Mask = (EFI_DEBUG_MASK_PROTOCOL *)gRec.Installs[0].Interface;
  UINTN Value = 0;
  ASSERT_EQ(Mask->GetDebugMask(Mask, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, HobMask);
}

// A machine table the image cannot trust: the module entry never runs.
TEST_F(TwoBuilds, EntryStubRefusesAMissingOrForeignMachineTable) {
  static HAL_MACHINE_TABLE Foreign;
  struct Case {
    const char *Name;
    std::function<void(HAL_MACHINE_TABLE &)> Change; // of a copy of the real table
    bool NoHobList, NoTableHob, ShortHob;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"no HOB list", nullptr, true, false, false, EFI_NOT_FOUND},
      {"no machine-table HOB", nullptr, false, true, false, EFI_NOT_FOUND},
      {"HOB too short for the address", nullptr, false, false, true, EFI_NOT_FOUND},
      {"other signature", [](HAL_MACHINE_TABLE &T) { T.Signature ^= 1; }, false, false, false,
       EFI_INCOMPATIBLE_VERSION},
      {"other revision", [](HAL_MACHINE_TABLE &T) { T.Revision += 1; }, false, false, false,
       EFI_INCOMPATIBLE_VERSION},
      {"other size", [](HAL_MACHINE_TABLE &T) { T.Size -= 8; }, false, false, false,
       EFI_INCOMPATIBLE_VERSION},
      // A machine of the revision before, whose table ends before its last
      // entry (StoreDeviceByte): the image would call past its end.
      {"the previous revision",
       [](HAL_MACHINE_TABLE &T) {
         T.Revision -= 1;
         T.Size = OFFSET_OF(HAL_MACHINE_TABLE, StoreDeviceByte);
       },
       false, false, false, EFI_INCOMPATIBLE_VERSION},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    gRec = Recorded{};
    emu::HobBuilder H(kRamBase + kRamSize - (1 << 20), kRamBase + kRamSize);
    Foreign = *emu::Machine::Current().HalTable();
    if (C.Change)
      C.Change(Foreign);
    uint64_t Address = (uint64_t)&Foreign;
    if (C.ShortHob)
      H.AddGuid(kMachineTableGuid, nullptr, 0);
    else if (!C.NoTableHob)
      H.AddGuid(kMachineTableGuid, &Address, sizeof Address);
    Config.VendorTable = H.Finish();
    St.NumberOfTableEntries = C.NoHobList ? 0 : 1;

    EXPECT_EQ(Enter(), C.Expected);
    EXPECT_EQ(gRec.Located, 0);
    EXPECT_TRUE(gRec.Installs.empty());
  }
}

} // namespace
