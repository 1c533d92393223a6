// ReadyToBoot: the turbo-ratio limit handed to the platform's turbo
// control, and "NvmeDetected" from the mass-storage functions on the PCI
// bus.
#include "VendorVariable.h"
#include "drivers/platform/tests/PlatformTestSupport.h"
#include "emu/standins/CpuTurboRatioStandIn.h"
#include "emu/standins/PciBus.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace platformtest {
namespace {

using emu::standins::CpuTurboRatio;

// Each case gives the "CpuMaxTurboRatio" byte (none when unset), the board's minimum and maximum
// turbo ratio, and the one ratio the turbo control must receive. The cases expect the following: a
// setting above the maximum is cut to it (50 becomes 40), and one below the minimum is raised to
// it (5 becomes 8). Zero passes through as 0, and no setting gives the maximum. When the minimum
// exceeds the maximum (30 with 8 replaced by 40 and 40 by 20), the minimum, 40, wins.
struct TurboCase {
  const char *Name;
  std::optional<uint8_t> Setting; // "CpuMaxTurboRatio"
  uint8_t Minimum, Maximum;
  uint8_t Expected;
};

class TurboRatioTest : public PlatformTest, public ::testing::WithParamInterface<TurboCase> {};

// The entry on its own must leave the turbo control untouched. Only the ReadyToBoot signal reaches
// it, with exactly one call on selector 0. The variable is written after Start, so it already
// exists when the entry runs.
TEST_P(TurboRatioTest, TheSettingIsBroughtIntoTheProcessorsRange) {
  const TurboCase &C = GetParam();
  Platform.CpuTurboMinRatio = C.Minimum;
  Platform.CpuTurboMaxRatio = C.Maximum;
  Start();
  // A one-byte value, stored with the helper's default attributes: non-volatile and boot-services
  // access.
  if (C.Setting)
    ASSERT_EQ(SetVariable(u"CpuMaxTurboRatio", gVendorVariableGuid, {*C.Setting}), EFI_SUCCESS);
  RunEntry();
  EXPECT_TRUE(CpuTurboRatio().Calls.empty());
  SignalGroup(gEfiEventReadyToBootGuid);
  ASSERT_EQ(CpuTurboRatio().Calls.size(), 1u);
  EXPECT_EQ(CpuTurboRatio().Calls[0].Selector, 0u);
  EXPECT_EQ(CpuTurboRatio().Calls[0].Ratio, C.Expected);
}

// The lambda names each instance after its case's Name, so those names must be unique and made of
// letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Ratios, TurboRatioTest,
                         ::testing::Values(TurboCase{"AboveTheMaximum", 50, 8, 40, 40},
                                           TurboCase{"BelowTheMinimum", 5, 8, 40, 8},
                                           TurboCase{"InRange", 30, 8, 40, 30},
                                           TurboCase{"NoLimit", 0, 8, 40, 0},
                                           TurboCase{"NoSetting", std::nullopt, 8, 40, 40},
                                           TurboCase{"MinimumAboveMaximum", 30, 40, 20, 40}),
                         [](const ::testing::TestParamInfo<TurboCase> &I) {
                           return std::string(I.param.Name);
                         });

// The turbo-control protocol is removed after Start but before the entry. The ReadyToBoot work
// then makes no ratio call, yet it still writes NvmeDetected.
TEST_F(PlatformTest, WithoutTheTurboControlNoRatioIsSetButNvmeDetectedIsStillKept) {
  Start();
  Uninstall(gCpuTurboRatioProtocolGuid, &CpuTurboRatio().Protocol);
  RunEntry();
  SignalGroup(gEfiEventReadyToBootGuid);
  EXPECT_TRUE(CpuTurboRatio().Calls.empty());
  EXPECT_TRUE(Variable(u"NvmeDetected", gVendorVariableGuid).has_value());
}

// ---- NvmeDetected -----------------------------------------------------------------

constexpr emu::MassStorageConfig kMakersNvme = {2, 0, 0, 0x144D, 0xA808, 0x010802};
constexpr emu::MassStorageConfig kMakersSata = {2, 0, 0, 0x144D, 0xA801, 0x010601};
constexpr emu::MassStorageConfig kOtherNvme = {2, 0, 0, 0x1E0F, 0x0001, 0x010802};
constexpr emu::MassStorageConfig kOtherStorage = {3, 0, 0, 0x8086, 0xA353, 0x018000};

// Returns a copy of a configuration moved to another bus. Functions on different buses come in bus
// order, and bus order is the handles' order, so this fixes which function is last.
emu::MassStorageConfig At(emu::MassStorageConfig C, uint8_t Bus) {
  C.Bus = Bus;
  return C;
}

// Existing is an NvmeDetected value written before the entry runs. Going by the cases, the last
// function decides the result. kOtherStorage last gives 1, and kMakersNvme or kMakersSata last
// gives 2. kOtherNvme, or no mass storage at all, gives 3. A nonzero value already stored is kept,
// while a stored 0 is computed again.
struct NvmeCase {
  const char *Name;
  std::vector<emu::MassStorageConfig> Functions; // in bus order: the handles' order
  std::optional<uint32_t> Existing;
  uint32_t Expected;
};

class NvmeDetectedTest : public PlatformTest, public ::testing::WithParamInterface<NvmeCase> {};

// Whatever the starting value, after ReadyToBoot the variable must be exactly 4 bytes, with
// non-volatile and boot-services attributes.
TEST_P(NvmeDetectedTest, TheLastMassStorageFunctionDecides) {
  const NvmeCase &C = GetParam();
  Platform.MassStorage = C.Functions;
  Start();
  if (C.Existing) {
    // The value is written as its four native-order bytes, the same layout the check reads back
    // with memcpy.
    uint32_t V = *C.Existing;
    ASSERT_EQ(
        SetVariable(u"NvmeDetected", gVendorVariableGuid, Bytes((uint8_t *)&V, (uint8_t *)&V + 4)),
        EFI_SUCCESS);
  }
  RunEntry();
  SignalGroup(gEfiEventReadyToBootGuid);
  uint32_t Attributes = 0;
  std::optional<Bytes> Value = Variable(u"NvmeDetected", gVendorVariableGuid, &Attributes);
  ASSERT_TRUE(Value.has_value());
  ASSERT_EQ(Value->size(), 4u);
  uint32_t Detected;
  memcpy(&Detected, Value->data(), 4);
  EXPECT_EQ(Detected, C.Expected);
  EXPECT_EQ(Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, NvmeDetectedTest,
    ::testing::Values(
        NvmeCase{"MakersNvmeThenOther", {kMakersNvme, At(kOtherStorage, 3)}, std::nullopt, 1},
        NvmeCase{
            "OtherThenMakersNvme", {At(kOtherStorage, 2), At(kMakersNvme, 3)}, std::nullopt, 2},
        NvmeCase{"MakersSata", {kMakersSata}, std::nullopt, 2},
        NvmeCase{"AnotherMakersNvme", {kOtherNvme}, std::nullopt, 3},
        NvmeCase{"NoMassStorage", {}, std::nullopt, 3},
        NvmeCase{"KeptWhenSet", {kMakersNvme}, 1, 1},
        NvmeCase{"ComputedAgainWhenZero", {kMakersNvme}, 0, 2}),
    [](const ::testing::TestParamInfo<NvmeCase> &I) { return std::string(I.param.Name); });

// Replaces one function's PCI I/O configuration read and always fails, so that function's header
// can never be read.
EFI_STATUS EFIAPI FailingConfigRead(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN,
                                    VOID *) {
  return EFI_DEVICE_ERROR;
}

TEST_F(PlatformTest, AFunctionWhoseHeaderCannotBeReadIsPassedOver) {
  Platform.MassStorage = {At(kOtherStorage, 2), At(kMakersNvme, 3)};
  Start();
  emu::standins::FindPciDevice(3, 0, 0)->Protocol.Pci.Read = FailingConfigRead;
  RunEntry();
  SignalGroup(gEfiEventReadyToBootGuid);
  EXPECT_EQ(Variable(u"NvmeDetected", gVendorVariableGuid), (Bytes{1, 0, 0, 0}));
}

} // namespace
} // namespace platformtest
