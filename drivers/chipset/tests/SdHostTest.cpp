// The SD host routines of the eMMC tuning against the board's controller
// and card: command errors and the line reset that follows each, the R1
// status bits that fail a command, a busy card holding DAT0, the data of a
// read command, argument errors, and the SD clock's divider and its wait
// for a stable internal clock.
#include <ostream>
#include <string>
#include <vector>

#include "drivers/chipset/tests/ChipsetTestSupport.h"
#include "emu/machine/Machine.h"
#include "hw/SdHostRegisters.h"
#include "lib/hal/Hal.h"

namespace {

using chipsettest::ChipsetTest;

// The driver's entry has set up the module (its TSC rate among it); the
// controller decodes where the PCI bus placed its BAR.
class SdHostTest : public ChipsetTest {
protected:
  void Start() {
    StartBoard();
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    emu::SdHostController &Host = Pch().Emmc();
    Host.ConfigWrite(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
    Base = (UINT32)Host.BarAddress(0);
    ASSERT_NE(Host.DecodedAt(0), 0u);
  }
  emu::SdHostController &Host() { return Pch().Emmc(); }
  emu::EmmcCard &Card() { return Pch().Emmc().Card(); }
  EFI_STATUS Switch(UINT32 Argument) {
    UINT32 Response = 0;
    return SdHostSendCommand(Base, EMMC_CMD_SWITCH, Argument, SD_DATA_NONE, nullptr, 0,
                             SD_RESPONSE_R1B, &Response);
  }
  // The controller's MMIO writes, in order, while Body runs.
  template <class F> std::vector<emu::BusWrite> Writes(F Body) {
    emu::Machine &M = emu::Machine::Current();
    M.WriteLog().clear();
    M.SetWriteLogging(true);
    Body();
    M.SetWriteLogging(false);
    std::vector<emu::BusWrite> Out;
    for (const emu::BusWrite &W : M.WriteLog())
      if (W.What == emu::BusWrite::Mmio && W.Address >= Base && W.Address < Base + 0x1000)
        Out.push_back(W);
    return Out;
  }

  UINT32 Base = 0;
};

constexpr UINT32 kHighSpeed = EMMC_SWITCH_ARGUMENT(EXT_CSD_HS_TIMING, 1);

// ---- Errors and the line reset ------------------------------------------------------------

struct ErrorCase {
  const char *Name;
  emu::EmmcCommandFault Fault;
  EFI_STATUS Status;
  bool TookEffect; // the switch happened on the card
};

void PrintTo(const ErrorCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class SdHostErrorTest : public SdHostTest, public ::testing::WithParamInterface<ErrorCase> {};

// Each error is returned after the command and data lines were reset with
// the SD clock stopped, and the clock set back as it was.
TEST_P(SdHostErrorTest, AFailedCommandResetsTheLines) {
  const ErrorCase &C = GetParam();
  Chipset.Model.Emmc.Card.Faults = {C.Fault};
  Start();
  SdHostSetClock(Base, 50000000);
  uint16_t Clock = Host().ClockControl();
  ASSERT_NE(Clock & SD_HOST_CLOCK_SD_ENABLE, 0);
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<emu::BusWrite> W = Writes([&] { Status = Switch(kHighSpeed); });
  EXPECT_EQ(Status, C.Status);
  EXPECT_EQ(Host().LineResets(), 1u);
  ASSERT_GE(W.size(), 3u);
  const emu::BusWrite *Tail = &W[W.size() - 3];
  EXPECT_EQ(Tail[0].Address, Base + SD_HOST_CLOCK_CONTROL);
  EXPECT_EQ(Tail[0].Value, 0u);
  EXPECT_EQ(Tail[1].Address, Base + SD_HOST_SOFTWARE_RESET);
  EXPECT_EQ(Tail[1].Value, SD_HOST_RESET_COMMAND | SD_HOST_RESET_DATA);
  EXPECT_GE(Tail[1].TimePs - Tail[0].TimePs, 50 * emu::kPsPerUs); // the clock stopped first
  EXPECT_EQ(Tail[2].Address, Base + SD_HOST_CLOCK_CONTROL);
  EXPECT_EQ(Tail[2].Value, Clock); // as read before the reset
  EXPECT_EQ(Card().HsTiming() == 1, C.TookEffect);
  EXPECT_TRUE(Host().Faults().empty()) << Host().Faults().front();
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SdHostErrorTest,
    ::testing::Values(
        ErrorCase{"Crc", {EMMC_CMD_SWITCH, emu::EmmcCommandFault::Kind::Crc}, EFI_CRC_ERROR, true},
        ErrorCase{
            "Timeout", {EMMC_CMD_SWITCH, emu::EmmcCommandFault::Kind::Timeout}, EFI_TIMEOUT, false},
        ErrorCase{"SwitchError",
                  {EMMC_CMD_SWITCH, emu::EmmcCommandFault::Kind::Status, EMMC_R1_SWITCH_ERROR},
                  EFI_DEVICE_ERROR,
                  false}),
    [](const ::testing::TestParamInfo<ErrorCase> &I) { return std::string(I.param.Name); });

// The card status bits that fail an R1 or R1b command (31 to 19, 16, 15,
// 13, 7) and some that do not (bits the card also reports in good health).
TEST_F(SdHostTest, TheCardStatusErrorBitsFailTheCommand) {
  const struct {
    uint32_t Bits;
    EFI_STATUS Status;
  } Cases[] = {
      {1u << 31, EFI_DEVICE_ERROR}, {1u << 26, EFI_DEVICE_ERROR}, {1u << 19, EFI_DEVICE_ERROR},
      {1u << 16, EFI_DEVICE_ERROR}, {1u << 15, EFI_DEVICE_ERROR}, {1u << 13, EFI_DEVICE_ERROR},
      {1u << 7, EFI_DEVICE_ERROR},  {1u << 18, EFI_SUCCESS},      {1u << 17, EFI_SUCCESS},
      {1u << 14, EFI_SUCCESS},      {1u << 5, EFI_SUCCESS},       {0x600u, EFI_SUCCESS},
  };
  for (uint32_t I = 0; I < std::size(Cases); ++I) {
    Chipset.Model.Emmc.Card.Faults.push_back(
        {EMMC_CMD_SWITCH, emu::EmmcCommandFault::Kind::Status, Cases[I].Bits, 2 * I + 1});
    Chipset.Model.Emmc.Card.Faults.push_back(
        {EMMC_CMD_SEND_WRITE_PROT_TYPE, emu::EmmcCommandFault::Kind::Status, Cases[I].Bits, I + 1});
  }
  Start();
  for (const auto &C : Cases) {
    // A failed command's line reset stops the clock: it is set up again.
    SdHostSetClock(Base, 50000000);
    EXPECT_EQ(Switch(kHighSpeed), C.Status) << "R1b " << std::hex << C.Bits;
    // Every other SWITCH is a clean one, which puts the card back.
    SdHostSetClock(Base, 50000000);
    EXPECT_EQ(Switch(EMMC_SWITCH_ARGUMENT(EXT_CSD_HS_TIMING, 2)), EFI_SUCCESS);
    UINT8 Types[8];
    UINT32 Response = 0;
    EXPECT_EQ(SdHostSendCommand(Base, EMMC_CMD_SEND_WRITE_PROT_TYPE, 0, SD_DATA_READ, Types,
                                sizeof Types, SD_RESPONSE_R1, &Response),
              C.Status)
        << "R1 " << std::hex << C.Bits;
  }
}

// ---- A busy card, a read, arguments -------------------------------------------------------

// A SWITCH answers at once and then keeps DAT0 low while the card works:
// the command ends only after that.
TEST_F(SdHostTest, AnR1bCommandEndsWhenTheCardReleasesDat0) {
  Chipset.Model.Emmc.Card.BusyPs = 4500 * emu::kPsPerUs;
  Start();
  SdHostSetClock(Base, 50000000);
  uint64_t Before = emu::Machine::Current().Time().NowPs();
  EXPECT_EQ(Switch(kHighSpeed), EFI_SUCCESS);
  uint64_t Took = emu::Machine::Current().Time().NowPs() - Before;
  EXPECT_GE(Took, 4500 * emu::kPsPerUs);
  EXPECT_LT(Took, 7000 * emu::kPsPerUs); // polled every millisecond
  EXPECT_NE(MmioRead32(Base + SD_HOST_PRESENT_STATE) & SD_HOST_PRESENT_DAT0, 0u);
  EXPECT_EQ(Card().HsTiming(), 1);
}

// A card busy past the thousand polls: a time-out.
TEST_F(SdHostTest, ACardBusyForEverTimesOut) {
  Chipset.Model.Emmc.Card.BusyPs = 2 * emu::kPsPerSecond;
  Start();
  emu::Machine::Current().Costs().PausePs = 10 * emu::kPsPerUs;
  SdHostSetClock(Base, 50000000);
  EXPECT_EQ(Switch(kHighSpeed), EFI_TIMEOUT);
  EXPECT_EQ(Host().LineResets(), 1u);
}

// CMD31's eight bytes come through the data port; the last holds the
// addressed group's protection.
TEST_F(SdHostTest, AReadCommandDeliversItsData) {
  Chipset.Model.Emmc.Card.WriteProtectType = 2;
  Start();
  SdHostSetClock(Base, 50000000);
  UINT8 Types[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  UINT32 Response = 0;
  ASSERT_EQ(SdHostSendCommand(Base, EMMC_CMD_SEND_WRITE_PROT_TYPE, 0x1234, SD_DATA_READ, Types,
                              sizeof Types, SD_RESPONSE_R1, &Response),
            EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(Types, Types + 8), (std::vector<UINT8>{0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(Response, EMMC_R1_STATE_TRANSFER | EMMC_R1_READY_FOR_DATA);
  ASSERT_EQ(Card().Commands().size(), 1u);
  EXPECT_EQ(Card().Commands()[0].Argument, 0x1234u);
  EXPECT_TRUE(Host().Faults().empty()) << Host().Faults().front();
}

TEST_F(SdHostTest, ArgumentErrorsSendNothing) {
  Start();
  SdHostSetClock(Base, 50000000);
  UINT8 Buffer[8];
  UINT32 Response;
  EXPECT_EQ(SdHostSendCommand(Base, EMMC_CMD_SWITCH, kHighSpeed, SD_DATA_NONE, Buffer, 8,
                              SD_RESPONSE_R1B, &Response),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      SdHostSendCommand(Base, EMMC_CMD_SWITCH, kHighSpeed, SD_DATA_NONE, nullptr, 0, 10, &Response),
      EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Card().Commands().empty());
}

// ---- The SD clock ---------------------------------------------------------------------------

// The smallest power-of-two divisor of the 200 MHz base clock that does
// not overshoot, as the 10-bit divider (divisor / 2) of the register.
TEST_F(SdHostTest, TheClockDividerFollowsTheFrequency) {
  Start();
  const struct {
    UINT32 Hz;
    uint16_t Divider; // the register's divider bits
    uint64_t SdClockHz;
  } Cases[] = {
      {200000000, 0x0000, 200000000}, {50000000, 0x0200, 50000000}, {25000000, 0x0400, 25000000},
      {52000000, 0x0200, 50000000},   {400000, 0x0040, 390625},
  };
  for (const auto &C : Cases) {
    SdHostSetClock(Base, C.Hz);
    uint16_t Clock = Host().ClockControl();
    EXPECT_EQ(Clock & 0xFFC0, C.Divider) << C.Hz;
    EXPECT_EQ(Clock & 0x7, SD_HOST_CLOCK_INTERNAL_ENABLE | SD_HOST_CLOCK_INTERNAL_STABLE |
                               SD_HOST_CLOCK_SD_ENABLE)
        << C.Hz;
    EXPECT_EQ(Host().SdClockHz(), C.SdClockHz) << C.Hz;
  }
}

// An internal clock that never settles: a thousand looks 100 us apart, and
// the card's clock stays off (a command then reaches no card).
TEST_F(SdHostTest, AClockThatNeverStabilisesIsNotTurnedOn) {
  Chipset.Model.Emmc.ClockNeverStable = true;
  Start();
  emu::Machine::Current().Costs().PausePs = 10 * emu::kPsPerUs;
  uint64_t Before = emu::Machine::Current().Time().NowPs();
  SdHostSetClock(Base, 50000000);
  EXPECT_GE(emu::Machine::Current().Time().NowPs() - Before, 1000 * 100 * emu::kPsPerUs);
  EXPECT_EQ(Host().ClockControl() & SD_HOST_CLOCK_SD_ENABLE, 0);
  EXPECT_EQ(Host().SdClockHz(), 0u);
  EXPECT_EQ(Switch(kHighSpeed), EFI_TIMEOUT);
  EXPECT_TRUE(Card().Commands().empty());
}

} // namespace
