// ACPI PM block: the PM timer on the virtual clock, TMR_STS, sleep
// requests and power-off, and register access at any width and offset.
#include <gtest/gtest.h>

#include "emu/tests/DeviceTestSupport.h"

namespace emu {
namespace {

using namespace emu::test;

// The block at 0x1800: PM1 status and control, the PM timer, SMI enable.
constexpr uint16_t kPm1StsPort = 0x1800;
constexpr uint16_t kPm1CntPort = 0x1804;
constexpr uint16_t kPmTmrPort = 0x1808;
constexpr uint16_t kSmiEnPort = 0x1830;

TEST(AcpiPmTimer, CountsAt3579545HzOnTheVirtualClock) {
  PowerOn();
  uint32_t First = In(kPmTmrPort, 4);
  Wait(kPsPerSecond);
  uint32_t Second = In(kPmTmrPort, 4);
  // One second plus the cost of one port access (about 4 ticks).
  EXPECT_GE(Second - First, kPmTimerHz);
  EXPECT_LE(Second - First, kPmTimerHz + 8);
}

TEST(AcpiPmTimer, WrapsAt24BitsAndReadsByteWise) {
  Board B;
  B.PmTimerStart = 0xFFFFF0;
  BoardDevices &D = PowerOn(B);
  uint32_t BeforeWrap = In(kPmTmrPort, 4);
  EXPECT_GE(BeforeWrap, 0xFFFFF0u);
  Wait(10 * kPsPerUs); // about 36 ticks: past the wrap
  uint32_t AfterWrap = In(kPmTmrPort, 4);
  EXPECT_LT(AfterWrap, 0x40u);
  // 11 microseconds passed between the reads: about 39 ticks across the wrap.
  EXPECT_GE((AfterWrap - BeforeWrap) & PM_TIMER_MASK, 36u);
  EXPECT_LE((AfterWrap - BeforeWrap) & PM_TIMER_MASK, 41u);

  // Each byte of the register is the timer's byte at the moment of the read;
  // the top byte is always zero.
  for (uint8_t Offset = 0; Offset < 4; ++Offset) {
    uint32_t Byte = In(kPmTmrPort + Offset, 1);
    EXPECT_EQ(Byte, (D.Pm->TimerValue() >> (8 * Offset)) & 0xFF) << "byte " << +Offset;
  }
  EXPECT_EQ(In(kPmTmrPort + 1, 2), (D.Pm->TimerValue() >> 8) & 0xFFFF);
  // The timer cannot be written.
  Out(kPmTmrPort, 0, 4);
  EXPECT_GT(D.Pm->TimerValue(), AfterWrap);
}

TEST(AcpiPmStatus, TimerStatusFollowsBit23AndClearsByWritingOne) {
  Board B;
  B.PmTimerStart = 0x7FFFF0; // 16 ticks before bit 23 first toggles
  PowerOn(B);
  EXPECT_EQ(In(kPm1StsPort, 2) & ACPI_PM1_STS_TMR, 0u);
  Wait(10 * kPsPerUs);
  EXPECT_EQ(In(kPm1StsPort, 2) & ACPI_PM1_STS_TMR, ACPI_PM1_STS_TMR);
  Out(kPm1StsPort, 0, 2); // writing zero keeps it
  EXPECT_EQ(In(kPm1StsPort, 2) & ACPI_PM1_STS_TMR, ACPI_PM1_STS_TMR);
  Out(kPm1StsPort, ACPI_PM1_STS_TMR, 2);
  EXPECT_EQ(In(kPm1StsPort, 2) & ACPI_PM1_STS_TMR, 0u);
  // The next toggle of bit 23 comes 2^23 ticks (about 2.34 s) later.
  Wait(2 * kPsPerSecond);
  EXPECT_EQ(In(kPm1StsPort, 2) & ACPI_PM1_STS_TMR, 0u);
  Wait(kPsPerSecond / 2);
  EXPECT_EQ(In(kPm1StsPort, 2) & ACPI_PM1_STS_TMR, ACPI_PM1_STS_TMR);
}

TEST(AcpiPmStatus, OtherStatusBitsClearOnlyWhereOnesAreWritten) {
  BoardDevices &D = PowerOn();
  D.Pm->RaisePm1Status(ACPI_PM1_STS_PWRBTN | ACPI_PM1_STS_WAK);
  Out(kPm1StsPort + 1, ACPI_PM1_STS_PWRBTN >> 8, 1); // byte write to the high half
  EXPECT_EQ(D.Pm->Pm1Status(), ACPI_PM1_STS_WAK);
  D.Pm->RaiseGpe(97);
  Out(PCH_ACPI_IO_BASE + ACPI_GPE0_STS + 12, 0xFFFFFFFD, 4); // every bit but GPE 97
  EXPECT_EQ(D.Pm->Gpe0Status(3), 2u);
  Out(PCH_ACPI_IO_BASE + ACPI_GPE0_STS + 12, 2, 4);
  EXPECT_EQ(D.Pm->Gpe0Status(3), 0u);
}

TEST(AcpiPmControl, SleepRequestsAndPowerOff) {
  struct Case {
    const char *What;
    uint16_t Port;
    uint8_t Width;
    uint32_t Value;
    bool PowersOff;
  };
  const Case Cases[] = {
      {"SLP_TYP S5 without SLP_EN only records the type", kPm1CntPort, 4, 0x1C00, false},
      {"S3 with SLP_EN is recorded", kPm1CntPort, 4, 0x3400, false},
      {"S5 with SLP_EN, dword", kPm1CntPort, 4, 0x3C01, true},
      {"S5 with SLP_EN, byte write to bits 8-15", kPm1CntPort + 1, 1, 0x3C, true},
      {"S5 with SLP_EN, word write", kPm1CntPort, 2, 0x3C00, true},
  };
  BoardDevices &D = PowerOn();
  for (const Case &C : Cases) {
    RunResult R = RunFirmware([&] { Out(C.Port, C.Value, C.Width); });
    EXPECT_EQ(R.Kind, C.PowersOff ? Outcome::ResetShutdown : Outcome::Halt) << C.What;
    // SLP_EN is write-only: it never reads back.
    EXPECT_EQ(In(kPm1CntPort, 4) & ACPI_PM1_CNT_SLP_EN, 0u) << C.What;
  }
  EXPECT_EQ(D.Pm->SleepRequests(), std::vector<uint8_t>{5});
}

TEST(AcpiPmControl, ChipsetShutdownSequenceEndsTheRunAsPowerOff) {
  BoardDevices &D = PowerOn();
  Out(PCH_ACPI_IO_BASE + ACPI_GPE0_EN + 4, 0xFFFF, 4);
  RunResult R = RunFirmware([] {
    Out(0x187C, 0, 4);
    Out(0x1800, 0x0100, 2);
    uint32_t V = In(0x1804, 4);
    Out(0x1804, (V & 0xFFFFC3FF) | 0x1C00, 4);
    Out(0x1804, V | 0x3C00, 4);
  });
  EXPECT_EQ(R.Kind, Outcome::ResetShutdown);
  EXPECT_NE(R.Message.find("S5"), std::string::npos);
  EXPECT_EQ(D.Pm->Gpe0Enable(1), 0xFFFFu); // the other GPE0 enables are kept
}

TEST(AcpiPmRegisters, StoredRegistersAndPartialAccess) {
  BoardDevices &D = PowerOn();
  Out(kSmiEnPort, 0x12345678, 4);
  Out(kSmiEnPort + 1, 0xAB, 1);
  EXPECT_EQ(D.Pm->SmiEnable(), 0x1234AB78u);
  EXPECT_EQ(In(kSmiEnPort + 2, 2), 0x1234u);
  Out(PCH_ACPI_IO_BASE + ACPI_PM1_EN, 0x0121, 2);
  EXPECT_EQ(In(PCH_ACPI_IO_BASE + ACPI_PM1_EN, 2), 0x0121u);
  // A dword read across PM1_STS and PM1_EN returns both.
  EXPECT_EQ(In(kPm1StsPort, 4) >> 16, 0x0121u);
  // Bytes past the timer lie in a gap nobody decodes: all ones.
  EXPECT_EQ(In(kPmTmrPort + 2, 4) >> 16, 0xFFFFu);
  EXPECT_EQ(In(PCH_ACPI_IO_BASE + 0x10, 4), 0xFFFFFFFFu);
}

} // namespace
} // namespace emu
