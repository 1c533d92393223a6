// The two builds meet: a PE32+ image built by the PE toolchain from
// firmware code, mapped in RAM and called with a system table whose slots
// are native EFIAPI functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emu/bridge/Bridge.h"
#include "emu/machine/Machine.h"
#include "emu/machine/Ram.h"
#include "emu/prephase/HobBuilder.h"
#include "lib/support/Memory.h"
#include "tests/pe/TwoBuildsProof.h"
#include "tests/support/PeTestMapper.h"
#include "uefi/Guids.h"

namespace {

constexpr uint64_t kRamBase = 0x50000000, kRamSize = 16 << 20;
const EFI_GUID kProofGuid = TWO_BUILDS_PROOF_PROTOCOL_GUID;

struct Recorded {
  std::vector<uint64_t> OpenArgs;
  std::vector<std::pair<EFI_GUID, void *>> Installed;
  std::u16string Text;
  int PortValue = -1;
} gRec;

TWO_BUILDS_PROOF_PROTOCOL gProof;

EFIAPI UINT64 Many(UINT64 A1, UINT64 A2, UINT64 A3, UINT64 A4, UINT64 A5, UINT64 A6, UINT64 A7,
                   UINT64 A8) {
  return A1 | A2 << 8 | A3 << 16 | A4 << 24 | A5 << 32 | A6 << 40 | A7 << 48 | A8 << 56;
}
EFIAPI void Text(const CHAR16 *T) { gRec.Text = T; }
EFIAPI void Port(UINT8 V) { gRec.PortValue = V; }

EFIAPI EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  if (memcmp(Protocol, &kProofGuid, sizeof kProofGuid) != 0)
    return EFI_NOT_FOUND;
  *Interface = &gProof;
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                               EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  gRec.OpenArgs = {(uint64_t)Handle, (uint64_t)Agent, (uint64_t)Controller, Attributes};
  return LocateProtocol(Protocol, nullptr, Interface);
}

EFIAPI EFI_STATUS InstallMultiple(EFI_HANDLE *Handle, ...) {
  VA_LIST Args;
  VA_START(Args, Handle);
  for (;;) {
    const EFI_GUID *G = VA_ARG(Args, const EFI_GUID *);
    if (G == nullptr)
      break;
    void *I = VA_ARG(Args, void *);
    gRec.Installed.push_back({*G, I});
  }
  VA_END(Args);
  *Handle = (EFI_HANDLE)0x4444;
  return EFI_SUCCESS;
}

class ProofPort : public emu::PortDevice {
public:
  uint32_t IoRead(uint16_t, uint8_t) override { return TWO_BUILDS_PROOF_PORT_VALUE; }
  void IoWrite(uint16_t, uint8_t, uint32_t) override {}
};

TEST(TwoBuilds, PeImageCallsNativeServicesAndHardware) {
  emu::Machine &M = emu::Machine::Create();
  ProofPort Device;
  M.Ports().Map(TWO_BUILDS_PROOF_PORT, TWO_BUILDS_PROOF_PORT, &Device);
  std::string Error;
  ASSERT_TRUE(emu::MapRam(kRamBase, kRamSize, &Error)) << Error;
  emu::InstallExceptionBridge();
  emu::AddFirmwareCodeRange(kRamBase, kRamBase + kRamSize);

  // A HOB list that carries the machine table, as the earlier phase leaves it.
  emu::HobBuilder H(kRamBase + kRamSize - (1 << 20), kRamBase + kRamSize);
  uint64_t TableAddress = (uint64_t)M.HalTable();
  const EFI_GUID MachineGuid = HAL_MACHINE_TABLE_HOB_GUID;
  H.AddGuid(MachineGuid, &TableAddress, sizeof TableAddress);
  void *HobList = H.Finish();

  static EFI_BOOT_SERVICES Bs;
  static EFI_CONFIGURATION_TABLE Config;
  static EFI_SYSTEM_TABLE St;
  Bs.LocateProtocol = LocateProtocol;
  Bs.OpenProtocol = OpenProtocol;
  Bs.InstallMultipleProtocolInterfaces = InstallMultiple;
  Config.VendorGuid = gEfiHobListGuid;
  Config.VendorTable = HobList;
  St.BootServices = &Bs;
  St.NumberOfTableEntries = 1;
  St.ConfigurationTable = &Config;
  gProof = {Many, Text, Port};

  std::vector<uint8_t> File;
  ASSERT_TRUE(fwtest::ReadImageFile(TWO_BUILDS_PROOF_IMAGE, &File, &Error)) << Error;
  fwtest::MappedImage Image;
  ASSERT_TRUE(fwtest::MapPeImage(File, kRamBase, &Image, &Error)) << Error;
  auto Entry = (EFI_IMAGE_ENTRY_POINT)Image.EntryPoint;
  EXPECT_EQ(Entry((EFI_HANDLE)0x9999, &St), EFI_SUCCESS);

  EXPECT_EQ(gRec.OpenArgs, (std::vector<uint64_t>{0x9999, 0x1111, 0x2222,
                                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL}));
  ASSERT_EQ(gRec.Installed.size(), 2u);
  EXPECT_EQ(gRec.Installed[0].first.Data1, 1u);
  EXPECT_EQ(gRec.Installed[0].second, (void *)0x10);
  EXPECT_EQ(gRec.Installed[1].first.Data1, 12u);
  EXPECT_EQ(gRec.Installed[1].second, (void *)0x20);
  EXPECT_EQ(gRec.Text, u"PE image says 42 and hello");
  EXPECT_EQ(gRec.PortValue, TWO_BUILDS_PROOF_PORT_VALUE);
}

} // namespace
