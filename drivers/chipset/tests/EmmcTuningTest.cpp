// eMMC HS400 tuning against the board's controller, card and block driver:
// the card's pass windows against the delays found, the card's SWITCH
// commands, the host's final mode and clock and the result; the gates
// before any sweep (revision, controller, stepping, configuration, write
// protection, arguments); the driver-strength selection; and the block
// driver's own call when the protocol comes.
#include <ostream>
#include <string>
#include <vector>

#include "drivers/chipset/tests/ChipsetTestSupport.h"
#include "emu/standins/EmmcStandIn.h"
#include "hw/SdHostRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

using chipsettest::ChipsetTest;
using emu::EmmcWindow;

constexpr uint32_t kSwitchHighSpeed = 0x03B90100;
constexpr uint32_t kBusDdr8 = 0x03B70600;
constexpr uint32_t kHs400Strength1 = 0x03B91300;
constexpr uint32_t kHs200 = 0x03B90200;

std::vector<uint8_t> Join(std::vector<uint8_t> A, const std::vector<uint8_t> &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

class EmmcTest : public ChipsetTest {
protected:
  // The board with its eMMC driver, the driver started; the driver's call
  // of the tuning is the test's own unless Tune.
  void Start(bool Tune = false) {
    Chipset.EmmcDriver.Tune = Tune;
    StartBoard();
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    InstallEmmcDriver();
  }
  EMMC_TUNING_PROTOCOL *Tuning() {
    EMMC_TUNING_PROTOCOL *P = nullptr;
    EXPECT_EQ(gBS->LocateProtocol(&gEmmcTuningProtocolGuid, nullptr, (VOID **)&P), EFI_SUCCESS);
    return P;
  }
  EMMC_PARTITION_INFO Info() {
    EMMC_PARTITION_INFO I = {};
    I.Device = emu::standins::EmmcStandIn().Handle;
    I.TestBlock = Chipset.EmmcDriver.TestBlock;
    I.BusWidth = Chipset.EmmcDriver.BusWidth;
    return I;
  }
  EFI_STATUS Run(EMMC_TUNING_RESULT *Result, UINT8 Revision = 1) {
    EMMC_PARTITION_INFO I = Info();
    EMMC_TUNING_PROTOCOL *P = Tuning();
    return P->RunEmmcHs400Tuning(P, Revision, &I, Result);
  }
  emu::SdHostController &Host() { return Pch().Emmc(); }
  emu::EmmcCard &Card() { return Pch().Emmc().Card(); }
  // For calls of the routines below the member: the registers decode, as
  // the member leaves them.
  UINT32 HostBase() {
    Host().ConfigWrite(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
    return (UINT32)Host().BarAddress(0);
  }
  std::vector<uint32_t> Switches() {
    std::vector<uint32_t> Out;
    for (const auto &C : Card().Commands())
      if (C.Index == EMMC_CMD_SWITCH)
        Out.push_back(C.Argument);
    return Out;
  }
  size_t BlockIoCalls() { return emu::standins::EmmcStandIn().Calls.size(); }
};

// ---- Windows ----------------------------------------------------------------------------

struct WindowCase {
  const char *Name;
  std::vector<uint8_t> Receive, Transmit;
  EFI_STATUS Status;
  uint8_t Rx = 0, Tx = 0; // when it succeeds
};

void PrintTo(const WindowCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class EmmcWindowTest : public EmmcTest, public ::testing::WithParamInterface<WindowCase> {};

// Run by the board's block driver as the tuning protocol arrives.
TEST_P(EmmcWindowTest, TheDelaysAreTheMiddleOfThePassingWindows) {
  const WindowCase &C = GetParam();
  Chipset.Model.Emmc.Card.ReceiveWindow = C.Receive;
  Chipset.Model.Emmc.Card.TransmitWindow = C.Transmit;
  Start(true);
  const emu::standins::EmmcTuningOutcome &T = emu::standins::EmmcStandIn().Tuning;
  ASSERT_TRUE(T.Called);
  EXPECT_EQ(T.Status, C.Status);
  // The card's test block's group is asked about first.
  ASSERT_FALSE(Card().Commands().empty());
  EXPECT_EQ(Card().Commands()[0].Index, EMMC_CMD_SEND_WRITE_PROT_TYPE);
  EXPECT_EQ(Card().Commands()[0].Argument, 0x800u);
  std::vector<uint32_t> Hs400 = {kSwitchHighSpeed, kBusDdr8, kHs400Strength1};
  if (C.Status == EFI_SUCCESS) {
    EXPECT_EQ(T.Result.Valid, 1);
    EXPECT_EQ(T.Result.RxStrobeDll, C.Rx);
    EXPECT_EQ(T.Result.TxDataDll, C.Tx);
    EXPECT_EQ(Switches(), Hs400);
    EXPECT_TRUE(Card().InHs400());
    EXPECT_EQ(Host().UhsMode(), SD_HOST_UHS_HS400);
    EXPECT_EQ(Host().ReceiveDelay(0), C.Rx);
    EXPECT_EQ(Host().ReceiveDelay(1), C.Rx);
    EXPECT_EQ(Host().TransmitDelay(), C.Tx);
  } else {
    // Back to HS200 with the driver's 8-bit bus.
    EXPECT_EQ(T.Result.Valid, 0);
    std::vector<uint32_t> Back = Hs400;
    Back.insert(Back.end(), {kSwitchHighSpeed, 0x03B70200, kHs200});
    EXPECT_EQ(Switches(), Back);
    EXPECT_EQ(Card().HsTiming(), EXT_CSD_TIMING_HS200);
    EXPECT_EQ(Card().BusWidth(), 2);
    EXPECT_EQ(Host().UhsMode(), SD_HOST_UHS_SDR104);
  }
  EXPECT_EQ(Host().SdClockHz(), 200000000u);
  EXPECT_TRUE(Card().Refusals().empty()) << Card().Refusals().front();
  EXPECT_TRUE(Host().Faults().empty()) << Host().Faults().front();
}

INSTANTIATE_TEST_SUITE_P(
    Windows, EmmcWindowTest,
    ::testing::Values(
        // Down from 5 to a fail at 1; down from 0x10 to a pass at 8.
        WindowCase{"Rx2To8", EmmcWindow(2, 8), EmmcWindow(0x10, 0x24), EFI_SUCCESS, 5, 0x1A},
        // Up from 5 to a pass at 10; down from 0x10 to a pass at 12.
        WindowCase{"Rx10To12", EmmcWindow(10, 12), EmmcWindow(0x10, 0x24), EFI_SUCCESS, 11, 0x1A},
        // Both edges at the ends of their ranges.
        WindowCase{"EverythingPasses", EmmcWindow(0, 0x27), EmmcWindow(0, 0x4F), EFI_SUCCESS, 0x13,
                   0x27},
        WindowCase{"TxOnly16", EmmcWindow(2, 8), {0x16}, EFI_DEVICE_ERROR},
        WindowCase{"RxEmpty", {}, EmmcWindow(0x10, 0x24), EFI_CRC_ERROR},
        WindowCase{"TxEmpty", EmmcWindow(2, 8), {}, EFI_CRC_ERROR},
        // Passing only on either side of both starts: the edges cross.
        WindowCase{"RxAtBothEnds", Join(EmmcWindow(0, 3), EmmcWindow(0x14, 0x27)),
                   EmmcWindow(0x10, 0x24), EFI_CRC_ERROR},
        WindowCase{"TxAtBothEnds", EmmcWindow(2, 8), Join(EmmcWindow(0, 3), EmmcWindow(0x20, 0x4F)),
                   EFI_DEVICE_ERROR},
        // Edges 0 and 0x11 around a gap: the middle, 8, does not pass.
        WindowCase{"RxGapInTheMiddle", Join(EmmcWindow(0, 5), EmmcWindow(0x10, 0x11)),
                   EmmcWindow(0x10, 0x24), EFI_CRC_ERROR},
        // Edges 0 and 0x17 around a gap: the middle, 0x0B, does not pass.
        WindowCase{"TxGapInTheMiddle", EmmcWindow(2, 8),
                   Join(EmmcWindow(0, 5), EmmcWindow(0x16, 0x17)), EFI_CRC_ERROR}),
    [](const ::testing::TestParamInfo<WindowCase> &I) { return std::string(I.param.Name); });

// ---- Gates before any sweep ----------------------------------------------------------------

TEST_F(EmmcTest, OnlyRevisionOneIsServed) {
  Start();
  EMMC_TUNING_RESULT R = {0xAA, 0xAA, 0xAA};
  EXPECT_EQ(Run(&R, 2), EFI_UNSUPPORTED);
  EXPECT_EQ(R.Valid, 0);
  // Whatever the rest of the call names.
  R.Valid = 0xAA;
  EMMC_TUNING_PROTOCOL *P = Tuning();
  EXPECT_EQ(P->RunEmmcHs400Tuning(P, 2, nullptr, &R), EFI_UNSUPPORTED);
  EXPECT_EQ(R.Valid, 0);
  EXPECT_TRUE(Card().Commands().empty());
  EXPECT_EQ(BlockIoCalls(), 0u);
}

TEST_F(EmmcTest, WithoutTheControllerThereIsNothingToTune) {
  Chipset.Model.Emmc.Present = false;
  Start();
  EMMC_PARTITION_INFO I = {};
  I.Device = DriverImage; // any handle: the controller is looked at first
  EMMC_TUNING_RESULT R = {0xAA, 0, 0};
  EMMC_TUNING_PROTOCOL *P = Tuning();
  EXPECT_EQ(P->RunEmmcHs400Tuning(P, 1, &I, &R), EFI_UNSUPPORTED);
  EXPECT_EQ(R.Valid, 0);
  EXPECT_TRUE(Card().Commands().empty());
}

// Nothing is touched for a call that names no device or result.
TEST_F(EmmcTest, NullArgumentsAreRefusedBeforeAnythingIsTouched) {
  Start();
  EMMC_TUNING_PROTOCOL *P = Tuning();
  EMMC_PARTITION_INFO I = Info();
  EMMC_PARTITION_INFO NoDevice = Info();
  NoDevice.Device = nullptr;
  EMMC_TUNING_RESULT R = {0xAA, 0, 0};
  EXPECT_EQ(P->RunEmmcHs400Tuning(P, 1, nullptr, &R), EFI_INVALID_PARAMETER);
  EXPECT_EQ(R.Valid, 0);
  EXPECT_EQ(P->RunEmmcHs400Tuning(P, 1, &I, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->RunEmmcHs400Tuning(P, 1, &NoDevice, &R), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Card().Commands().empty());
  EXPECT_EQ(BlockIoCalls(), 0u);
  EXPECT_EQ(Host().VendorControl() & SD_HOST_VENDOR_CONTROL_HS400_TUNING,
            SD_HOST_VENDOR_CONTROL_HS400_TUNING);
}

// Early steppings and configurations without tuning are switched to HS400
// as they come: no test block is moved; without either option the call
// is refused.
struct SwitchCase {
  const char *Name;
  uint8_t LpcRevision;
  uint32_t Emmc; // configuration dword 0x55C at the call
  EFI_STATUS Status;
  bool Switched;
  bool NoInfo = false; // the caller names no partition: these paths need none
};

void PrintTo(const SwitchCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class EmmcSwitchTest : public EmmcTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(EmmcSwitchTest, NoSweepWhereTheStepOrTheConfigurationSaysSo) {
  const SwitchCase &C = GetParam();
  Chipset.Model.LpcRevision = C.LpcRevision;
  Start();
  // The dword as the call finds it (a configuration without mode 5 gets no
  // protocol, so the member is called as it stands).
  std::vector<uint8_t> Config(gChipset.Config, gChipset.Config + CHIPSET_CONFIG_SIZE);
  emu::PutChipsetConfig(Config, CHIPSET_CONFIG_EMMC, 4, C.Emmc);
  gChipset.Config = Config.data();
  EMMC_PARTITION_INFO I = Info();
  EMMC_TUNING_RESULT R = {0xAA, 0, 0};
  EXPECT_EQ(RunEmmcHs400Tuning(nullptr, 1, C.NoInfo ? nullptr : &I, &R), C.Status);
  EXPECT_EQ(R.Valid, 0);
  EXPECT_EQ(BlockIoCalls(), 0u);
  if (C.Switched) {
    EXPECT_EQ(Switches(), (std::vector<uint32_t>{kSwitchHighSpeed, kBusDdr8, kHs400Strength1}));
    EXPECT_TRUE(Card().InHs400());
    EXPECT_EQ(Host().UhsMode(), SD_HOST_UHS_HS400);
  } else {
    EXPECT_TRUE(Card().Commands().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gates, EmmcSwitchTest,
    ::testing::Values(SwitchCase{"EarlyStepping", 0x0F, 0x0D, EFI_SUCCESS, true},
                      SwitchCase{"SwitchWithoutTuning", 0x10, 0x10, EFI_SUCCESS, true},
                      SwitchCase{"NeitherOption", 0x10, 0x00, EFI_ABORTED, false},
                      SwitchCase{"EarlySteppingWithoutInfo", 0x0F, 0x0D, EFI_SUCCESS, true, true},
                      SwitchCase{"SwitchWithoutTuningWithoutInfo", 0x10, 0x10, EFI_SUCCESS, true,
                                 true},
                      SwitchCase{"NeitherOptionWithoutInfo", 0x10, 0x00, EFI_ABORTED, false, true}),
    [](const ::testing::TestParamInfo<SwitchCase> &I) { return std::string(I.param.Name); });

// A write-protected test block: refused before the switch, the card left
// in HS200 and the controller's tuning bit taken back.
struct ProtectionCase {
  const char *Name;
  bool ReadOnly;
  uint8_t WriteProtectType;
  size_t Commands; // the card sees CMD31 only when the medium is writable
};

void PrintTo(const ProtectionCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class EmmcProtectionTest : public EmmcTest, public ::testing::WithParamInterface<ProtectionCase> {};

TEST_P(EmmcProtectionTest, AProtectedBlockIsNotTuned) {
  const ProtectionCase &C = GetParam();
  Chipset.EmmcDriver.ReadOnly = C.ReadOnly;
  Chipset.Model.Emmc.Card.WriteProtectType = C.WriteProtectType;
  Start();
  EMMC_TUNING_RESULT R = {0xAA, 0, 0};
  EXPECT_EQ(Run(&R), EFI_WRITE_PROTECTED);
  EXPECT_EQ(R.Valid, 0);
  EXPECT_EQ(Host().VendorControl() & SD_HOST_VENDOR_CONTROL_HS400_TUNING, 0u);
  EXPECT_EQ(Host().VendorControl() & ~SD_HOST_VENDOR_CONTROL_HS400_TUNING, 0x7u); // the rest kept
  ASSERT_EQ(Card().Commands().size(), C.Commands);
  EXPECT_TRUE(Switches().empty());
  EXPECT_EQ(Card().HsTiming(), EXT_CSD_TIMING_HS200);
  EXPECT_EQ(BlockIoCalls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Protection, EmmcProtectionTest,
                         ::testing::Values(ProtectionCase{"ReadOnlyMedium", true, 0, 0},
                                           ProtectionCase{"TemporaryProtection", false, 1, 1},
                                           ProtectionCase{"PermanentProtection", false, 2, 1},
                                           ProtectionCase{"ProtectionType3", false, 3, 1}),
                         [](const ::testing::TestParamInfo<ProtectionCase> &I) {
                           return std::string(I.param.Name);
                         });

// The HS400 switch's driver strength by the configuration's selection
// (0x55C bits 5-7).
TEST_F(EmmcTest, TheDriverStrengthSelectionPicksTheHs400Timing) {
  const struct {
    uint32_t Selection;
    uint32_t Timing;
  } Cases[] = {{0, 0x03B91300}, {1, 0x03B94300}, {2, 0x03B90300}, {3, 0x03B91300}};
  Start();
  std::vector<uint8_t> Config(gChipset.Config, gChipset.Config + CHIPSET_CONFIG_SIZE);
  gChipset.Config = Config.data();
  EMMC_PARTITION_INFO I = Info();
  for (const auto &C : Cases) {
    emu::PutChipsetConfig(Config, CHIPSET_CONFIG_EMMC, 4, 0x0D | C.Selection << 5);
    ASSERT_EQ(SetEmmcHs400Timing(&I, HostBase(), 1), EFI_SUCCESS);
    EXPECT_EQ(Switches().back(), C.Timing) << C.Selection;
    EXPECT_EQ(Card().HsTiming(), C.Timing >> 8 & 0xFF);
    // And back, for the next.
    ASSERT_EQ(SetEmmcHs400Timing(&I, HostBase(), 0), EFI_SUCCESS);
  }
  EXPECT_TRUE(Card().Refusals().empty()) << Card().Refusals().front();
}

// A command failing after the switch (the HS400 timing itself, here):
// its error, and the way back to HS200.
TEST_F(EmmcTest, ACommandErrorAfterTheSwitchGoesBackToHs200) {
  Chipset.Model.Emmc.Card.Faults = {{EMMC_CMD_SWITCH, emu::EmmcCommandFault::Kind::Timeout, 0, 3}};
  Start();
  EMMC_TUNING_RESULT R = {};
  EXPECT_EQ(Run(&R), EFI_TIMEOUT);
  EXPECT_EQ(R.Valid, 0);
  EXPECT_EQ(Switches(), (std::vector<uint32_t>{kSwitchHighSpeed, kBusDdr8, kHs400Strength1,
                                               kSwitchHighSpeed, 0x03B70200, kHs200}));
  EXPECT_EQ(Card().HsTiming(), EXT_CSD_TIMING_HS200);
  EXPECT_EQ(Host().LineResets(), 1u);
  // The one read before the switch, nothing after.
  EXPECT_EQ(BlockIoCalls(), 1u);
}

// ---- The block driver ----------------------------------------------------------------------

// Its Block I/O refuses what a Block I/O must; in HS400 a transfer outside
// the card's window is a CRC error.
TEST_F(EmmcTest, TheBlockDriversTransfersFollowTheCard) {
  Chipset.EmmcDriver.ReadOnly = false;
  Chipset.Model.Emmc.Card.ReceiveWindow = EmmcWindow(2, 8);
  Start();
  EFI_BLOCK_IO_PROTOCOL *B = &emu::standins::EmmcStandIn().BlockIo;
  std::vector<uint8_t> Block(512, 0x5C), Back(512);
  UINT32 Id = B->Media->MediaId;
  EFI_LBA Last = B->Media->LastBlock;
  EXPECT_EQ(B->Media->BlockSize, 512u);
  EXPECT_EQ(B->WriteBlocks(B, Id, 7, 512, Block.data()), EFI_SUCCESS);
  EXPECT_EQ(B->ReadBlocks(B, Id, 7, 512, Back.data()), EFI_SUCCESS);
  EXPECT_EQ(Back, Block);
  EXPECT_EQ(B->ReadBlocks(B, Id + 1, 7, 512, Back.data()), EFI_MEDIA_CHANGED);
  EXPECT_EQ(B->ReadBlocks(B, Id, 7, 100, Back.data()), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(B->ReadBlocks(B, Id, Last, 1024, Back.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B->ReadBlocks(B, Id, ~0ULL, 512, Back.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B->ReadBlocks(B, Id, 7, 512, nullptr), EFI_INVALID_PARAMETER);
  // In HS400, at delays outside and inside the windows.
  EMMC_PARTITION_INFO I = Info();
  UINT32 Base = HostBase();
  ASSERT_EQ(SetEmmcHs400Timing(&I, Base, 1), EFI_SUCCESS);
  MmioWrite8(Base + SD_HOST_RX_STROBE_DLL_1, 0x20);
  MmioWrite8(Base + SD_HOST_RX_STROBE_DLL_2, 0x20);
  MmioWrite8(Base + SD_HOST_TX_DATA_DLL, 0x01);
  EXPECT_EQ(B->ReadBlocks(B, Id, 7, 512, Back.data()), EFI_CRC_ERROR);
  EXPECT_EQ(B->WriteBlocks(B, Id, 7, 512, Block.data()), EFI_CRC_ERROR);
  MmioWrite8(Base + SD_HOST_RX_STROBE_DLL_1, 0x04);
  EXPECT_EQ(B->ReadBlocks(B, Id, 7, 512, Back.data()), EFI_CRC_ERROR); // one line still out
  MmioWrite8(Base + SD_HOST_RX_STROBE_DLL_2, 0x04);
  MmioWrite8(Base + SD_HOST_TX_DATA_DLL, 0x10);
  EXPECT_EQ(B->ReadBlocks(B, Id, 7, 512, Back.data()), EFI_SUCCESS);
  EXPECT_EQ(B->WriteBlocks(B, Id, 7, 512, Block.data()), EFI_SUCCESS);
}

TEST_F(EmmcTest, AReadOnlyMediumTakesNoWrites) {
  Chipset.EmmcDriver.ReadOnly = true;
  Start();
  EFI_BLOCK_IO_PROTOCOL *B = &emu::standins::EmmcStandIn().BlockIo;
  std::vector<uint8_t> Block(512);
  EXPECT_TRUE(B->Media->ReadOnly);
  EXPECT_EQ(B->WriteBlocks(B, B->Media->MediaId, 0, 512, Block.data()), EFI_WRITE_PROTECTED);
}

// Installed before the chipset driver, the block driver calls the tuning
// as soon as the driver offers it.
TEST_F(EmmcTest, TheBlockDriverCallsTheTuningWhenItIsOffered) {
  Chipset.EmmcDriver.Tune = true;
  StartBoard();
  InstallEmmcDriver();
  EXPECT_FALSE(emu::standins::EmmcStandIn().Tuning.Called);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  const emu::standins::EmmcTuningOutcome &T = emu::standins::EmmcStandIn().Tuning;
  ASSERT_TRUE(T.Called);
  EXPECT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(T.Result.Valid, 1);
  EXPECT_EQ(T.Result.RxStrobeDll, 0x0B); // the default board's windows
  EXPECT_EQ(T.Result.TxDataDll, 0x1A);
  std::vector<std::string> Lines = emu::standins::DescribeEmmcTuning();
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], "eMMC HS400 tuning: Success, receive delay 0x0b, transmit delay 0x1a "
                      "(test block 0x800)");
}

} // namespace
